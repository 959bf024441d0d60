/*
 * Exports chosen profiles as a plain JSON file or as an encrypted backup. Both entry points gather
 * the selection with collect_export_data, produce the full output in memory, then open the save
 * dialog and write last, so cancelling leaves no file behind. A backup also collects stored access
 * keys and seals its plaintext before the dialog opens. Success answers a small summary with path
 * and counts; a cancelled dialog answers JSON null, which is not an error.
 */
#include "exchange/profile_export.hpp"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

#include "credentials/credential_store.hpp"
#include "exchange/backup_container.hpp"
#include "lib/app_handle.hpp"
#include "profiles/validation.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"
#include "storage/file_utils.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"

namespace orvane {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

ordered_json export_summary(const fs::path& path, std::size_t profiles, std::size_t credentials) {
  ordered_json out = ordered_json::object();
  out["path"] = path.string();
  out["profiles"] = profiles;
  out["credentials"] = credentials;
  return out;
}

// The path an export writes. When the extension had to be added, the
// dialog's overwrite question was about another name: an existing file
// under the adjusted name is never replaced; a free numbered name is used.
fs::path export_target(const fs::path& chosen, std::string_view full, std::string_view short_ext) {
  fs::path adjusted = ensure_export_extension(chosen, full, short_ext);
  // The name is as the user confirmed it, so the dialog's overwrite answer holds and an existing
  // file may be replaced.
  if (adjusted == chosen) return chosen;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as a taken name.
  if (fs::symlink_status(adjusted, ec).type() == fs::file_type::not_found) return adjusted;
  std::string name = adjusted.filename().native();
  // The adjusted name ends with `full` here, so the subtraction cannot underflow. "a.orvane.json"
  // gives the stem "a" and the first candidate "a (1).orvane.json".
  std::string stem = name.substr(0, name.size() - full.size());
  for (int n = 1; n <= 9999; ++n) {
    fs::path candidate = adjusted.parent_path() / fmt::format("{} ({}){}", stem, n, full);
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
  // With all 9999 numbers taken, a random UUID takes the number's place, and this name is not
  // looked up first.
  return adjusted.parent_path() / fmt::format("{} ({}){}", stem, Uuid::new_v4().to_simple_string(), full);
}

Result<void> write_export(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return rt::run_blocking([&] { return write_file_atomically(path, bytes); });
}

}  // namespace

std::string default_export_file_name(std::string_view extension) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The formatted date needs ten characters and a terminator, so 16 bytes are enough.
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return fmt::format("orvane-profiles-{}.{}", date, extension);
}

fs::path ensure_export_extension(const fs::path& chosen, std::string_view full_extension,
                                 std::string_view short_extension) {
  // The name's own bytes: replacing undecodable ones would rename the file.
  std::string name = chosen.filename().native();
  // Must come before the short test: "x.orvane.json" also ends with ".json" and would otherwise
  // become "x.orvane.orvane.json".
  if (name.ends_with(full_extension)) return chosen;
  // "x.json" becomes "x.orvane.json", while an unrelated ending is kept, so "x.txt" becomes
  // "x.txt.orvane.json".
  if (name.ends_with(short_extension)) name.resize(name.size() - short_extension.size());
  name += full_extension;
  return chosen.has_filename() ? chosen.parent_path() / name : chosen / name;
}

Result<ExportData> collect_export_data(Database& database, const ExportArgs& args) {
  // One lock covers all the loads, so profiles, favorites, settings and groups belong to the same
  // state. It ends with this function, before any dialog opens.
  auto db = database.lock();
  ExportData data;
  auto profiles = TRY(load_profiles<ProfileJsonCodec>(db));
  // No ID list means all profiles, while an empty list selects none and fails below. Unknown IDs
  // are ignored, and the loaded order is kept, not the order of the IDs.
  if (args.profile_ids) {
    std::unordered_set<Uuid> wanted(args.profile_ids->begin(), args.profile_ids->end());
    std::erase_if(profiles, [&](const Profile& p) { return !wanted.contains(p.id); });
  }
  if (profiles.empty()) return fail(AppError::make(ErrorCode::InvalidInput, "Select at least one profile to export."));
  if (args.include_favorites) {
    std::unordered_set<Uuid> selected;
    for (const auto& p : profiles) selected.insert(p.id);
    for (auto& favorite : TRY(load_favorites(db))) {
      // A favorite of a profile outside the selection would refer to an ID the document does not
      // contain.
      if (!selected.contains(favorite.location.profile_id)) continue;
      data.favorites.push_back(PortableFavorite{favorite.location.profile_id, favorite.location.bucket,
                                                favorite.location.prefix, favorite.label});
    }
  }
  if (args.include_preferences) data.preferences = preferences_from_settings(TRY(load_settings(db)));
  // All groups are taken; build_portable_document later drops those no exported profile uses.
  data.groups = TRY(load_groups(db));
  data.profiles = std::move(profiles);
  return data;
}

// Tries the Documents folder, then HOME if it is an absolute path, otherwise GLib's home folder.
// The error_code overloads make a failing check count as "not a folder" instead of throwing, and
// an empty path means that none was found.
fs::path export_folder() {
  std::error_code ec;
  const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  if (documents != nullptr && *documents != '\0' && fs::is_directory(documents, ec)) return documents;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') home = g_get_home_dir();
  if (home != nullptr && *home != '\0' && fs::is_directory(home, ec)) return home;
  return {};
}

Result<ordered_json> export_profiles(Database& db, Dialogs& dialogs, const ExportArgs& args) {
  auto data = TRY(collect_export_data(db, args));
  // Rendered before the dialog, so exportedAt is the time of the request, not of the save.
  std::string text = write_portable_indented(build_portable_document(kProfilesFormat, data));
  auto chosen = TRY(dialogs.save_file("Export Orvane profiles", default_export_file_name("orvane.json"),
                                      {FileFilter{"Orvane profiles", {"json"}}}, export_folder()));
  if (!chosen) return ordered_json(nullptr);
  fs::path target = export_target(*chosen, ".orvane.json", ".json");
  TRY_VOID(write_export(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return export_summary(target, data.profiles.size(), 0);
}

Result<ordered_json> export_backup(Database& db, CredentialStore& store, Dialogs& dialogs, BackupArgs args) {
  if (args.password.view() != args.password_confirmation.view()) {
    return fail(AppError::make(ErrorCode::InvalidInput, "The passwords do not match."));
  }
  TRY_VOID(validate_backup_password(args.password.view()));
  auto data = TRY(collect_export_data(db, args.selection));

  std::vector<PortableCredential> credentials;
  if (!args.include_credentials_for.empty()) {
    std::unordered_set<Uuid> wanted(args.include_credentials_for.begin(), args.include_credentials_for.end());
    // Walks the exported profiles, not the requested IDs, so keys for a profile outside the
    // selection are never loaded.
    for (const auto& profile : data.profiles) {
      if (!wanted.contains(profile.id) || !uses_stored_keys(profile.auth)) continue;
      // Keys go out only with the endpoint they were stored for: an import
      // binds them to the endpoint the file names.
      auto stored = load_signing_keys(store, profile.id, profile.endpoint);
      if (!stored) {
        // A profile without stored keys is exported without them, so the reported count can be
        // lower than requested; any other store error ends the export.
        if (stored.error().code == ErrorCode::MissingCredentials) continue;
        return fail(stored.error());
      }
      if (!*stored) continue;
      credentials.push_back(PortableCredential{profile.id, std::move(**stored)});
    }
  }
  // Counted now because the credentials are moved away inside the sealing step.
  const std::size_t profile_count = data.profiles.size();
  const std::size_t credential_count = credentials.size();

  // Result needs a starting value, so it begins as a failure that the call below replaces.
  Result<std::vector<std::uint8_t>> sealed = fail(AppError::make(ErrorCode::Internal, "The backup could not be sealed."));
  try {
    sealed = rt::run_blocking([&]() -> Result<std::vector<std::uint8_t>> {
      TRY_VOID(validate_backup_password(args.password.view()));
      PortableDocument document = build_portable_document(kBackupFormat, data);
      document.credentials = std::move(credentials);
      SecretString plaintext = write_portable_compact(document);
      // Releases the document, and with it its copies of the keys, before sealing starts; only the
      // plaintext is still needed.
      document = PortableDocument{};
      auto result = seal_backup(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
                                args.password.view(), kWriterKdfParams);
      plaintext.clear();
      args.password.clear();
      return result;
    });
  } catch (const std::exception& e) {
    sealed = fail(AppError::make(ErrorCode::Internal, e.what()));
  }
  // Repeats the clearing for the ways out that skip it above, such as an exception, and comes
  // before the TRY so that a failed seal also returns with both passwords cleared.
  args.password.clear();
  args.password_confirmation.clear();
  auto container = TRY(std::move(sealed));

  auto chosen = TRY(dialogs.save_file("Save encrypted Orvane backup", default_export_file_name("orvane.enc"),
                                      {FileFilter{"Orvane encrypted backup", {"enc"}}}, export_folder()));
  if (!chosen) return ordered_json(nullptr);
  fs::path target = export_target(*chosen, ".orvane.enc", ".enc");
  TRY_VOID(write_export(target, container));
  return export_summary(target, profile_count, credential_count);
}

}  // namespace orvane

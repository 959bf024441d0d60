#include "commands/import_export.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <glib.h>

#include "aws/client_cache.hpp"
#include "commands/command_table.hpp"
#include "exchange/backup_container.hpp"
#include "lib/app_handle.hpp"
#include "lib/command_args.hpp"
#include "lib/log.hpp"
#include "profiles/validation.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "storage/file_utils.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"

namespace orvane {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "orvane_lib::commands::import_export";
constexpr std::string_view kExpired = "The import expired. Choose the file again.";

AppError expired() { return AppError::make(ErrorCode::NotFound, kExpired); }

// Overwrites a std::string's whole buffer (the inline one included) before
// it goes away: the page's password arrives as one.
void wipe_string(std::string& s) {
  sodium_memzero(s.data(), s.capacity());
  s.clear();
}

// ---- argument readers ----------------------------------------------------

std::expected<bool, std::string> flag(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  auto value = ArgDecoder<bool>::decode(*it);
  if (!value) return std::unexpected(fmt::format("{}: {}", key, value.error()));
  return *value;
}

std::expected<std::vector<Uuid>, std::string> id_list(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::vector<Uuid>{};
  auto value = ArgDecoder<std::vector<Uuid>>::decode(*it);
  if (!value) return std::unexpected(fmt::format("{}: {}", key, value.error()));
  return std::move(*value);
}

std::expected<SecretString, std::string> secret_text(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("{}: {}", key, json_type_mismatch(*it, "a string")));
  return SecretString(it->get_ref<const std::string&>());
}

// ---- helpers ---------------------------------------------------------------

bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string endpoint_key(const std::optional<std::string>& endpoint) {
  if (!endpoint) return "aws";
  std::string_view e = *endpoint;
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  std::string out(e);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> cli_profile_name(const AuthConfig& auth) {
  if (auto* a = std::get_if<auth::AwsCliProfile>(&auth)) return a->profile_name;
  if (auto* a = std::get_if<auth::Sso>(&auth)) return a->profile_name;
  if (auto* a = std::get_if<auth::AssumeRole>(&auth)) {
    if (auto* s = std::get_if<role_source::AwsCliProfile>(&a->source)) return s->profile_name;
  }
  return std::nullopt;
}

CredentialHint hint_for(const SecretMaterial& keys) {
  return CredentialHint{access_key_id_hint(keys.access_key_id.view()), keys.session_token.has_value()};
}

ordered_json optional_json(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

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
  if (adjusted == chosen) return chosen;
  std::error_code ec;
  if (fs::symlink_status(adjusted, ec).type() == fs::file_type::not_found) return adjusted;
  std::string name = adjusted.filename().native();
  std::string stem = name.substr(0, name.size() - full.size());
  for (int n = 1; n <= 9999; ++n) {
    fs::path candidate = adjusted.parent_path() / fmt::format("{} ({}){}", stem, n, full);
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
  return adjusted.parent_path() / fmt::format("{} ({}){}", stem, Uuid::new_v4().to_simple_string(), full);
}

Result<void> write_export(const fs::path& path, std::span<const std::uint8_t> bytes) {
  return rt::run_blocking([&] { return write_file_atomically(path, bytes); });
}

std::string display_file_name(const fs::path& path) {
  std::string base = path.filename().native();
  if (base.empty()) return "";
  gchar* shown = g_filename_display_name(base.c_str());
  std::string out = shown ? shown : "";
  g_free(shown);
  return out;
}

std::shared_ptr<PendingImport> find_pending(AppState& state, const std::string& key) {
  auto it = state.pending_imports.find(key);
  return it == state.pending_imports.end() ? nullptr : it->second;
}

}  // namespace

// ---- argument types -------------------------------------------------------------

std::expected<ExportArgs, std::string> ExportArgs::from_arg(const json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct ExportArgs"));
  ExportArgs args;
  if (auto it = value.find("profileIds"); it != value.end() && !it->is_null()) {
    auto ids = id_list(value, "profileIds");
    if (!ids) return std::unexpected(ids.error());
    args.profile_ids = std::move(*ids);
  }
  auto prefs = flag(value, "includePreferences");
  if (!prefs) return std::unexpected(prefs.error());
  auto favorites = flag(value, "includeFavorites");
  if (!favorites) return std::unexpected(favorites.error());
  args.include_preferences = *prefs;
  args.include_favorites = *favorites;
  return args;
}

std::expected<BackupArgs, std::string> BackupArgs::from_arg(const json& value) {
  auto selection = ExportArgs::from_arg(value);
  if (!selection) return std::unexpected(selection.error());
  BackupArgs args;
  args.selection = std::move(*selection);
  auto include = id_list(value, "includeCredentialsFor");
  if (!include) return std::unexpected(include.error());
  args.include_credentials_for = std::move(*include);
  auto password = secret_text(value, "password");
  if (!password) return std::unexpected(password.error());
  auto confirmation = secret_text(value, "passwordConfirmation");
  if (!confirmation) return std::unexpected(confirmation.error());
  args.password = std::move(*password);
  args.password_confirmation = std::move(*confirmation);
  return args;
}

std::expected<ImportDecision, std::string> ImportDecision::from_arg(const json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct ImportDecision"));
  ImportDecision d;
  auto id_of = [&](std::string_view key) -> std::expected<Uuid, std::string> {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::unexpected(fmt::format("missing field `{}`", key));
    auto id = ArgDecoder<Uuid>::decode(*it);
    if (!id) return std::unexpected(fmt::format("{}: {}", key, id.error()));
    return *id;
  };
  auto incoming = id_of("incomingId");
  if (!incoming) return std::unexpected(incoming.error());
  d.incoming_id = *incoming;
  auto action = value.find("action");
  if (action == value.end()) return std::unexpected("missing field `action`");
  if (!action->is_string()) return std::unexpected(json_type_mismatch(*action, "enum ImportAction"));
  const auto& text = action->get_ref<const std::string&>();
  if (text == "import") {
    d.action = ImportAction::Import;
  } else if (text == "skip") {
    d.action = ImportAction::Skip;
  } else if (text == "rename") {
    d.action = ImportAction::Rename;
    auto name = value.find("newName");
    if (name == value.end() || name->is_null()) return std::unexpected("missing field `newName`");
    if (!name->is_string()) return std::unexpected(json_type_mismatch(*name, "a string"));
    d.new_name = name->get<std::string>();
  } else if (text == "replace" || text == "merge") {
    d.action = text == "replace" ? ImportAction::Replace : ImportAction::Merge;
    auto target = id_of("targetId");
    if (!target) return std::unexpected(target.error());
    d.target_id = *target;
  } else {
    return std::unexpected(fmt::format(
        "unknown variant `{}`, expected one of `import`, `skip`, `rename`, `replace`, `merge`", text));
  }
  return d;
}

std::expected<ImportOptions, std::string> ImportOptions::from_arg(const json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct ImportOptions"));
  ImportOptions options;
  auto prefs = flag(value, "importPreferences");
  if (!prefs) return std::unexpected(prefs.error());
  auto favorites = flag(value, "importFavorites");
  if (!favorites) return std::unexpected(favorites.error());
  options.import_preferences = *prefs;
  options.import_favorites = *favorites;
  return options;
}

// ---- export ------------------------------------------------------------------------

std::string default_export_file_name(std::string_view extension) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return fmt::format("orvane-profiles-{}.{}", date, extension);
}

fs::path ensure_export_extension(const fs::path& chosen, std::string_view full_extension,
                                 std::string_view short_extension) {
  // The name's own bytes: replacing undecodable ones would rename the file.
  std::string name = chosen.filename().native();
  if (name.ends_with(full_extension)) return chosen;
  if (name.ends_with(short_extension)) name.resize(name.size() - short_extension.size());
  name += full_extension;
  return chosen.has_filename() ? chosen.parent_path() / name : chosen / name;
}

Result<ExportData> collect_export_data(AppState& state, const ExportArgs& args) {
  auto db = state.db->lock();
  ExportData data;
  auto profiles = TRY(load_profiles<ProfileJsonCodec>(db));
  if (args.profile_ids) {
    std::unordered_set<Uuid> wanted(args.profile_ids->begin(), args.profile_ids->end());
    std::erase_if(profiles, [&](const Profile& p) { return !wanted.contains(p.id); });
  }
  if (profiles.empty()) return fail(AppError::make(ErrorCode::InvalidInput, "Select at least one profile to export."));
  if (args.include_favorites) {
    std::unordered_set<Uuid> selected;
    for (const auto& p : profiles) selected.insert(p.id);
    for (auto& favorite : TRY(load_favorites(db))) {
      if (!selected.contains(favorite.location.profile_id)) continue;
      data.favorites.push_back(PortableFavorite{favorite.location.profile_id, favorite.location.bucket,
                                                favorite.location.prefix, favorite.label});
    }
  }
  if (args.include_preferences) data.preferences = preferences_from_settings(TRY(load_settings(db)));
  data.groups = TRY(load_groups(db));
  data.profiles = std::move(profiles);
  return data;
}

Result<ordered_json> export_profiles(AppState& state, AppHandle& app, const ExportArgs& args) {
  auto data = TRY(collect_export_data(state, args));
  std::string text = write_portable_indented(build_portable_document(kProfilesFormat, data));
  auto chosen = TRY(app.dialogs().save_file("Export Orvane profiles", default_export_file_name("orvane.json"),
                                            {FileFilter{"Orvane profiles", {"json"}}}));
  if (!chosen) return ordered_json(nullptr);
  fs::path target = export_target(*chosen, ".orvane.json", ".json");
  TRY_VOID(write_export(target, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  return export_summary(target, data.profiles.size(), 0);
}

Result<ordered_json> export_backup(AppState& state, AppHandle& app, BackupArgs args) {
  if (args.password.view() != args.password_confirmation.view()) {
    return fail(AppError::make(ErrorCode::InvalidInput, "The passwords do not match."));
  }
  TRY_VOID(validate_backup_password(args.password.view()));
  auto data = TRY(collect_export_data(state, args.selection));

  std::vector<PortableCredential> credentials;
  if (!args.include_credentials_for.empty()) {
    std::unordered_set<Uuid> wanted(args.include_credentials_for.begin(), args.include_credentials_for.end());
    for (const auto& profile : data.profiles) {
      if (!wanted.contains(profile.id) || !uses_stored_keys(profile.auth)) continue;
      auto stored = TRY(state.secret_store->load_profile_secret(profile.id));
      if (!stored) continue;
      credentials.push_back(PortableCredential{profile.id, std::move(*stored)});
    }
  }
  const std::size_t profile_count = data.profiles.size();
  const std::size_t credential_count = credentials.size();

  Result<std::vector<std::uint8_t>> sealed = fail(AppError::make(ErrorCode::Internal, "The backup could not be sealed."));
  try {
    sealed = rt::run_blocking([&]() -> Result<std::vector<std::uint8_t>> {
      TRY_VOID(validate_backup_password(args.password.view()));
      PortableDocument document = build_portable_document(kBackupFormat, data);
      document.credentials = std::move(credentials);
      SecretString plaintext = write_portable_compact(document);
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
  args.password.clear();
  args.password_confirmation.clear();
  auto container = TRY(std::move(sealed));

  auto chosen = TRY(app.dialogs().save_file("Save encrypted Orvane backup", default_export_file_name("orvane.enc"),
                                            {FileFilter{"Orvane encrypted backup", {"enc"}}}));
  if (!chosen) return ordered_json(nullptr);
  fs::path target = export_target(*chosen, ".orvane.enc", ".enc");
  TRY_VOID(write_export(target, container));
  return export_summary(target, profile_count, credential_count);
}

// ---- pick and cancel --------------------------------------------------------------

Result<std::vector<std::uint8_t>> read_import_bytes(const fs::path& path) {
  // Non-blocking open, so that a FIFO cannot hold the command; refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(app_error_from_errno(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(app_error_from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(AppError::make(ErrorCode::InvalidInput, "The selected item is not a local file."));
  auto too_large = [] {
    return AppError::make(ErrorCode::InvalidFormat, "The file is too large to be an Orvane profile file.");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportFileBytes) return fail(too_large());
  // The size may change after fstat: read one byte past the limit at most.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      if (bytes.size() > kMaxImportFileBytes) return fail(too_large());
      bytes.resize(std::min(bytes.size() * 2, kMaxImportFileBytes + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(app_error_from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxImportFileBytes) return fail(too_large());
  bytes.resize(got);
  return bytes;
}

Result<ordered_json> pick_import_file(AppState& state, AppHandle& app, std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(state.pending_imports_mutex);
    std::erase_if(state.pending_imports, [&](const auto& item) {
      return item.second->created <= now && now - item.second->created >= kPendingImportExpiry;
    });
  }
  auto paths = TRY(app.dialogs().pick_files("Import Orvane profiles or backup", /*multiple=*/false,
                                            {FileFilter{"Orvane files", {"json", "enc"}}}));
  if (!paths || paths->empty()) return ordered_json(nullptr);
  const fs::path& path = paths->front();

  auto entry = std::make_shared<PendingImport>();
  entry->bytes = TRY(read_import_bytes(path));
  const bool encrypted = is_backup_container(entry->bytes);
  const Uuid token = Uuid::new_v4();
  entry->file_name = display_file_name(path);
  if (!encrypted) entry->document = TRY(read_import_file(entry->bytes, std::nullopt));
  entry->created = now;
  {
    std::lock_guard lock(state.pending_imports_mutex);
    state.pending_imports[token.to_string()] = entry;
  }
  ordered_json out = ordered_json::object();
  out["token"] = token.to_string();
  out["fileName"] = entry->file_name;
  out["encrypted"] = encrypted;
  return out;
}

void cancel_import(AppState& state, const Uuid& token) {
  std::shared_ptr<PendingImport> removed;
  std::lock_guard lock(state.pending_imports_mutex);
  auto it = state.pending_imports.find(token.to_string());
  if (it == state.pending_imports.end()) return;
  removed = std::move(it->second);
  state.pending_imports.erase(it);
}

// ---- preview ------------------------------------------------------------------

std::string profile_equivalence_key(const std::optional<std::string>& endpoint,
                                    const std::optional<std::string>& region, const AuthConfig& auth,
                                    const std::optional<std::string>& default_bucket) {
  std::string identity;
  if (auto* a = std::get_if<auth::AwsCliProfile>(&auth)) identity = a->profile_name;
  if (auto* a = std::get_if<auth::Sso>(&auth)) identity = a->profile_name;
  if (auto* a = std::get_if<auth::AssumeRole>(&auth)) identity = a->role_arn;
  return fmt::format("{}|{}|{}|{}|{}", endpoint_key(endpoint), region.value_or(""), auth_type_tag(auth), identity,
                     default_bucket.value_or(""));
}

Result<ordered_json> preview_import(AppState& state, const Uuid& token, std::optional<SecretString> password) {
  const std::string key = token.to_string();
  std::vector<std::uint8_t> bytes;
  bool unlocked = false;
  {
    std::lock_guard lock(state.pending_imports_mutex);
    auto entry = find_pending(state, key);
    if (!entry) return fail(expired());
    unlocked = entry->document.has_value();
    if (!unlocked) bytes = entry->bytes;
  }
  if (!unlocked) {
    if (!password) return fail(AppError::make(ErrorCode::WrongPassword, "Enter the backup password."));
    Result<PreparedImport> read = fail(AppError::make(ErrorCode::Internal, "The backup could not be read."));
    try {
      read = rt::run_blocking([&]() -> Result<PreparedImport> {
        auto result = read_import_file(bytes, password->view());
        password->clear();
        bytes = {};
        return result;
      });
    } catch (const std::exception& e) {
      read = fail(AppError::make(ErrorCode::Internal, e.what()));
    }
    password.reset();
    auto prepared = TRY(std::move(read));
    std::lock_guard lock(state.pending_imports_mutex);
    if (auto entry = find_pending(state, key)) entry->document = std::move(prepared);
  }

  std::vector<Profile> stored;
  {
    auto db = state.db->lock();
    stored = TRY(load_profiles<ProfileJsonCodec>(db));
  }

  std::lock_guard lock(state.pending_imports_mutex);
  auto entry = find_pending(state, key);
  if (!entry || !entry->document) return fail(expired());
  const PreparedImport& prepared = *entry->document;
  const PortableDocument& doc = prepared.document;
  std::unordered_set<Uuid> with_keys;
  for (const auto& c : doc.credentials) with_keys.insert(c.profile_id);
  std::unordered_map<Uuid, std::string> group_names;
  for (const auto& g : doc.groups) group_names.insert_or_assign(g.id, g.name);

  ordered_json profiles = ordered_json::array();
  for (const auto& p : doc.profiles) {
    ordered_json row = ordered_json::object();
    row["id"] = p.id.to_string();
    row["name"] = p.name;
    row["region"] = optional_json(p.region);
    row["endpoint"] = optional_json(p.endpoint);
    row["authType"] = auth_type_tag(p.auth);
    row["cliProfileName"] = optional_json(cli_profile_name(p.auth));
    const bool has_keys = with_keys.contains(p.id);
    row["hasCredentials"] = has_keys;
    row["needsCredentials"] = uses_stored_keys(p.auth) && !has_keys;
    std::optional<std::string> group;
    if (p.group_id) {
      if (auto it = group_names.find(*p.group_id); it != group_names.end()) group = it->second;
    }
    row["groupName"] = optional_json(group);

    const Profile* match = nullptr;
    std::string_view type = "none";
    for (const auto& s : stored) {
      if (s.id == p.id) {
        match = &s;
        type = "same-id";
        break;
      }
    }
    if (!match) {
      const std::string incoming = profile_equivalence_key(p.endpoint, p.region, p.auth, p.default_bucket);
      for (const auto& s : stored) {
        if (profile_equivalence_key(s.endpoint, s.region, s.auth, s.default_bucket) == incoming) {
          match = &s;
          type = "equivalent";
          break;
        }
      }
    }
    if (!match) {
      for (const auto& s : stored) {
        if (ascii_fold_equal(s.name, p.name)) {
          match = &s;
          type = "same-name";
          break;
        }
      }
    }
    ordered_json conflict = ordered_json::object();
    conflict["type"] = type;
    if (match) {
      conflict["existingId"] = match->id.to_string();
      conflict["existingName"] = match->name;
      // Replacing then drops the keys stored for the existing profile, and
      // merging keeps its endpoint (see plan_and_write).
      conflict["endpointChanges"] = endpoint_key(match->endpoint) != endpoint_key(p.endpoint);
    }
    row["conflict"] = std::move(conflict);
    profiles.push_back(std::move(row));
  }

  ordered_json out = ordered_json::object();
  out["token"] = key;
  out["kind"] = prepared.encrypted ? "backup" : "profiles";
  out["schemaVersion"] = doc.schema_version;
  out["exportedAt"] = format_json_time(doc.exported_at);
  out["appVersion"] = doc.app ? ordered_json(doc.app->version) : ordered_json(nullptr);
  out["profiles"] = std::move(profiles);
  out["groupCount"] = doc.groups.size();
  out["favoriteCount"] = doc.favorites.size();
  out["hasPreferences"] = doc.preferences.has_value();
  out["warnings"] = prepared.warnings;
  return out;
}

// ---- writing an import ------------------------------------------------------------

std::vector<Uuid> restore_previous_secrets(CredentialStore& store, const std::vector<PreviousSecret>& undo) {
  std::vector<Uuid> failed;
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
    auto restored = it->previous ? store.save_profile_secret(it->profile_id, *it->previous)
                                 : store.delete_profile_secret(it->profile_id);
    if (!restored) {
      // The store keeps the imported keys for this profile; say so, never the keys.
      log::warn(kLogTarget, "could not restore the previous credential after a failed import",
                {{"profileId", it->profile_id.to_string()}, {"error", restored.error().message}});
      failed.push_back(it->profile_id);
    }
  }
  return failed;
}

namespace {

AppError with_unrestored(AppError error, const std::vector<Uuid>& unrestored) {
  if (unrestored.empty()) return error;
  std::string ids;
  for (const auto& id : unrestored) ids += (ids.empty() ? "" : ", ") + id.to_string();
  std::string detail = fmt::format("The previous keys could not be put back for: {}", ids);
  if (error.detail) detail = *error.detail + "\n" + detail;
  return AppError::full(error.code, error.message, detail, error.retryable);
}

}  // namespace

Result<std::vector<PreviousSecret>> store_import_credentials(CredentialStore& store,
                                                             const std::vector<CredentialWrite>& writes) {
  std::vector<PreviousSecret> undo;
  for (const auto& write : writes) {
    auto previous = store.load_profile_secret(write.profile_id);
    if (!previous) return fail(with_unrestored(previous.error(), restore_previous_secrets(store, undo)));
    auto written = write.keys ? store.save_profile_secret(write.profile_id, *write.keys)
                              : store.delete_profile_secret(write.profile_id);
    if (!written) return fail(with_unrestored(written.error(), restore_previous_secrets(store, undo)));
    undo.push_back(PreviousSecret{write.profile_id, std::move(*previous)});
  }
  return undo;
}

Result<TransactionOutcome> apply_import_transaction(Database::Guard& db, const ImportPlan& plan) {
  TRY_VOID(db.begin());
  auto body = [&]() -> Result<TransactionOutcome> {
    TransactionOutcome outcome;
    std::unordered_set<Uuid> used_groups;
    for (const auto& w : plan.profile_writes) {
      if (w.profile.group_id) used_groups.insert(*w.profile.group_id);
    }
    for (const auto& group : plan.new_groups) {
      if (used_groups.contains(group.id)) TRY_VOID(upsert_group(db, group));
    }
    for (const auto& w : plan.profile_writes) {
      if (w.insert) {
        TRY_VOID(insert_profile_row<ProfileJsonCodec>(db, w.profile));
      } else {
        TRY_VOID(update_profile_row<ProfileJsonCodec>(db, w.profile));
      }
    }
    const PortableDocument* doc = plan.document;
    if (plan.options.import_favorites && doc && !doc->favorites.empty() && !plan.id_map.empty()) {
      std::unordered_map<Uuid, Uuid> ids(plan.id_map.begin(), plan.id_map.end());
      for (const auto& favorite : doc->favorites) {
        auto it = ids.find(favorite.profile_id);
        if (it == ids.end()) continue;
        TRY(upsert_favorite(db, Location{it->second, favorite.bucket, favorite.prefix}, favorite.label));
        ++outcome.favorites_written;
      }
    }
    if (plan.options.import_preferences && doc && doc->preferences) {
      AppSettings settings = TRY(load_settings(db));
      if (doc->preferences->theme) settings.theme = *doc->preferences->theme;
      if (doc->preferences->transfers) settings.transfers = *doc->preferences->transfers;
      if (doc->preferences->ui) settings.ui = *doc->preferences->ui;
      normalize_settings(settings);
      TRY_VOID(save_settings(db, settings));
      outcome.preferences_imported = true;
    }
    TRY_VOID(db.commit());
    return outcome;
  };
  auto outcome = body();
  if (!outcome && db.in_transaction()) (void)db.rollback();
  return outcome;
}

namespace {

struct ApplyResult {
  ordered_json summary;
  std::vector<Uuid> written_ids;
};

Result<ApplyResult> plan_and_write(AppState& state, const PortableDocument& doc,
                                   const std::vector<ImportDecision>& decisions, const ImportOptions& options) {
  std::unordered_map<Uuid, const ImportDecision*> decision_of;
  for (const auto& d : decisions) decision_of.insert_or_assign(d.incoming_id, &d);
  std::unordered_map<Uuid, const SecretMaterial*> keys_of;
  for (const auto& c : doc.credentials) keys_of.emplace(c.profile_id, &c.keys);

  auto db = state.db->lock();
  auto stored = TRY(load_profiles<ProfileJsonCodec>(db));
  auto stored_groups = TRY(load_groups(db));
  std::unordered_map<Uuid, const Profile*> stored_by_id;
  std::unordered_set<Uuid> ids_in_use;
  std::int64_t next_sort = 0;
  for (const auto& p : stored) {
    stored_by_id.emplace(p.id, &p);
    ids_in_use.insert(p.id);
    next_sort = std::max(next_sort, next_sort_order(p.sort_order));
  }
  const Timestamp now = now_utc();

  ImportPlan plan;
  plan.options = options;
  plan.document = &doc;
  std::unordered_map<Uuid, Uuid> group_map;
  for (const auto& group : doc.groups) {
    std::string name(trim_unicode(group.name));
    const ProfileGroup* existing = nullptr;
    for (const auto& g : stored_groups) {
      if (ascii_fold_equal(g.name, name)) {
        existing = &g;
        break;
      }
    }
    if (existing) {
      group_map.insert_or_assign(group.id, existing->id);
      continue;
    }
    Uuid id = group.id;
    for (const auto& g : stored_groups) {
      if (g.id == id) {
        id = Uuid::new_v4();
        break;
      }
    }
    group_map.insert_or_assign(group.id, id);
    plan.new_groups.push_back(ProfileGroup{id, name, group.sort_order, false});
  }

  std::uint64_t imported = 0, replaced = 0, merged = 0, skipped = 0, stored_keys = 0;
  for (const auto& incoming : doc.profiles) {
    auto found = decision_of.find(incoming.id);
    const ImportDecision* decision = found == decision_of.end() ? nullptr : found->second;
    ProfileInput input = TRY(normalize_profile_input(profile_input_from_portable(incoming)));
    std::optional<Uuid> group;
    if (incoming.group_id) {
      if (auto it = group_map.find(*incoming.group_id); it != group_map.end()) group = it->second;
    }
    const SecretMaterial* keys = nullptr;
    if (uses_stored_keys(incoming.auth)) {
      if (auto it = keys_of.find(incoming.id); it != keys_of.end()) keys = it->second;
    }
    const ImportAction action = decision ? decision->action : ImportAction::Skip;
    switch (action) {
      case ImportAction::Skip:
        ++skipped;
        break;
      case ImportAction::Import:
      case ImportAction::Rename: {
        Profile p;
        apply_profile_input(p, input, now);
        if (action == ImportAction::Rename) {
          std::string name(trim_unicode(decision->new_name));
          TRY_VOID(validate_profile_name(name));
          p.name = std::move(name);
        }
        p.id = ids_in_use.contains(incoming.id) ? Uuid::new_v4() : incoming.id;
        ids_in_use.insert(p.id);
        // Keys left in the store under a reused id (a profile deleted while
        // its keys were kept) would otherwise sign for the file's endpoint.
        if (!keys && p.id == incoming.id && uses_stored_keys(p.auth)) {
          plan.credential_writes.push_back(CredentialWrite{p.id, std::nullopt});
        }
        p.group_id = group;
        p.sort_order = next_sort;
        next_sort = next_sort_order(next_sort);
        if (keys) {
          p.credential_hint = hint_for(*keys);
          plan.credential_writes.push_back(CredentialWrite{p.id, *keys});
        }
        p.created_at = incoming.created_at.value_or(now);
        p.updated_at = now;
        plan.id_map.emplace_back(incoming.id, p.id);
        plan.profile_writes.push_back(ProfileWrite{std::move(p), true});
        ++imported;
        break;
      }
      case ImportAction::Replace: {
        auto target = stored_by_id.find(decision->target_id);
        if (target == stored_by_id.end()) {
          return fail(AppError::make(ErrorCode::NotFound, "The profile to replace no longer exists."));
        }
        Profile p = *target->second;
        apply_profile_input(p, input, now);
        p.group_id = group;
        if (keys) {
          p.credential_hint = hint_for(*keys);
          plan.credential_writes.push_back(CredentialWrite{p.id, *keys});
        } else {
          if (!uses_stored_keys(p.auth)) p.credential_hint.reset();
          // Keys stored for one endpoint never follow a file to another:
          // the file could otherwise send the user's keys to a server it
          // names. Neither the hint nor the auth tells whether the store
          // holds keys (an earlier replace keeps them without a hint), so
          // they go whenever the endpoint changes.
          if (endpoint_key(target->second->endpoint) != endpoint_key(p.endpoint)) {
            p.credential_hint.reset();
            plan.credential_writes.push_back(CredentialWrite{p.id, std::nullopt});
          }
        }
        plan.id_map.emplace_back(incoming.id, p.id);
        plan.profile_writes.push_back(ProfileWrite{std::move(p), false});
        ++replaced;
        break;
      }
      case ImportAction::Merge: {
        auto target = stored_by_id.find(decision->target_id);
        if (target == stored_by_id.end()) {
          return fail(AppError::make(ErrorCode::NotFound, "The profile to merge into no longer exists."));
        }
        Profile p = *target->second;
        if (!p.region) p.region = input.region;
        // No endpoint means AWS, not a blank to fill: the merged profile
        // keeps its auth and keys, which must not be sent to a server the
        // file names.
        if (!p.default_bucket) p.default_bucket = input.default_bucket;
        if (!p.default_prefix) p.default_prefix = input.default_prefix;
        if (!p.color) p.color = input.color;
        if (!p.group_id) p.group_id = group;
        p.updated_at = now;
        plan.id_map.emplace_back(incoming.id, p.id);
        plan.profile_writes.push_back(ProfileWrite{std::move(p), false});
        ++merged;
        break;
      }
    }
  }
  for (const auto& w : plan.credential_writes) stored_keys += w.keys ? 1 : 0;

  auto undo = TRY(store_import_credentials(*state.secret_store, plan.credential_writes));
  auto outcome = apply_import_transaction(db, plan);
  if (!outcome) return fail(with_unrestored(outcome.error(), restore_previous_secrets(*state.secret_store, undo)));

  ApplyResult result;
  ordered_json ids = ordered_json::array();
  for (const auto& [incoming, written] : plan.id_map) {
    ids.push_back(written.to_string());
    result.written_ids.push_back(written);
  }
  ordered_json& s = result.summary;
  s = ordered_json::object();
  s["imported"] = imported;
  s["replaced"] = replaced;
  s["merged"] = merged;
  s["skipped"] = skipped;
  s["credentialsStored"] = stored_keys;
  s["favoritesImported"] = outcome->favorites_written;
  s["preferencesImported"] = outcome->preferences_imported;
  s["profileIds"] = std::move(ids);
  return result;
}

}  // namespace

Result<ordered_json> apply_import(AppState& state, const Uuid& token, const std::vector<ImportDecision>& decisions,
                                  const ImportOptions& options) {
  const std::string key = token.to_string();
  std::shared_ptr<PendingImport> entry;
  {
    std::lock_guard lock(state.pending_imports_mutex);
    auto it = state.pending_imports.find(key);
    if (it == state.pending_imports.end()) return fail(expired());
    entry = std::move(it->second);
    state.pending_imports.erase(it);
  }
  if (!entry->document) {
    return fail(AppError::make(ErrorCode::InvalidInput, "Unlock the backup before importing."));
  }
  auto result = plan_and_write(state, entry->document->document, decisions, options);
  if (!result) {
    std::lock_guard lock(state.pending_imports_mutex);
    state.pending_imports[key] = std::move(entry);
    return fail(std::move(result).error());
  }
  if (state.clients) {
    for (const auto& id : result->written_ids) state.clients->evict_profile_clients(id);
  }
  return std::move(result->summary);
}

// ---- command entries --------------------------------------------------------------

namespace {

Outcome export_profiles_entry(AppState& state, CommandContext& ctx) {
  auto args = ARG(ExportArgs, "args");
  return reply(export_profiles(state, ctx.app, args));
}

Outcome export_backup_entry(AppState& state, CommandContext& ctx) {
  auto args = ARG(BackupArgs, "args");
  return reply(export_backup(state, ctx.app, std::move(args)));
}

Outcome pick_import_file_entry(AppState& state, CommandContext& ctx) {
  return reply(pick_import_file(state, ctx.app, std::chrono::steady_clock::now()));
}

Outcome cancel_import_entry(AppState& state, CommandContext& ctx) {
  auto token = ARG(Uuid, "token");
  cancel_import(state, token);
  return reply(Result<void>{});
}

Outcome preview_import_entry(AppState& state, CommandContext& ctx) {
  auto token = ARG(Uuid, "token");
  auto password_text = OPT_ARG(std::string, "password");
  std::optional<SecretString> password;
  if (password_text) {
    password = SecretString(*password_text);
    wipe_string(*password_text);
  }
  return reply(preview_import(state, token, std::move(password)));
}

Outcome apply_import_entry(AppState& state, CommandContext& ctx) {
  auto token = ARG(Uuid, "token");
  auto decisions = ARG(std::vector<ImportDecision>, "decisions");
  auto options = ARG(ImportOptions, "options");
  return reply(apply_import(state, token, decisions, options));
}

}  // namespace

std::span<const Command> import_export_commands() {
  static const Command entries[] = {
      {"export_profiles", export_profiles_entry},   {"export_backup", export_backup_entry},
      {"pick_import_file", pick_import_file_entry}, {"cancel_import", cancel_import_entry},
      {"preview_import", preview_import_entry},     {"apply_import", apply_import_entry},
  };
  return entries;
}

}  // namespace orvane

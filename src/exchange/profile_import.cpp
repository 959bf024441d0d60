/*
 * Brings a file the user picks into the database and the credential store. Picking reads the file
 * and parks it in the PendingImports registry under a token, which preview, apply and cancel then
 * name. A backup container stays locked until a preview supplies its password and saves the
 * decoded document in the entry. Preview compares the document with the stored profiles and writes
 * nothing to the database or the store. Apply plans its changes under the database lock, writes
 * the credential store, then runs one database transaction, and puts the earlier keys back if that
 * fails. Preview and apply share the rules on own keys and kept keys, so both reach the same
 * verdict.
 */
#include "exchange/profile_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <glib.h>

#include "exchange/backup_container.hpp"
#include "exchange/portable_document.hpp"
#include "lib/app_handle.hpp"
#include "lib/ascii.hpp"
#include "lib/json_values.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "profiles/validation.hpp"
#include "runtime/runtime.hpp"
#include "sdk/http_client.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"
#include "storage/time_text.hpp"

namespace orvane {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "orvane_lib::commands::import_export";  // the log filter's name for these lines
constexpr std::string_view kExpired = "The import expired. Choose the file again.";

// Used wherever the registry no longer has the token, whether it was swept, cancelled or taken by
// an earlier apply.
AppError expired() { return AppError::make(ErrorCode::NotFound, kExpired); }

// An assume-role profile has a CLI profile name only when its source is a CLI profile; with
// another source the answer is empty, as it is for kinds that name no profile.
std::optional<std::string> cli_profile_name(const AuthConfig& auth) {
  if (auto* a = std::get_if<auth::AwsCliProfile>(&auth)) return a->profile_name;
  if (auto* a = std::get_if<auth::Sso>(&auth)) return a->profile_name;
  if (auto* a = std::get_if<auth::AssumeRole>(&auth)) {
    if (auto* s = std::get_if<role_source::AwsCliProfile>(&a->source)) return s->profile_name;
  }
  return std::nullopt;
}

// File names on Linux are plain bytes and need not be UTF-8. GLib returns a copy that is valid
// UTF-8, with undecodable bytes replaced, so the name can go into JSON, whose serialiser rejects
// invalid UTF-8. The copy belongs to the caller and is freed here.
std::string display_file_name(const fs::path& path) {
  std::string base = path.filename().native();
  if (base.empty()) return "";
  gchar* shown = g_filename_display_name(base.c_str());
  std::string out = shown ? shown : "";
  g_free(shown);
  return out;
}

}  // namespace

// ---- pick and cancel --------------------------------------------------------------

Result<std::vector<std::uint8_t>> read_import_bytes(const fs::path& path) {
  // Non-blocking open, so that a FIFO cannot hold the command; refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(app_error_from_errno(errno));
  // Closes the descriptor on every return below, including the error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(app_error_from_errno(errno));
  // The check uses the open descriptor, not the path, so the file checked is the file read, even
  // if the path is replaced in between. Directories, devices and FIFOs stop here.
  if (!S_ISREG(st.st_mode)) return fail(AppError::make(ErrorCode::InvalidInput, "The selected item is not a local file."));
  auto too_large = [] {
    return AppError::make(ErrorCode::InvalidFormat, "The file is too large to be an Orvane profile file.");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImportFileBytes) return fail(too_large());
  // The size may change after fstat: read one byte past the limit at most.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  // The buffer has one spare byte so that end of file shows without growing it: for a 10-byte file
  // it holds 11, the first read can return 10, and the next asks for 1 and gets 0.
  std::size_t got = 0;
  while (true) {
    // A full buffer means the file has outgrown the size fstat gave. It must grow before the next
    // read, because a read of zero bytes returns 0 and would pass for the end of the file.
    // Doubling stops at the limit plus one byte, and filling that proves the file too large.
    if (got == bytes.size()) {
      if (bytes.size() > kMaxImportFileBytes) return fail(too_large());
      bytes.resize(std::min(bytes.size() * 2, kMaxImportFileBytes + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the read before it moved any data, so the same read is tried again.
      if (errno == EINTR) continue;
      return fail(app_error_from_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxImportFileBytes) return fail(too_large());
  // Cuts off the spare byte, and more if the file shrank after fstat.
  bytes.resize(got);
  return bytes;
}

// A cancelled dialog answers JSON null and registers nothing. The entry is added only after
// reading and, for a plain file, parsing have succeeded, so a failed pick leaves no token behind.
Result<ordered_json> pick_import_file(PendingImports& imports, Dialogs& dialogs,
                                      std::chrono::steady_clock::time_point now) {
  imports.sweep(now);
  auto paths = TRY(dialogs.pick_files("Import Orvane profiles or backup", /*multiple=*/false,
                                      {FileFilter{"Orvane files", {"json", "enc"}}}));
  if (!paths || paths->empty()) return ordered_json(nullptr);
  const fs::path& path = paths->front();

  auto entry = std::make_shared<PendingImport>();
  entry->bytes = TRY(read_import_bytes(path));
  const bool encrypted = is_backup_container(entry->bytes);
  entry->file_name = display_file_name(path);
  // A plain file is parsed at once, so its errors appear at the pick. A container needs a
  // password, so its document stays empty, which is how preview_import recognises a locked entry.
  if (!encrypted) entry->document = TRY(read_import_file(entry->bytes, std::nullopt));
  // The same clock value that drove the sweep above, supplied by the caller.
  entry->created = now;
  const Uuid token = imports.add(entry);
  ordered_json out = ordered_json::object();
  out["token"] = token.to_string();
  out["fileName"] = entry->file_name;
  out["encrypted"] = encrypted;
  return out;
}

// The result of take is not examined, so cancelling a token that is already gone is not an error.
void cancel_import(PendingImports& imports, const Uuid& token) {
  // Dropped here, outside the registry's mutex.
  std::shared_ptr<PendingImport> removed = imports.take(token);
}

// ---- preview ------------------------------------------------------------------

std::string profile_equivalence_key(const std::optional<std::string>& endpoint,
                                    const std::optional<std::string>& region, const AuthConfig& auth,
                                    const std::optional<std::string>& default_bucket) {
  // Stays empty for kinds that name neither a profile nor a role, so two such profiles with the
  // same kind, endpoint, region and bucket are equivalent even when their keys differ. An SSO
  // profile "dev" in eu-west-1 with bucket "photos" gives the endpoint part, then eu-west-1, the
  // kind, dev and photos, joined by bars. For a role only the ARN counts, not its source.
  std::string identity;
  if (auto* a = std::get_if<auth::AwsCliProfile>(&auth)) identity = a->profile_name;
  if (auto* a = std::get_if<auth::Sso>(&auth)) identity = a->profile_name;
  if (auto* a = std::get_if<auth::AssumeRole>(&auth)) identity = a->role_arn;
  // Endpoints are equivalent whatever the case of any of their letters,
  // though keys are bound to the case of the path (endpoint_binding).
  return fmt::format("{}|{}|{}|{}|{}", ascii_lower(endpoint_binding(endpoint)), region.value_or(""),
                     auth_type_tag(auth), identity, default_bucket.value_or(""));
}

// Tells whether a connection would sign with credentials from the user's own machine at an
// endpoint that is set explicitly, and if so which ones and to what host. Empty means no consent
// is needed: either there is no endpoint, or only stored keys sign. The preview shows the answer
// and plan_and_write enforces it.
std::optional<OwnKeysUse> own_keys_at_endpoint(const AuthConfig& auth, const std::optional<std::string>& endpoint) {
  if (!endpoint) return std::nullopt;
  OwnKeysUse use;
  if (const auto* cli = std::get_if<auth::AwsCliProfile>(&auth)) {
    use.source = "aws-cli-profile";
    use.profile_name = cli->profile_name;
  } else if (const auto* sso = std::get_if<auth::Sso>(&auth)) {
    use.source = "sso";
    use.profile_name = sso->profile_name;
  } else if (std::holds_alternative<auth::Environment>(auth)) {
    use.source = "environment";
  } else if (std::holds_alternative<auth::DefaultChain>(auth)) {
    use.source = "default-chain";
  } else if (const auto* role = std::get_if<auth::AssumeRole>(&auth)) {
    // Set before the source is known; when the source turns out to be the stored keys, the whole
    // value is dropped by the empty return below.
    use.role_arn = role->role_arn;
    if (const auto* cli_source = std::get_if<role_source::AwsCliProfile>(&role->source)) {
      use.source = "aws-cli-profile";
      use.profile_name = cli_source->profile_name;
    } else if (std::holds_alternative<role_source::Environment>(role->source)) {
      use.source = "environment";
    } else if (std::holds_alternative<role_source::DefaultChain>(role->source)) {
      use.source = "default-chain";
    } else {
      return std::nullopt;  // the stored keys, which are bound to their endpoint
    }
  } else {
    return std::nullopt;  // "static" and "temporary" sign with stored keys only
  }
  // The host as the client reaches it (read by the client's own parser:
  // lower case, an IPv4 address dotted); an endpoint the client could not
  // use is shown as it stands (validation refuses it before it is written).
  auto url = sdk::parse_endpoint_url(*endpoint);
  // A URL that parses but has another scheme, such as ftp, counts as unusable too, and the
  // endpoint text is then shown unchanged.
  const bool usable = url && (url->scheme == "http" || url->scheme == "https");
  use.host = usable ? url->parts.authority() : *endpoint;
  return use;
}

// Decides whether keys already stored for a profile may go on signing after a replace that brings
// none. Both sides must read stored keys, be of the same kind and have the same endpoint binding.
// A file that changes only the region keeps them; one that turns static keys into temporary ones,
// or names another endpoint, does not.
bool import_keeps_stored_keys(const Profile& before, const AuthConfig& auth,
                              const std::optional<std::string>& endpoint) {
  // Every kind that reads stored keys is its own alternative (an assume-role
  // that does reads them as its source), so equal indexes mean the same use.
  if (!uses_stored_keys(before.auth) || !uses_stored_keys(auth) || before.auth.index() != auth.index() ||
      endpoint_binding(before.endpoint) != endpoint_binding(endpoint)) {
    return false;
  }
  // Keys that are the source of a role sign AssumeRole for that role alone:
  // a file that names another role (or another external id) gets none.
  const auto* role_before = std::get_if<auth::AssumeRole>(&before.auth);
  // The indexes were found equal above, so when the old auth is an assume-role this pointer is not
  // null either, and the comparison below may dereference it.
  const auto* role_after = std::get_if<auth::AssumeRole>(&auth);
  return !role_before || (role_before->role_arn == role_after->role_arn &&
                          role_before->external_id == role_after->external_id);
}

namespace {

// Null means the row can be written without allow_own_keys in its decision.
ordered_json own_keys_to_json(const std::optional<OwnKeysUse>& use) {
  if (!use) return nullptr;
  ordered_json out = ordered_json::object();
  out["source"] = use->source;
  out["profileName"] = text_or_null(use->profile_name);
  out["roleArn"] = text_or_null(use->role_arn);
  out["host"] = use->host;
  return out;
}

// "your AWS CLI profile "dev"" and the like, for the refusal of apply_import.
std::string own_keys_phrase(const OwnKeysUse& use) {
  // The last branch stands for "default-chain", the one remaining source own_keys_at_endpoint
  // produces; a new source there needs its own branch here.
  std::string keys;
  if (use.source == "aws-cli-profile") {
    keys = fmt::format("your AWS CLI profile \"{}\"", use.profile_name.value_or(""));
  } else if (use.source == "sso") {
    keys = fmt::format("your AWS SSO profile \"{}\"", use.profile_name.value_or(""));
  } else if (use.source == "environment") {
    keys = "the AWS keys in your environment";
  } else {
    keys = "your default AWS credentials";
  }
  // A role wraps the phrase for its source, as in "the role R, assumed with the AWS keys in your
  // environment".
  if (use.role_arn) return fmt::format("the role {}, assumed with {}", *use.role_arn, keys);
  return keys;
}

}  // namespace

// Unlocks the entry if needed, then describes each profile in the file and its conflict with the
// stored ones. Once an entry has its document, later previews reuse it and ignore the password
// argument.
Result<ordered_json> preview_import(PendingImports& imports, Database& db, const Uuid& token,
                                    std::optional<SecretString> password) {
  std::vector<std::uint8_t> bytes;
  // The answer has three states: empty when the token is gone, false when the entry is still
  // locked, true when its document is ready. The bytes are copied out only for a locked entry, so
  // that the slow decryption runs outside the registry callback.
  const std::optional<bool> unlocked = imports.with_entry(token, [&](PendingImport* entry) -> std::optional<bool> {
    if (!entry) return std::nullopt;
    if (!entry->document) bytes = entry->bytes;
    return entry->document.has_value();
  });
  if (!unlocked) return fail(expired());
  if (!*unlocked) {
    if (!password) return fail(AppError::make(ErrorCode::WrongPassword, "Enter the backup password."));
    // Result has to hold something before the try block; this placeholder is overwritten by the
    // reader's answer or by the exception's message.
    Result<PreparedImport> read = fail(AppError::make(ErrorCode::Internal, "The backup could not be read."));
    try {
      read = rt::run_blocking([&]() -> Result<PreparedImport> {
        auto result = read_import_file(bytes, password->view());
        // The password is cleared as soon as the reader is done with it, and the copied bytes are
        // released, before the worker returns. The reset after the try block also covers the path
        // where the reader throws.
        password->clear();
        bytes = {};
        return result;
      });
    } catch (const std::exception& e) {
      read = fail(AppError::make(ErrorCode::Internal, e.what()));
    }
    password.reset();
    // A wrong password returns here with the entry still registered and locked, so the user can
    // try again with the same token.
    auto prepared = TRY(std::move(read));
    // The import may have been cancelled while the password was being checked. The document is
    // then dropped, and the lookup further down reports the import as expired.
    imports.with_entry(token, [&](PendingImport* entry) {
      if (entry) entry->document = std::move(prepared);
    });
  }

  std::vector<Profile> stored;
  {
    // The block releases the database lock before the registry is entered again, so this function
    // does not hold the two together.
    auto guard = db.lock();
    stored = TRY(load_profiles<ProfileJsonCodec>(guard));
  }

  // The entry is looked up afresh, since it may have gone while the profiles were loading. The
  // rows are built inside the callback because they read the entry's document in place.
  return imports.with_entry(token, [&](PendingImport* entry) -> Result<ordered_json> {
    if (!entry || !entry->document) return fail(expired());
    const PreparedImport& prepared = *entry->document;
    const PortableDocument& doc = prepared.document;
    std::unordered_set<Uuid> with_keys;
    for (const auto& c : doc.credentials) with_keys.insert(c.profile_id);
    std::unordered_map<Uuid, std::string> group_names;
    for (const auto& g : doc.groups) group_names.insert_or_assign(g.id, g.name);

    ordered_json profiles = ordered_json::array();
    for (const auto& p : doc.profiles) {
      // What apply_import writes: the profile as normalised (the reader has
      // checked that it normalises).
      auto normalized = normalize_profile_input(profile_input_from_portable(p));
      // Own keys and endpoint changes are judged on the normalised values, while the row's name,
      // region and endpoint are shown as the file has them.
      const AuthConfig& auth = normalized ? normalized->auth : p.auth;
      const std::optional<std::string>& endpoint = normalized ? normalized->endpoint : p.endpoint;
      ordered_json row = ordered_json::object();
      row["id"] = p.id.to_string();
      row["name"] = p.name;
      row["region"] = text_or_null(p.region);
      row["endpoint"] = text_or_null(p.endpoint);
      row["authType"] = auth_type_tag(p.auth);
      row["cliProfileName"] = text_or_null(cli_profile_name(p.auth));
      const bool has_keys = with_keys.contains(p.id);
      row["hasCredentials"] = has_keys;
      row["needsCredentials"] = uses_stored_keys(p.auth) && !has_keys;
      std::optional<std::string> group;
      if (p.group_id) {
        // A profile that names a group the file does not contain is shown without a group.
        if (auto it = group_names.find(*p.group_id); it != group_names.end()) group = it->second;
      }
      row["groupName"] = text_or_null(group);
      row["ownKeys"] = own_keys_to_json(own_keys_at_endpoint(auth, endpoint));

      // One match at most is reported, strongest first: same id, then equivalent connection, then
      // same name. If one stored profile shares the id and another shares the name, the result is
      // "same-id" with the first. The pointer refers into the stored vector, which is not changed
      // while the rows are built.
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
          // Only ASCII letters are compared without case: "Prod" matches "prod", but "É" does not
          // match "é".
          if (ascii_iequals(s.name, p.name)) {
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
        // Merging keeps the existing endpoint (see plan_and_write).
        const bool endpoint_changes = endpoint_binding(match->endpoint) != endpoint_binding(endpoint);
        conflict["endpointChanges"] = endpoint_changes;
        // What replacing does to the keys stored for the existing profile,
        // when it shows some and the file brings none in their place: they
        // stay, and the replaced connection signs with them, or they go, and
        // why. The rule is the transaction's (import_keeps_stored_keys).
        const bool brings_keys = has_keys && uses_stored_keys(auth);
        const bool keeps = import_keeps_stored_keys(*match, auth, endpoint);
        // Keys count as shown only if the stored profile has a credential hint. Without one, or
        // when the file brings keys of its own, the reason below is null and replaceKeepsKeys is
        // false.
        const bool shown = match->credential_hint.has_value() && !brings_keys;
        if (shown && !keeps) {
          // When both the endpoint and the authentication differ, the endpoint is the reason
          // given.
          conflict["replaceDropsKeys"] = endpoint_changes ? "endpoint" : "authentication";
        } else {
          conflict["replaceDropsKeys"] = nullptr;
        }
        conflict["replaceKeepsKeys"] = shown && keeps;
      }
      row["conflict"] = std::move(conflict);
      profiles.push_back(std::move(row));
    }

    ordered_json out = ordered_json::object();
    out["token"] = token.to_string();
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
  });
}

// ---- writing an import ------------------------------------------------------------

std::vector<Uuid> restore_previous_secrets(CredentialStore& store, const std::vector<PreviousSecret>& undo) {
  // Walks the list backwards, so that if a profile was written twice its oldest value is put back
  // last and stays. An entry with no previous secret had nothing in the store, so undoing it means
  // deleting. A failure is recorded and the loop goes on, to restore as many profiles as it can.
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

// Keeps the code, message and retry flag of the original error, so the caller still sees why the
// import failed; the profile ids are added on a new line after any detail already there.
AppError with_unrestored(AppError error, const std::vector<Uuid>& unrestored) {
  if (unrestored.empty()) return error;
  std::string ids;
  for (const auto& id : unrestored) ids += (ids.empty() ? "" : ", ") + id.to_string();
  std::string detail = fmt::format("The previous keys could not be put back for: {}", ids);
  if (error.detail) detail = *error.detail + "\n" + detail;
  return AppError::full(error.code, error.message, detail, error.retryable);
}

}  // namespace

// Loads the old secret of each profile before overwriting or deleting it, and returns the old
// values so the caller can undo the writes if the database fails later. If the third write fails,
// the second is undone, then the first, and the third's error is returned.
Result<std::vector<PreviousSecret>> store_import_credentials(CredentialStore& store,
                                                             const std::vector<CredentialWrite>& writes) {
  std::vector<PreviousSecret> undo;
  for (const auto& write : writes) {
    auto previous = store.load_profile_secret(write.profile_id);
    if (!previous) return fail(with_unrestored(previous.error(), restore_previous_secrets(store, undo)));
    auto written = write.keys ? store.save_profile_secret(write.profile_id, *write.keys)
                              : store.delete_profile_secret(write.profile_id);
    if (!written) return fail(with_unrestored(written.error(), restore_previous_secrets(store, undo)));
    // Recorded only once the write has succeeded, so the undo list holds exactly the completed
    // writes.
    undo.push_back(PreviousSecret{write.profile_id, std::move(*previous)});
  }
  return undo;
}

// The caller passes in the guard it already holds, so the plan and the transaction run under one
// lock. The result counts what was written for favorites and preferences; the profile counts come
// from the plan.
Result<TransactionOutcome> apply_import_transaction(Database::Guard& db, const ImportPlan& plan) {
  TRY_VOID(db.begin());
  // TRY returns from the enclosing function, so the steps live in a lambda: any failure inside it
  // comes back to the single rollback below.
  auto body = [&]() -> Result<TransactionOutcome> {
    TransactionOutcome outcome;
    std::unordered_set<Uuid> used_groups;
    for (const auto& w : plan.profile_writes) {
      if (w.profile.group_id) used_groups.insert(*w.profile.group_id);
    }
    for (const auto& group : plan.new_groups) {
      // A new group is created only if a written profile uses it, so the groups of skipped
      // profiles do not appear as empty ones.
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
        // Favorites of skipped profiles have no entry in the id map and are left out. The others
        // are stored under the id the profile really received, which may differ from the one in
        // the file.
        if (it == ids.end()) continue;
        TRY(upsert_favorite(db, Location{it->second, favorite.bucket, favorite.prefix}, favorite.label));
        ++outcome.favorites_written;
      }
    }
    if (plan.options.import_preferences && doc && doc->preferences) {
      // Starts from the current settings, so a section the file lacks keeps its value. Normalising
      // comes after the sections are combined, so it sees the result that is saved.
      AppSettings settings = TRY(load_settings(db));
      if (doc->preferences->theme) settings.theme = *doc->preferences->theme;
      if (doc->preferences->transfers) settings.transfers = *doc->preferences->transfers;
      if (doc->preferences->ui) settings.ui = *doc->preferences->ui;
      normalize_settings(settings);
      TRY_VOID(save_settings(db, settings));
      outcome.preferences_imported = true;
    }
    // The commit is inside the lambda so that a failed commit also reaches the rollback.
    TRY_VOID(db.commit());
    return outcome;
  };
  auto outcome = body();
  // A failure may already have ended the transaction, hence the test. The rollback's own result is
  // dropped so that the first error is the one returned.
  if (!outcome && db.in_transaction()) (void)db.rollback();
  return outcome;
}

namespace {

// Holds the database lock from loading the stored profiles to the commit, so the targets and
// groups the plan relies on are the ones it writes to. Nothing is written until every decision has
// passed its checks; an error in the loop leaves the store and the database as they were.
Result<AppliedImport> plan_and_write(Database& database, CredentialStore& store, const PortableDocument& doc,
                                     const std::vector<ImportDecision>& decisions, const ImportOptions& options) {
  std::unordered_map<Uuid, const ImportDecision*> decision_of;
  // If two decisions name the same incoming profile, the later one wins. The map points into the
  // caller's vector.
  for (const auto& d : decisions) decision_of.insert_or_assign(d.incoming_id, &d);
  std::unordered_map<Uuid, const SecretMaterial*> keys_of;
  for (const auto& c : doc.credentials) keys_of.emplace(c.profile_id, &c.keys);

  auto db = database.lock();
  auto stored = TRY(load_profiles<ProfileJsonCodec>(db));
  auto stored_groups = TRY(load_groups(db));
  std::unordered_map<Uuid, const Profile*> stored_by_id;
  std::unordered_set<Uuid> ids_in_use;
  std::int64_t next_sort = 0;
  for (const auto& p : stored) {
    // These pointers refer into the stored vector, which must not be resized or reordered while
    // the plan is built.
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
      // A group in the file joins the stored group of the same name, ignoring ASCII case and outer
      // spaces, so importing again does not duplicate it: " work" maps to "Work".
      if (ascii_iequals(g.name, name)) {
        existing = &g;
        break;
      }
    }
    if (existing) {
      group_map.insert_or_assign(group.id, existing->id);
      continue;
    }
    // The name is new here, so if a stored group already has this id it is a different group; a
    // fresh id keeps the upsert from overwriting it.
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
  // Stored profiles a decision of this call already replaces or merges into:
  // each may be named once, so that no decision plans over another's keys.
  std::unordered_set<Uuid> targeted;
  auto name_target = [&](const Profile& target) -> Result<void> {
    // insert reports false when the profile was already named by an earlier Replace or Merge.
    if (targeted.insert(target.id).second) return {};
    return fail(AppError::make(
        ErrorCode::InvalidInput,
        fmt::format("Two connections in this file would replace or merge into \"{}\". Choose another action for one "
                    "of them.",
                    target.name)));
  };
  // A written row that would sign with the user's own keys at the file's
  // endpoint needs its decision's consent; merge writes none (it keeps the
  // stored auth and endpoint).
  auto check_own_keys = [&](const PortableProfile& incoming, const Profile& written,
                            const ImportDecision& decision) -> Result<void> {
    auto use = own_keys_at_endpoint(written.auth, written.endpoint);
    if (!use || decision.allow_own_keys) return {};
    return fail(AppError::make(
        ErrorCode::InvalidInput,
        fmt::format("\"{}\" would sign requests to {} with {}. Allow that in the import preview, or skip this "
                    "connection.",
                    incoming.name, use->host, own_keys_phrase(*use))));
  };
  for (const auto& incoming : doc.profiles) {
    auto found = decision_of.find(incoming.id);
    const ImportDecision* decision = found == decision_of.end() ? nullptr : found->second;
    // Runs for skipped profiles too, so one that does not normalise fails the whole import.
    ProfileInput input = TRY(normalize_profile_input(profile_input_from_portable(incoming)));
    std::optional<Uuid> group;
    if (incoming.group_id) {
      if (auto it = group_map.find(*incoming.group_id); it != group_map.end()) group = it->second;
    }
    const SecretMaterial* keys = nullptr;
    // Keys in the file are ignored for a profile whose auth does not read stored keys.
    if (uses_stored_keys(incoming.auth)) {
      if (auto it = keys_of.find(incoming.id); it != keys_of.end()) keys = it->second;
    }
    // A profile without a decision is skipped, so the decision pointer is not null in any of the
    // other cases.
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
          // The new name does not come from the normalised input, so it is trimmed and validated
          // here.
          std::string name(trim_unicode(decision->new_name));
          TRY_VOID(validate_profile_name(name));
          p.name = std::move(name);
        }
        TRY_VOID(check_own_keys(incoming, p, *decision));
        // The file's id is kept while it is free. Since each id chosen is added to the set, a
        // second profile with the same id in the file gets a new one instead of colliding on
        // insert.
        p.id = ids_in_use.contains(incoming.id) ? Uuid::new_v4() : incoming.id;
        ids_in_use.insert(p.id);
        // Keys left in the store under a reused id (a profile deleted while
        // its keys were kept) would otherwise sign for the file's endpoint.
        if (!keys && p.id == incoming.id && uses_stored_keys(p.auth)) {
          // A write without keys tells store_import_credentials to delete whatever the store has
          // under this id.
          plan.credential_writes.push_back(CredentialWrite{p.id, std::nullopt});
        }
        p.group_id = group;
        // New profiles take successive sort positions after the stored ones, in the file's order.
        p.sort_order = next_sort;
        next_sort = next_sort_order(next_sort);
        if (keys) {
          // Built after the input is applied to the profile, since stored_keys_for reads the
          // profile as it will be written.
          StoredSecret stored = stored_keys_for(p, *keys);
          p.credential_hint = credential_hint_of(stored.keys);
          plan.credential_writes.push_back(CredentialWrite{p.id, std::move(stored)});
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
          // Stored profiles were reloaded under this lock, so a target deleted since the preview
          // is caught here.
          return fail(AppError::make(ErrorCode::NotFound, "The profile to replace no longer exists."));
        }
        TRY_VOID(name_target(*target->second));
        const Profile& before = *target->second;
        Profile p = before;
        apply_profile_input(p, input, now);
        // Replace takes the file's group even when there is none, which removes the profile from
        // its present group; Merge below keeps a group that is set.
        p.group_id = group;
        TRY_VOID(check_own_keys(incoming, p, *decision));
        if (keys) {
          StoredSecret stored = stored_keys_for(p, *keys);
          p.credential_hint = credential_hint_of(stored.keys);
          plan.credential_writes.push_back(CredentialWrite{p.id, std::move(stored)});
        } else if (!import_keeps_stored_keys(before, p.auth, p.endpoint)) {
          // The stored keys go, as the preview says: they were stored for
          // another endpoint or another use (as the source of an AssumeRole
          // they would sign at AWS STS). A connection that reads no stored
          // keys before or after, at the same endpoint, leaves the store
          // untouched.
          p.credential_hint.reset();
          if (uses_stored_keys(before.auth) || uses_stored_keys(p.auth) ||
              endpoint_binding(before.endpoint) != endpoint_binding(p.endpoint)) {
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
        TRY_VOID(name_target(*target->second));
        Profile p = *target->second;
        // Merge only fills blanks: a stored region of eu-west-1 stays although the file says
        // us-east-1. Keys in the file are not used, since no credential write is planned here.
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
  // Counts saved keys and not deletions: two saves and one deletion give 2.
  for (const auto& w : plan.credential_writes) stored_keys += w.keys ? 1 : 0;

  // The store cannot take part in the database transaction, so it is written first. If it fails,
  // the database is still untouched; if the transaction fails, the undo list puts the store back.
  auto undo = TRY(store_import_credentials(store, plan.credential_writes));
  auto outcome = apply_import_transaction(db, plan);
  if (!outcome) return fail(with_unrestored(outcome.error(), restore_previous_secrets(store, undo)));

  AppliedImport result;
  ordered_json ids = ordered_json::array();
  // Lists the imported, replaced and merged profiles in the file's order; skipped ones are not in
  // the map.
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

// Taking the entry out of the registry means a second call with the same token, made while this
// one runs, finds nothing and cannot import twice. The pointer held here keeps the document alive
// while the plan refers to it.
Result<AppliedImport> apply_import(PendingImports& imports, Database& db, CredentialStore& store, const Uuid& token,
                                   const std::vector<ImportDecision>& decisions, const ImportOptions& options) {
  std::shared_ptr<PendingImport> entry = imports.take(token);
  if (!entry) return fail(expired());
  if (!entry->document) {
    return fail(AppError::make(ErrorCode::InvalidInput, "Unlock the backup before importing."));
  }
  auto result = plan_and_write(db, store, entry->document->document, decisions, options);
  if (!result) {
    // The entry returns under the same token, so the user can change a decision and apply again
    // without picking the file or typing the password anew.
    imports.put_back(token, std::move(entry));
    return fail(std::move(result).error());
  }
  return result;
}

}  // namespace orvane

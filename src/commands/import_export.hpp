// Profile export and import: the plain profile file and the encrypted
// backup written through the save dialog, and the three-step import (pick a
// file, preview it with its conflicts, apply the user's decisions) over a
// pending import held in memory under a random token.
//
// Thread-safety: every command runs on its own task. `pending_imports` is
// held only for short work and never together with the database lock;
// key derivation and decryption run on the blocking pool with no lock held;
// apply_import holds the database lock from loading the stored profiles to
// the end of its transaction, credential-store calls included, and evicts
// cached clients after releasing it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/credential_store.hpp"
#include "credentials/secret_material.hpp"
#include "exchange/import_reader.hpp"
#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "profiles/profile.hpp"
#include "storage/database.hpp"

namespace orvane {

struct AppState;
class AppHandle;

// Pending imports older than this are removed by the next pick.
inline constexpr std::chrono::seconds kPendingImportExpiry{900};

// One chosen import file between pick, preview and apply.
struct PendingImport {
  std::vector<std::uint8_t> bytes;  // the whole file as read
  std::string file_name;            // last path component, for display
  // Present from the start for a plain file; for a backup once unlocked.
  std::optional<PreparedImport> document;
  std::chrono::steady_clock::time_point created;
};

// ---- export -----------------------------------------------------------------

struct ExportArgs {
  std::optional<std::vector<Uuid>> profile_ids;  // none: every profile
  bool include_preferences = false;
  bool include_favorites = false;

  // Missing or null flags are false (the page sends null for "not given").
  static std::expected<ExportArgs, std::string> from_arg(const nlohmann::json& value);
};

struct BackupArgs {
  ExportArgs selection;
  std::vector<Uuid> include_credentials_for;
  SecretString password;
  SecretString password_confirmation;

  static std::expected<BackupArgs, std::string> from_arg(const nlohmann::json& value);
};

// "orvane-profiles-" + the local date "%Y-%m-%d" + "." + `extension`.
std::string default_export_file_name(std::string_view extension);
// The path to write: unchanged when the name ends with `full_extension`
// (case-sensitive); otherwise one trailing `short_extension` removed and
// `full_extension` appended.
std::filesystem::path ensure_export_extension(const std::filesystem::path& chosen,
                                              std::string_view full_extension,
                                              std::string_view short_extension);

// Errors: InvalidInput "Select at least one profile to export."; Database.
[[nodiscard]] Result<ExportData> collect_export_data(AppState& state, const ExportArgs& args);

// Both answer {"path","profiles","credentials"} or null when the dialog was
// cancelled (nothing written).
[[nodiscard]] Result<nlohmann::ordered_json> export_profiles(AppState& state, AppHandle& app,
                                                             const ExportArgs& args);
// Errors, in order: InvalidInput "The passwords do not match.", the password
// rule, the selection, Database, CredentialStore, the sealing errors, the
// write errors.
[[nodiscard]] Result<nlohmann::ordered_json> export_backup(AppState& state, AppHandle& app, BackupArgs args);

// ---- import -----------------------------------------------------------------

// {"token","fileName","encrypted"} or null when no file was chosen. Entries
// at least kPendingImportExpiry old at `now` are removed first.
[[nodiscard]] Result<nlohmann::ordered_json> pick_import_file(AppState& state, AppHandle& app,
                                                              std::chrono::steady_clock::time_point now);
void cancel_import(AppState& state, const Uuid& token);

// Reads at most kMaxImportFileBytes of a regular file. Errors: the I/O
// error; InvalidFormat "The file is too large to be an Orvane profile file.".
[[nodiscard]] Result<std::vector<std::uint8_t>> read_import_bytes(const std::filesystem::path& path);

// "aws" or the endpoint without trailing "/" and ASCII letters lower-cased,
// then region, auth type, identity and default bucket, joined by "|".
std::string profile_equivalence_key(const std::optional<std::string>& endpoint,
                                    const std::optional<std::string>& region, const AuthConfig& auth,
                                    const std::optional<std::string>& default_bucket);

// The ImportPreview. Errors: NotFound "The import expired. Choose the file
// again."; WrongPassword "Enter the backup password."; the reader's errors.
[[nodiscard]] Result<nlohmann::ordered_json> preview_import(AppState& state, const Uuid& token,
                                                            std::optional<SecretString> password);

enum class ImportAction { Import, Skip, Rename, Replace, Merge };

struct ImportDecision {
  Uuid incoming_id;
  ImportAction action = ImportAction::Skip;
  std::string new_name;  // rename
  Uuid target_id;        // replace, merge

  static std::expected<ImportDecision, std::string> from_arg(const nlohmann::json& value);
};

struct ImportOptions {
  bool import_preferences = false;
  bool import_favorites = false;

  static std::expected<ImportOptions, std::string> from_arg(const nlohmann::json& value);
};

// A key write of an import: new keys, or none to remove the stored ones.
struct CredentialWrite {
  Uuid profile_id;
  std::optional<SecretMaterial> keys;
};

struct ProfileWrite {
  Profile profile;
  bool insert = false;
};

struct ImportPlan {
  std::vector<ProfileGroup> new_groups;
  std::vector<ProfileWrite> profile_writes;
  std::vector<CredentialWrite> credential_writes;
  std::vector<std::pair<Uuid, Uuid>> id_map;  // incoming id -> stored id
  ImportOptions options;
  const PortableDocument* document = nullptr;
};

struct PreviousSecret {
  Uuid profile_id;
  std::optional<SecretMaterial> previous;
};

// Writes the keys in order, remembering each entry's previous value; on a
// failure restores what it wrote and answers the error.
[[nodiscard]] Result<std::vector<PreviousSecret>> store_import_credentials(
    CredentialStore& store, const std::vector<CredentialWrite>& writes);
// Puts the previous values back, last first; a failed step does not stop the
// others. Answers the ids whose keys could not be put back (each is logged).
std::vector<Uuid> restore_previous_secrets(CredentialStore& store, const std::vector<PreviousSecret>& undo);

struct TransactionOutcome {
  std::uint64_t favorites_written = 0;
  bool preferences_imported = false;
};
// One transaction: the new groups that written profiles use, the profile
// rows, the favorites and the preferences; rolled back on any failure.
[[nodiscard]] Result<TransactionOutcome> apply_import_transaction(Database::Guard& db, const ImportPlan& plan);

// The ImportSummary. Errors: see the header comment of each step.
[[nodiscard]] Result<nlohmann::ordered_json> apply_import(AppState& state, const Uuid& token,
                                                          const std::vector<ImportDecision>& decisions,
                                                          const ImportOptions& options);

}  // namespace orvane

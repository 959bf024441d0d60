// Profile export: the plain profile file and the encrypted backup, written
// where the user chooses in the save dialog.
//
// Thread-safety: every function may run on its own task. The database lock
// is held only while the selection is read; key derivation and sealing run
// on the blocking pool with no lock held.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "exchange/exchange_args.hpp"
#include "exchange/portable_document.hpp"
#include "lib/result.hpp"

namespace orvane {

class CredentialStore;
class Database;
class Dialogs;

// "orvane-profiles-" + the local date "%Y-%m-%d" + "." + `extension`.
std::string default_export_file_name(std::string_view extension);
// The path to write: unchanged when the name ends with `full_extension`
// (case-sensitive); otherwise one trailing `short_extension` removed and
// `full_extension` appended.
std::filesystem::path ensure_export_extension(const std::filesystem::path& chosen,
                                              std::string_view full_extension,
                                              std::string_view short_extension);

// Errors: InvalidInput "Select at least one profile to export."; Database.
[[nodiscard]] Result<ExportData> collect_export_data(Database& db, const ExportArgs& args);

// Where the export's save dialog opens: the user's documents folder, else the
// home folder (empty when neither exists). Never the working directory, which
// under a source checkout would put a backup with keys into a work tree.
[[nodiscard]] std::filesystem::path export_folder();

// Both answer {"path","profiles","credentials"} or null when the dialog was
// cancelled (nothing written).
[[nodiscard]] Result<nlohmann::ordered_json> export_profiles(Database& db, Dialogs& dialogs, const ExportArgs& args);
// Errors, in order: InvalidInput "The passwords do not match.", the password
// rule, the selection, Database, CredentialStore, the sealing errors, the
// write errors.
[[nodiscard]] Result<nlohmann::ordered_json> export_backup(Database& db, CredentialStore& store, Dialogs& dialogs,
                                                           BackupArgs args);

}  // namespace orvane

// The arguments of the export and import commands, as the page sends them.
// Reader errors name members and types, never a value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/secret_material.hpp"
#include "lib/uuid.hpp"

namespace orvane {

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

enum class ImportAction { Import, Skip, Rename, Replace, Merge };

struct ImportDecision {
  Uuid incoming_id;
  ImportAction action = ImportAction::Skip;
  std::string new_name;  // rename
  Uuid target_id;        // replace, merge
  // The user confirmed, for this row, that the connection may sign at the
  // file's endpoint with keys of their own machine (see own_keys_at_endpoint).
  bool allow_own_keys = false;

  static std::expected<ImportDecision, std::string> from_arg(const nlohmann::json& value);
};

struct ImportOptions {
  bool import_preferences = false;
  bool import_favorites = false;

  static std::expected<ImportOptions, std::string> from_arg(const nlohmann::json& value);
};

}  // namespace orvane

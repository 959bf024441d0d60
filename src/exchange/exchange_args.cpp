/*
 * Turns the JSON arguments of the export, backup and import commands into typed structs. Each
 * from_arg reads its fields in a fixed order through the small helpers and returns the first error
 * it meets, so that order decides which of several problems is reported. The helpers set the
 * policy for absent fields: flags and ID lists have defaults, while secrets and decision IDs are
 * required. Only shape and type are checked here; whether the two backup passwords match or an ID
 * exists is not looked at.
 */
#include "exchange/exchange_args.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/command_args.hpp"

namespace orvane {

namespace {

using json = nlohmann::json;

// The result has two layers: testing the expected tells whether decoding worked, and only
// dereferencing it gives the flag. Callers must do both, since a successfully read false still
// tests as true.
std::expected<bool, std::string> flag(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  auto value = ArgDecoder<bool>::decode(*it);
  if (!value) return std::unexpected(fmt::format("{}: {}", key, value.error()));
  return *value;
}

// Absent and null both become an empty list, so a caller that needs to tell "not given" from
// "none" has to look at the field first.
std::expected<std::vector<Uuid>, std::string> id_list(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::vector<Uuid>{};
  auto value = ArgDecoder<std::vector<Uuid>>::decode(*it);
  if (!value) return std::unexpected(fmt::format("{}: {}", key, value.error()));
  return std::move(*value);
}

// Unlike the optional fields, null is not treated as absent here: it is reported as a type
// mismatch. An empty string is accepted.
std::expected<SecretString, std::string> secret_text(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("{}: {}", key, json_type_mismatch(*it, "a string")));
  return SecretString(it->get_ref<const std::string&>());
}

}  // namespace

std::expected<ExportArgs, std::string> ExportArgs::from_arg(const json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct ExportArgs"));
  ExportArgs args;
  // Tested before id_list because the difference matters: a missing or null field leaves
  // profile_ids unset, which means every profile, while an empty array sets it to an empty list.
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
  // The selection fields sit in the same flat object as the passwords, so the whole value is
  // passed on. A value that is not an object is rejected there, before the lookups below.
  auto selection = ExportArgs::from_arg(value);
  if (!selection) return std::unexpected(selection.error());
  BackupArgs args;
  args.selection = std::move(*selection);
  // When the field is absent the list is empty, so no profile is named for credentials.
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
  // Reads a required ID. Null counts as missing, and a malformed ID gets the field name in front
  // of the decoder's message.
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
  // Read before the action is known, so a wrongly typed flag is an error even for a row that is
  // skipped.
  auto allow = flag(value, "allowOwnKeys");
  if (!allow) return std::unexpected(allow.error());
  d.allow_own_keys = *allow;
  auto action = value.find("action");
  if (action == value.end()) return std::unexpected("missing field `action`");
  if (!action->is_string()) return std::unexpected(json_type_mismatch(*action, "enum ImportAction"));
  const auto& text = action->get_ref<const std::string&>();
  // The names are compared exactly, so "Import" with a capital is an unknown variant. Fields that
  // belong to another action are not read: a targetId sent with "skip" is ignored, even a
  // malformed one.
  if (text == "import") {
    d.action = ImportAction::Import;
  } else if (text == "skip") {
    d.action = ImportAction::Skip;
  } else if (text == "rename") {
    d.action = ImportAction::Rename;
    // Only presence and type are checked; an empty new name passes this point.
    auto name = value.find("newName");
    if (name == value.end() || name->is_null()) return std::unexpected("missing field `newName`");
    if (!name->is_string()) return std::unexpected(json_type_mismatch(*name, "a string"));
    d.new_name = name->get<std::string>();
  } else if (text == "replace" || text == "merge") {
    // Both actions work on an existing profile, so they share the required targetId and differ
    // only in the stored action.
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

// Both flags may be left out, so an empty object is valid and leaves both options off.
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

}  // namespace orvane

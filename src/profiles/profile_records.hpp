// The connection list's stored profiles and groups: listing, creation and
// update with their keys, deletion, duplication, order, the default profile,
// the reveal of stored keys, the AWS CLI discovery, and the argument readers
// of the profile commands.
//
// Keys live only in the credential store; the database holds a hint. The two
// stores share no transaction, so every command that changes both keeps
// enough to put the keys back: an update or deletion whose row write fails
// restores the keys that were stored before, and a key write that fails
// partway through writes the previous keys back (a split write can otherwise
// leave the old value unreadable). Reordering and group removal rewrite
// several rows in one transaction: they succeed or change nothing.
//
// A profile's cached clients are not touched here: after a successful update
// or deletion the caller evicts them.
//
// Thread-safety: every function may run on its own task. Update and deletion
// hold the database lock across their (blocking) credential store calls; no
// lock is held across a network request or a dialog.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/secret_material.hpp"
#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "profiles/profile_creation.hpp"
#include "profiles/validation.hpp"
#include "sdk/aws_config.hpp"

namespace orvane {

class CredentialStore;
class SystemCredentialStore;
class Database;
class Dialogs;

// Keys as the profile form sends them: `accessKeyId` and `secretAccessKey`
// required strings, `sessionToken` an optional string. Reader errors name
// members and types, never a value.
struct SecretArg {
  SecretMaterial value;
  static std::expected<SecretArg, std::string> from_arg(const nlohmann::json& value);
};

// What update_profile does with the stored keys: "keep", "clear", or
// "replace" with the member `credentials`.
struct CredentialUpdate {
  enum class Action { Keep, Replace, Clear };
  Action action = Action::Keep;
  std::optional<SecretMaterial> credentials;  // Replace only
  static std::expected<CredentialUpdate, std::string> from_arg(const nlohmann::json& value);
};

// The connection test's argument: every member optional.
struct TestConnectionArgs {
  std::optional<Uuid> profile_id;
  std::optional<ProfileInput> input;
  std::optional<SecretMaterial> credentials;
  std::optional<std::string> bucket;
  static std::expected<TestConnectionArgs, std::string> from_arg(const nlohmann::json& value);
};

// save_group's argument: `id` optional, `name` required, `collapsed` false
// when absent (null refused).
struct GroupInput {
  std::optional<Uuid> id;
  std::string name;
  bool collapsed = false;
  static std::expected<GroupInput, std::string> from_arg(const nlohmann::json& value);
};

// {"profiles":[profile + "isDefault"], "groups", "activeIds", "credentialStore"};
// `active_ids` are the profiles with cached clients.
[[nodiscard]] Result<nlohmann::ordered_json> list_profiles(Database& db, const CredentialStore& store,
                                                           const std::vector<Uuid>& active_ids);

// The new profile's JSON form. Errors: those of create_profile_record.
[[nodiscard]] Result<nlohmann::ordered_json> create_profile(Database& db, CredentialStore& store, ProfileInput input,
                                                            std::optional<SecretMaterial> credentials);
// The updated profile's JSON form.
// After a failure the row is unchanged and the stored keys are those from
// before the call. Errors: InvalidInput, NotFound, CredentialStore, Database.
[[nodiscard]] Result<nlohmann::ordered_json> update_profile(Database& db, CredentialStore& store, const Uuid& id,
                                                            ProfileInput input,
                                                            CredentialUpdate credentials);

// Removes the keys (with the entry an earlier version kept for the
// profile), the row (favorites and recents go with it) and the settings that
// point at the profile; a row delete that fails puts the keys back.
// Errors: NotFound, CredentialStore, Database.
[[nodiscard]] Result<void> delete_profile(Database& db, CredentialStore& store, const Uuid& id);
// A copy named "<name> copy" (cut to 120 characters) with the source's keys,
// placed right after the source. Errors: NotFound, CredentialStore,
// InvalidInput, Database.
[[nodiscard]] Result<nlohmann::ordered_json> duplicate_profile(Database& db, CredentialStore& store,
                                                               const Uuid& id);
// Renumbers all profiles 0, 1, ... in the order `ids` asks (see
// order_profiles_by_ids), in one transaction. Errors: Database.
[[nodiscard]] Result<void> reorder_profiles(Database& db, const std::vector<Uuid>& ids);
// Sets or (no id) clears the default profile. Errors: NotFound, Database.
[[nodiscard]] Result<void> set_default_profile(Database& db, const std::optional<Uuid>& id);

// Binds the keys stored before entries belonged to a data folder: for each
// profile of this folder that uses stored keys, shows a key hint and has no
// entry of this folder, an unbound entry whose access key id matches the
// hint is copied into this folder, bound to the profile's endpoint. Runs
// once per data folder: a failure leaves it to the next start. Unbound
// entries are left in place (another data folder may adopt them).
// Errors: CredentialStore, Database.
[[nodiscard]] Result<void> adopt_unbound_keys(Database& db, SystemCredentialStore& store);
// Runs adopt_unbound_keys on a task of its own and answers the store that
// everything else uses meanwhile: its operations wait until the adoption
// has ended. Start-up and the page do not: a keyring loaded locked shows its
// unlock prompt for the adoption while the page is up. A failed adoption is
// logged and tried again at the next start.
std::shared_ptr<CredentialStore> adopt_unbound_keys_in_background(std::shared_ptr<Database> db,
                                                                 std::shared_ptr<SystemCredentialStore> store);

// Asks through a native warning dialog, then returns the stored keys'
// JSON form, or null when none are stored. Errors: NotFound (before any
// dialog), Cancelled "The operation was cancelled." (declined; the store is
// not read), CredentialStore.
[[nodiscard]] Result<nlohmann::ordered_json> reveal_credentials(Database& db, CredentialStore& store, Dialogs& dialogs,
                                                                const Uuid& id);

// The AWS CLI profiles of the shared files, read on the blocking pool.
[[nodiscard]] Result<nlohmann::ordered_json> discover_aws_cli_profiles(
    const sdk::Environment& env = sdk::Environment::process());

// Creates or renames/collapses a group; an unknown id creates a new group.
// Errors: InvalidInput "Enter a group name (up to 120 characters).", Database.
[[nodiscard]] Result<nlohmann::ordered_json> save_group(Database& db, GroupInput group);
// Takes the group off its profiles and deletes it, in one transaction; an
// unknown id is success. Errors: Database.
[[nodiscard]] Result<void> delete_group(Database& db, const Uuid& id);

}  // namespace orvane

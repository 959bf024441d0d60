// Creation of connection profiles: from the profile form with optional keys
// (create_profile_record), and from chosen AWS CLI profiles
// (import_aws_cli_profiles).
//
// A new profile gets a random id, creation and update times taken once, and
// the sort position after every stored profile. Keys are written to the
// credential store before the row; when the row cannot be written they are
// deleted again, so no keys are left without a profile.
//
// Thread-safety: any thread; the database lock is held from reading the
// stored profiles through the insert, so concurrent creations get distinct
// sort positions. Blocks on the store, the database and the AWS CLI files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/credential_store.hpp"
#include "lib/result.hpp"
#include "profiles/cli_discovery.hpp"
#include "profiles/validation.hpp"
#include "storage/database.hpp"

namespace orvane {

// One chosen AWS CLI profile: its exact name and the name the new
// connection profile is to get (blank or absent: "AWS · <name>").
struct CliImportItem {
  std::string name;
  std::optional<std::string> display_name;

  // The command-argument reader: `name` a required string, `displayName` a
  // string or null, other keys ignored.
  static std::expected<CliImportItem, std::string> from_arg(const nlohmann::json& value);
};

// The keys with the access key id, secret and session token trimmed; a
// session token that is blank after trimming becomes absent.
SecretMaterial trim_secret_material(const SecretMaterial& secret);

// Normalizes and checks the input, checks the keys against the auth kind,
// stores the keys (only for kinds that read stored keys; other keys are
// dropped) and inserts the row. Errors: the validation errors
// (InvalidInput), the store's CredentialStore error (no row written), the
// database errors (the saved keys are deleted again).
[[nodiscard]] Result<Profile> create_profile_record(Database& db, CredentialStore& store, ProfileInput input,
                                                    std::optional<SecretMaterial> secret);

// The step of reordering: reads every stored profile in list order, orders
// them by `ids` (order_profiles_by_ids) and gives the profile at position i the
// sort order i, rewriting only the rows whose sort order changed (their
// updatedAt kept). The caller holds the lock and runs it in a transaction: the
// first database or JSON error is returned, and rows rewritten before it stay
// rewritten until that transaction is rolled back.
[[nodiscard]] Result<void> apply_profile_order(Database::Guard& guard, const std::vector<Uuid>& ids);

// The form an AWS CLI profile is imported with: auth "sso" for kind sso,
// else "aws-cli-profile"; an http(s) endpoint taken with path style (and
// plain HTTP allowed for http://); no region.
ProfileInput cli_import_input(const CliImportItem& item, const CliProfileInfo& discovered);

// Creates one profile per item from `discovery`, in order; the first
// failure ends the import (profiles created before it stay). Errors:
// NotFound "AWS CLI profile \"<name>\" was not found.", those of
// create_profile_record.
[[nodiscard]] Result<std::vector<Profile>> import_cli_profiles(Database& db, CredentialStore& store,
                                                               const std::vector<CliImportItem>& items,
                                                               const CliDiscovery& discovery);

// The whole import: a fresh discovery on the blocking pool (also for no
// items), then import_cli_profiles. A discovery task that fails itself gives
// Internal with the failure's text.
[[nodiscard]] Result<std::vector<Profile>> import_aws_cli_profiles(
    Database& db, CredentialStore& store, const std::vector<CliImportItem>& items,
    const sdk::Environment& env = sdk::Environment::process());

}  // namespace orvane

// The connection test of the profile editor: loads the credentials, asks STS
// who they belong to, lists the buckets and opens one bucket, reporting each
// step.
//
// Thread-safety: runs on the calling task; no lock is held across a request.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "aws/credential_resolution.hpp"
#include "credentials/secret_material.hpp"
#include "lib/result.hpp"
#include "profiles/profile.hpp"
#include "profiles/profile_records.hpp"

namespace orvane {

class CredentialStore;
class Database;

// The connection test (see run_connection_test). Errors: InvalidInput
// "Nothing to test." and the validation errors, NotFound, and a client for
// the bucket's region that cannot be built.
[[nodiscard]] Result<nlohmann::ordered_json> test_connection(Database& db, CredentialStore& store,
                                                             TestConnectionArgs args,
                                                             const CredentialContext& context = {});
// Runs the steps credentials, identity (STS; skipped for custom endpoints),
// list-buckets and bucket against `profile`, with `typed_keys` in place of
// stored keys; each failure becomes a step, never an error of the call
// except a bucket-region client that cannot be built. A request that gets no
// answer in time is not tried again and ends the test: its step fails with
// the time-out and the summary names the step ("List buckets timed out. The
// test stopped there."); the steps after it do not run.
[[nodiscard]] Result<nlohmann::ordered_json> run_connection_test(const Profile& profile,
                                                                 const std::optional<std::string>& bucket,
                                                                 const SecretMaterial* typed_keys,
                                                                 CredentialStore& store,
                                                                 const CredentialContext& context = {});

}  // namespace orvane

/*
 * Checks whether a connection profile works by making real requests and reports each stage as a
 * step in a JSON result. test_connection settles which profile, keys and credential store apply,
 * from a saved row, an unsaved edit or a new input, then hands them to run_connection_test. That
 * function loads credentials, asks STS for the identity, lists buckets and opens one bucket,
 * collecting steps and findings in a TestRun. A denied step does not end the run, because a later
 * one may still prove the connection usable; a time-out ends it at once. Clients are built
 * directly, without the client cache, and nothing is saved.
 */
#include "aws/connection_test.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "aws/client_cache.hpp"
#include "aws/errors.hpp"
#include "credentials/credential_store.hpp"
#include "lib/redact.hpp"
#include "sdk/credentials_chain.hpp"
#include "sdk/sts_client.hpp"
#include "storage/database.hpp"
#include "storage/repository.hpp"

namespace orvane {

namespace {

using ojson = nlohmann::ordered_json;

bool is_temporary(const AuthConfig& auth) { return std::holds_alternative<auth::Temporary>(auth); }

// The store an unsaved edit is tested against when saving it would keep no
// stored keys: it holds nothing, so the test reports that no keys are stored
// instead of signing with keys the editor does not show.
class NothingStored final : public CredentialStore {
 public:
  // Succeeds with an empty optional instead of failing, so the caller sees a profile without saved
  // keys and not a broken store.
  Result<std::optional<StoredSecret>> load_profile_secret(const Uuid&) override {
    return std::optional<StoredSecret>();
  }
  Result<void> save_profile_secret(const Uuid&, const StoredSecret&) override { return read_only(); }
  Result<void> delete_profile_secret(const Uuid&) override { return read_only(); }
  std::string_view credential_store_name() const override { return {}; }

 private:
  static Result<void> read_only() {
    return fail(AppError::make(ErrorCode::Internal, "the connection test never changes stored keys"));
  }
};

}  // namespace

// --- Connection test ---------------------------------------------------------------

namespace {

// Collects what the test learns as it goes. Every way out that yields a report goes through
// result(), so a run that stops early still carries the steps and findings gathered up to then.
struct TestRun {
  ojson steps = ojson::array();
  std::string region;
  std::optional<std::string> identity_arn;
  std::optional<std::size_t> bucket_count;
  std::optional<std::string> bucket_region;

  void step(std::string_view id, std::string label, std::string_view status, std::string message) {
    ojson s;
    s["id"] = id;
    s["label"] = std::move(label);
    s["status"] = status;
    s["message"] = std::move(message);
    steps.push_back(std::move(s));
  }

  // Findings that were never made are written as null, which keeps every key present whatever step
  // the test reached. Steps are copied, so the run itself is left unchanged.
  ojson result(bool ok, std::string summary) const {
    ojson out;
    out["ok"] = ok;
    out["summary"] = std::move(summary);
    out["region"] = region;
    out["identityArn"] = identity_arn ? ojson(*identity_arn) : ojson(nullptr);
    out["bucketCount"] = bucket_count ? ojson(*bucket_count) : ojson(nullptr);
    out["bucketRegion"] = bucket_region ? ojson(*bucket_region) : ojson(nullptr);
    out["steps"] = steps;
    return out;
  }
};

// True when the credentials come from a CLI profile or SSO, directly or as the source of an
// assumed role. It decides only whether the `aws sso login` hint is added to a credentials
// failure.
bool mentions_cli_profile(const AuthConfig& auth) {
  if (std::holds_alternative<auth::AwsCliProfile>(auth) || std::holds_alternative<auth::Sso>(auth)) return true;
  if (const auto* role = std::get_if<auth::AssumeRole>(&auth)) {
    return std::holds_alternative<role_source::AwsCliProfile>(role->source);
  }
  return false;
}

// The summary says what failed; the step adds the cause and what to do
// about it (the error's detail, such as how to unlock a locked keyring)
// instead of saying the same again.
ojson stopped_early(TestRun& run, const AppError& error) {
  // Serves both a configuration that cannot be resolved and a client that cannot be built, so an
  // endpoint or region the client refuses also appears under the credentials step.
  run.step("credentials", "Load credentials", "failed", error.detail ? redact_secrets(*error.detail) : error.message);
  return run.result(false, error.message);
}

// A request that got no answer in time. The test stops at the first one:
// a silent server would otherwise hold it for every attempt of every step.
bool timed_out(const sdk::S3Error& error) {
  // A time-out can show up as the error's own kind or as a connector time-out, and both must
  // count, or the test would go on to the next step against a silent server.
  return error.kind == sdk::S3ErrorKind::Timeout || error.is_connector_timeout();
}

// The result of a test stopped by a time-out in the step just added.
ojson stopped_by_timeout(TestRun& run) {
  // Reads the label back from the last step, so the failed step must be added before this is
  // called; with no steps there would be nothing to read.
  std::string label = run.steps.back()["label"].get<std::string>();
  return run.result(false, fmt::format("{} timed out. The test stopped there.", label));
}

}  // namespace

Result<ojson> run_connection_test(const Profile& profile, const std::optional<std::string>& bucket_arg,
                                  const SecretMaterial* typed_keys, CredentialStore& store,
                                  const CredentialContext& context) {
  rt::CancellationToken cancel;
  TestRun run;
  std::optional<std::string> bucket;
  // A blank name counts as none given and falls back to the profile's default bucket; "  logs " is
  // tested as "logs".
  if (bucket_arg && !trim_unicode(*bucket_arg).empty()) {
    bucket = std::string(trim_unicode(*bucket_arg));
  } else if (profile.default_bucket) {
    bucket = profile.default_bucket;
  }

  // Set before anything can fail, so an early stop still reports the profile's own region, or an
  // empty string when it names none. The resolved region replaces it below.
  run.region = profile.region.value_or("");
  // Every request of the test, the credential providers' own (AssumeRole,
  // SSO) included, stops at its first time-out.
  CredentialContext no_retry = context;
  no_retry.retry_timeouts = false;
  auto config = resolve_profile_config(store, profile, typed_keys, no_retry);
  if (!config) return stopped_early(run, config.error());
  run.region = config->region.value_or(std::string(kFallbackRegion));
  auto client = build_s3_client(*config, profile, run.region);
  if (!client) return stopped_early(run, client.error());

  // Credentials.
  if (!config->credentials) {
    run.step("credentials", "Load credentials", "failed", "No credentials provider is configured.");
    return run.result(false, "Credentials could not be loaded.");
  }
  // Credentials are loaded on their own before any request, so a provider's failure is reported
  // here and not as a failed STS or S3 call.
  auto loaded = config->credentials->credentials(cancel);
  if (!loaded && loaded.error().kind == sdk::CredentialsErrorKind::ProviderTimedOut) {
    run.step("credentials", "Load credentials", "failed", aws::app_error_from_credentials(loaded.error()).message);
    return stopped_by_timeout(run);
  }
  if (!loaded) {
    // The causes are joined first and the whole text redacted afterwards, so the redaction covers
    // the causes as well as the main message.
    std::string message = redact_secrets(aws::error_chain_detail(loaded.error().message, loaded.error().causes));
    if (mentions_cli_profile(profile.auth)) {
      message += " If this is an SSO profile, run `aws sso login --profile <name>` first.";
    }
    run.step("credentials", "Load credentials", "failed", std::move(message));
    return run.result(false, "Credentials could not be loaded.");
  }
  std::string loaded_message = "Credentials loaded.";
  if (loaded->expiration) {
    // fmt 9 formats a time point in the local zone: take the UTC calendar.
    auto seconds = std::chrono::floor<std::chrono::seconds>(*loaded->expiration);
    // Shown to the minute and cut, not rounded: an expiry at 14:59:59 reads 14:59.
    loaded_message += fmt::format(" Valid until {:%Y-%m-%d %H:%M} UTC.",
                                  fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)));
  }
  run.step("credentials", "Load credentials", "ok", std::move(loaded_message));

  // Identity.
  bool credentials_rejected = false;
  // With a custom endpoint credentials_rejected stays false, so refused keys show only through the
  // list and bucket steps.
  if (profile.endpoint) {
    run.step("identity", "Verify identity (STS)", "skipped", "Skipped for custom endpoints.");
  } else {
    sdk::StsClient sts(sdk::sts_client_config(*config));
    auto identity = sts.get_caller_identity(cancel);
    if (identity) {
      if (!identity->arn.empty()) run.identity_arn = identity->arn;
      run.step("identity", "Verify identity (STS)", "ok",
               fmt::format("Signed in as {}.", identity->arn.empty() ? "unknown" : identity->arn));
    } else {
      sdk::S3Error failure = sdk::to_s3_error(identity.error());
      AppError error = aws::app_error_from_sdk(failure);
      // Only remembered here: the remaining steps still run, and the summary at the end gives this
      // precedence over their outcome.
      credentials_rejected = is_credentials_failure(error.code);
      run.step("identity", "Verify identity (STS)", error.code == ErrorCode::AccessDenied ? "denied" : "failed",
               error.message);
      if (timed_out(failure)) return stopped_by_timeout(run);
    }
  }

  // Bucket list.
  bool list_ok = false;
  auto listed = client->list_buckets(sdk::ListBucketsRequest{}, cancel);
  if (listed) {
    // An empty list counts as success too: zero buckets reads "0 buckets visible." and the
    // connection works.
    list_ok = true;
    run.bucket_count = listed->buckets.size();
    std::size_t n = listed->buckets.size();
    run.step("list-buckets", "List buckets", "ok", fmt::format("{} bucket{} visible.", n, n == 1 ? "" : "s"));
  } else {
    AppError error = aws::app_error_from_sdk(listed.error());
    // A denial leaves list_ok false without ending the test, so the verdict then depends on the
    // bucket step.
    if (error.code == ErrorCode::AccessDenied) {
      run.step("list-buckets", "List buckets", "denied",
               "Not permitted. That's fine if this connection is limited to specific buckets.");
    } else {
      run.step("list-buckets", "List buckets", "failed", error.message);
      if (timed_out(listed.error())) return stopped_by_timeout(run);
    }
  }

  // One bucket.
  bool bucket_ok = false;
  if (!bucket) {
    run.step("bucket", "Open a bucket", "skipped", "No bucket specified.");
  } else if (auto valid = validate_bucket_name(*bucket); !valid) {
    // A name the rule refuses never goes into a request.
    run.step("bucket", fmt::format("Open bucket \"{}\"", *bucket), "failed", valid.error().message);
  } else {
    std::string label = fmt::format("Open bucket \"{}\"", *bucket);
    // Starts as the client for the configured region and is replaced only when the probe names a
    // different one.
    sdk::S3Client bucket_client = *client;
    if (!profile.endpoint && !profile.options.fixed_region) {
      auto probe = probe_bucket_region(*client, *bucket, cancel);
      if (probe.failure && timed_out(*probe.failure)) {
        run.step("bucket", label, "failed", aws::app_error_from_sdk(*probe.failure).message);
        return stopped_by_timeout(run);
      }
      // When the service names no region, bucketRegion stays null and the configured region's
      // client is used.
      if (probe.region) {
        run.bucket_region = probe.region;
        if (*probe.region != run.region) {
          // The one place where an error leaves the function as an error: the steps gathered so
          // far are not returned.
          bucket_client = TRY(build_s3_client(*config, profile, *probe.region));
        }
      }
    }
    sdk::ListObjectsV2Request request;
    request.bucket = *bucket;
    request.prefix = profile.default_prefix.value_or("");
    // One key is enough, since only the permission to list matters, not the contents.
    request.max_keys = 1;
    auto objects = bucket_client.list_objects_v2(request, cancel);
    if (objects) {
      bucket_ok = true;
      run.step("bucket", label, "ok", "Objects can be listed.");
    } else {
      AppError error = aws::app_error_from_sdk(objects.error());
      // Only a denied listing is followed by HeadBucket, which can show that the bucket is
      // reachable without the right to list it. If that is refused as well, the step keeps the
      // listing's message.
      if (error.code != ErrorCode::AccessDenied) {
        run.step("bucket", label, "failed", error.message);
        if (timed_out(objects.error())) return stopped_by_timeout(run);
      } else if (auto head = bucket_client.head_bucket(*bucket, cancel)) {
        bucket_ok = true;
        run.step("bucket", label, "ok", "The bucket is reachable, but listing objects is not permitted.");
      } else if (timed_out(head.error())) {
        run.step("bucket", label, "failed", aws::app_error_from_sdk(head.error()).message);
        return stopped_by_timeout(run);
      } else {
        run.step("bucket", label, "denied", error.message);
      }
    }
  }

  // The order sets the verdict: rejected credentials outrank everything, then a working list, then
  // a working bucket. A list that works with a bucket that fails therefore still gives ok = true,
  // while a denied list with a reachable bucket passes for that bucket only.
  if (credentials_rejected) return run.result(false, "The credentials were rejected.");
  if (list_ok) return run.result(true, "Connection works.");
  if (bucket_ok) return run.result(true, "Connection works for the specified bucket.");
  if (bucket) return run.result(false, "Could not access the bucket.");
  return run.result(false, "Could not list buckets. Enter a bucket you have access to and test again.");
}

Result<ojson> test_connection(Database& db, CredentialStore& store, TestConnectionArgs args,
                              const CredentialContext& context) {
  Profile profile;
  std::optional<SecretMaterial> keys;
  bool no_stored_keys = false;
  if (args.profile_id) {
    {
      // The lock covers only the row read and is released before any key lookup or request.
      auto guard = db.lock();
      profile = TRY(load_profile<ProfileJsonCodec>(guard, *args.profile_id));
    }
    if (args.input) {
      // The saved endpoint and hint must be taken before apply_profile_input, which changes the
      // profile in place.
      const std::optional<std::string> saved_endpoint = profile.endpoint;
      const bool saved_shows_keys = profile.credential_hint.has_value();
      auto normalized = TRY(normalize_profile_input(std::move(*args.input)));
      apply_profile_input(profile, normalized, now_utc());
      // An unsaved edit uses the stored keys exactly when saving it would
      // keep them: only keys the profile shows (its hint) are kept, and they
      // go with an endpoint edit when they belong to the saved endpoint.
      if (!args.credentials && uses_stored_keys(profile.auth)) {
        if (!saved_shows_keys) {
          no_stored_keys = true;
        } else if (endpoint_binding(saved_endpoint) != endpoint_binding(profile.endpoint)) {
          // Looked up by the saved endpoint, because the profile now carries the edited one, and
          // passed on like typed keys. When both endpoints have the same binding, keys stays empty
          // and the store is consulted as usual.
          auto stored = load_signing_keys(store, profile.id, saved_endpoint);
          if (stored && *stored) keys = std::move(**stored);
        }
      }
    }
  } else if (args.input) {
    auto normalized = TRY(normalize_profile_input(std::move(*args.input)));
    // A new profile gets a fresh id for this run only; it is not written to the database.
    profile.id = Uuid::new_v4();
    profile.created_at = profile.updated_at = now_utc();
    apply_profile_input(profile, normalized, profile.updated_at);
  } else {
    return fail(AppError::make(ErrorCode::InvalidInput, "Nothing to test."));
  }
  // Typed keys replace any stored ones picked above. They are checked after trimming and after the
  // edit is applied, since the rule depends on whether the edited profile uses temporary
  // credentials.
  if (args.credentials) {
    keys = trim_secret_material(*args.credentials);
    args.credentials.reset();
    TRY_VOID(validate_secret_material(*keys, is_temporary(profile.auth)));
  }
  // Declared here so that it outlives the call below, which takes the store by reference.
  NothingStored nothing_stored;
  return run_connection_test(profile, args.bucket, keys ? &*keys : nullptr,
                             no_stored_keys ? static_cast<CredentialStore&>(nothing_stored) : store, context);
}

}  // namespace orvane

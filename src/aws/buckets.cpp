/*
 * Asks a bucket three questions and turns each reply into a state that can be shown and written as
 * JSON. gather_bucket_info checks the name, then sends the requests in turn; a failed one goes
 * through app_error_from_sdk and probe_failure, so it fills its own field and the next request
 * still runs. Two of the failures really mean that nothing is configured, and these are picked out
 * by the error detail before the shared rule sees them.
 */
#include "aws/buckets.hpp"

#include "aws/bucket_checks.hpp"
#include "aws/errors.hpp"

namespace orvane::aws {

namespace {

// The failure rule shared by the three probes, after their own
// not-configured test.
BucketProbe probe_failure(const AppError& e) {
  // Only the error state carries a message; denied and unsupported say enough by themselves.
  switch (e.code) {
    case ErrorCode::AccessDenied: return BucketProbe::denied();
    case ErrorCode::Unsupported: return BucketProbe::unsupported();
    default: return BucketProbe::error(e.message);
  }
}

bool detail_contains(const AppError& e, std::string_view text) {
  return e.detail && e.detail->find(text) != std::string::npos;
}

std::string_view state_name(BucketProbe::State s) {
  switch (s) {
    case BucketProbe::State::Value: return "value";
    case BucketProbe::State::NotConfigured: return "not-configured";
    case BucketProbe::State::Denied: return "denied";
    case BucketProbe::State::Unsupported: return "unsupported";
    case BucketProbe::State::Error: return "error";
  }
  // Reached only by a value outside the enum, since the switch covers each named state.
  return "error";
}

}  // namespace

// A rule with algorithm "aws:kms" and key "k1" gives "aws:kms (k1)"; one with "AES256" and no key
// gives "AES256".
std::vector<std::string> encryption_algorithms(const std::vector<sdk::EncryptionRule>& rules) {
  std::vector<std::string> out;
  for (const sdk::EncryptionRule& rule : rules) {
    // A rule without ApplyServerSideEncryptionByDefault has no algorithm.
    if (!rule.sse_algorithm) continue;
    std::string text = *rule.sse_algorithm;
    if (rule.kms_master_key_id) text += " (" + *rule.kms_master_key_id + ")";
    out.push_back(std::move(text));
  }
  return out;
}

Result<BucketInfo> gather_bucket_info(const sdk::S3Client& client, std::string_view bucket,
                                      const rt::CancellationToken& cancel) {
  TRY_VOID(check_bucket_argument(bucket));
  BucketInfo info;
  info.name = bucket;
  info.region = client.region();
  const std::string name(bucket);

  if (auto v = client.get_bucket_versioning(name, cancel)) {
    const auto& status = v->status;
    // Any status other than the two names, a missing one included, is reported as "Never enabled".
    info.versioning = BucketProbe::answer(status == "Enabled" ? "Enabled" : status == "Suspended" ? "Suspended"
                                                                                                : "Never enabled");
  } else {
    info.versioning = probe_failure(app_error_from_sdk(v.error()));
  }

  if (auto enc = client.get_bucket_encryption(name, cancel)) {
    std::vector<std::string> texts = encryption_algorithms(enc->rules);
    // A reply can succeed and still name no algorithm, as rules without one are skipped.
    if (texts.empty()) {
      info.encryption = BucketProbe::not_configured();
    } else {
      std::string joined;
      // The separator goes in front of each text but the first, so two rules give "AES256, aws:kms
      // (k1)".
      for (const std::string& t : texts) joined += (joined.empty() ? "" : ", ") + t;
      info.encryption = BucketProbe::answer(std::move(joined));
    }
  } else {
    // A bucket without default encryption is reported by the server as a failure. Its code must be
    // looked for first, because probe_failure would show this ordinary case as an error.
    AppError e = app_error_from_sdk(enc.error());
    info.encryption = detail_contains(e, "ServerSideEncryptionConfigurationNotFoundError")
                          ? BucketProbe::not_configured()
                          : probe_failure(e);
  }

  if (auto lock = client.get_object_lock_configuration(name, cancel)) {
    info.object_lock = lock->object_lock_enabled ? BucketProbe::answer(*lock->object_lock_enabled)
                                                 : BucketProbe::not_configured();
  } else {
    AppError e = app_error_from_sdk(lock.error());
    info.object_lock =
        detail_contains(e, "ObjectLockConfigurationNotFound") ? BucketProbe::not_configured() : probe_failure(e);
  }
  return info;
}

void serialize_bucket_probe(std::string_view key, const BucketProbe& probe, nlohmann::ordered_json& out) {
  nlohmann::ordered_json p = nlohmann::ordered_json::object();
  p["status"] = state_name(probe.state);
  // The other states leave the member out instead of writing an empty text.
  if (probe.state == BucketProbe::State::Value || probe.state == BucketProbe::State::Error) p["value"] = probe.value;
  out[std::string(key)] = std::move(p);
}

nlohmann::ordered_json bucket_info_to_json(const BucketInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = info.name;
  out["region"] = info.region;
  serialize_bucket_probe("versioning", info.versioning, out);
  serialize_bucket_probe("encryption", info.encryption, out);
  serialize_bucket_probe("objectLock", info.object_lock, out);
  return out;
}

}  // namespace orvane::aws

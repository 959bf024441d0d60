// Bucket information probes (versioning, default encryption, object lock)
// and the order of the bucket list.
//
// Each probe's answer or failure becomes one BucketProbe, so a question the
// credentials may not ask, or a store does not implement, never spoils the
// others; the call fails only on an unusable bucket name.
//
// Thread-safety: plain values and functions; the probes block the calling
// thread and may share the S3Client with other threads.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "runtime/cancellation.hpp"
#include "sdk/s3_client.hpp"

namespace orvane::aws {

struct BucketProbe {
  enum class State { Value, NotConfigured, Denied, Unsupported, Error };
  State state = State::NotConfigured;
  std::string value;  // the answer (Value) or the failure's message (Error)

  static BucketProbe answer(std::string text) { return {State::Value, std::move(text)}; }
  static BucketProbe not_configured() { return {State::NotConfigured, {}}; }
  static BucketProbe denied() { return {State::Denied, {}}; }
  static BucketProbe unsupported() { return {State::Unsupported, {}}; }
  static BucketProbe error(std::string message) { return {State::Error, std::move(message)}; }

  friend bool operator==(const BucketProbe&, const BucketProbe&) = default;
};

struct BucketInfo {
  std::string name;
  std::string region;
  BucketProbe versioning;
  BucketProbe encryption;
  BucketProbe object_lock;
};

// Sends GetBucketVersioning, then GetBucketEncryption, then
// GetObjectLockConfiguration (each only with the bucket), strictly one after
// another, always all three. The region is the client's.
// Errors: an empty name ("Choose a bucket first.") or one the bucket-name rule
// refuses, before any request.
Result<BucketInfo> gather_bucket_info(const sdk::S3Client& client, std::string_view bucket,
                                      const rt::CancellationToken& cancel = rt::CancellationToken());

// One text per rule with a default-encryption setting, in rule order: the
// algorithm, and " (key id)" when the rule names a KMS key.
std::vector<std::string> encryption_algorithms(const std::vector<sdk::EncryptionRule>& rules);

// Writes `probe` as member `key` of `out`: {"status", "value"?}; "value" only
// for the value and error states.
void serialize_bucket_probe(std::string_view key, const BucketProbe& probe, nlohmann::ordered_json& out);
// {"name","region","versioning","encryption","objectLock"}.
nlohmann::ordered_json bucket_info_to_json(const BucketInfo& info);

// Ascending by name as byte strings (a prefix sorts first; no case folding),
// stable. Works on any element with a `name` text member.
template <class Bucket>
void sort_buckets_by_name(std::vector<Bucket>& buckets) {
  std::stable_sort(buckets.begin(), buckets.end(), [](const Bucket& a, const Bucket& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
}

}  // namespace orvane::aws

// The object records the program passes around (ObjectEntry of a listing,
// ObjectDetails of a HeadObject) with their JSON forms, the existence probes,
// and object deletion (one key, or up to 1000 keys per batch).
//
// Every S3 failure is reported through app_error_from_sdk (errors.hpp).
//
// Thread-safety: the records are plain values; every function may run
// concurrently on a shared S3Client. The network calls block the calling
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "runtime/cancellation.hpp"
#include "sdk/s3_client.hpp"
#include "storage/time_text.hpp"

namespace orvane::aws {

// One listed object.
struct ObjectEntry {
  std::string key;                           // "" when the listing omits it
  std::uint64_t size = 0;
  std::optional<Timestamp> last_modified;     // none when absent or unreadable
  std::optional<std::string> etag;            // as received, quotes included
  std::optional<std::string> storage_class;   // S3 text; none when absent
};

// The checksums S3 reports for an object, as the S3 layer reads them.
using ObjectChecksums = sdk::Checksums;

// Everything one HeadObject yields. Enumerated values stay S3 text.
struct ObjectDetails {
  std::string bucket;
  std::string key;
  std::string region;  // the region of the client the request went through
  std::uint64_t size = 0;
  std::optional<Timestamp> last_modified;
  std::optional<std::string> etag;
  bool etag_is_multipart = false;
  std::optional<std::string> version_id;
  std::optional<std::string> content_type;
  std::optional<std::string> cache_control;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_language;
  std::optional<std::string> expires;          // the header text, not parsed
  std::string storage_class = "STANDARD";
  std::optional<std::string> server_side_encryption;
  std::optional<std::string> sse_kms_key_id;
  std::optional<bool> bucket_key_enabled;
  std::optional<std::string> sse_customer_algorithm;
  std::map<std::string, std::string> metadata;  // x-amz-meta- names without the prefix
  ObjectChecksums checksums;
  std::optional<std::string> restore;
  std::optional<std::string> archive_status;
  std::optional<std::string> object_lock_mode;
  std::optional<Timestamp> object_lock_retain_until;
  std::optional<std::string> object_lock_legal_hold;
  std::optional<std::string> website_redirect_location;
  std::optional<bool> delete_marker;
};

// Maps one element of a ListObjectsV2 response. Never fails.
ObjectEntry to_object_entry(const sdk::ObjectSummary& summary);
// {"key","size","lastModified","etag","storageClass"}, nulls for absent values.
nlohmann::ordered_json object_entry_to_json(const ObjectEntry& entry);

// Builds the details of a HeadObject answer (pure; used by
// fetch_object_details).
ObjectDetails object_details_from(std::string_view bucket, std::string_view key, std::string_view region,
                                  const sdk::ObjectMetadata& head);

// HeadObject of `key`: the bucket is checked (empty: "Choose a bucket
// first."; then the bucket-name rule) and the key (validate_object_key)
// before any request. A missing object is `no_such_key` "The object does not
// exist." (no detail, not retryable), also when the 404 carries no code.
Result<ObjectDetails> fetch_object_details(const sdk::S3Client& client, std::string_view bucket, std::string_view key,
                                           const rt::CancellationToken& cancel = rt::CancellationToken());

// The JSON form of ObjectDetails: every member present, null for absent
// values, in the record's order.
nlohmann::ordered_json object_details_to_json(const ObjectDetails& details);
std::string serialize_object_details(const ObjectDetails& details);

// Whether any object's key starts with `prefix` (used as given: "photos" also
// finds "photos-2024.jpg"). Arguments are not checked; callers did.
Result<bool> prefix_has_objects(const sdk::S3Client& client, std::string_view bucket, std::string_view prefix,
                                const rt::CancellationToken& cancel = rt::CancellationToken());

// Whether `key` exists: false for `not_found` and `no_such_key`; every other
// failure (access denied, no such bucket, network, ...) is returned.
Result<bool> object_exists(const sdk::S3Client& client, std::string_view bucket, std::string_view key,
                           const rt::CancellationToken& cancel = rt::CancellationToken());

// One key the service did not delete.
struct DeleteFailure {
  std::string key;                     // "" when the service's entry carried none
  std::optional<std::string> code;     // S3 code, or the ErrorCode's UpperCamelCase name
  std::optional<std::string> message;
};

// Most keys one DeleteObjects request carries.
inline constexpr std::size_t DELETE_BATCH_LIMIT = 1000;

// Deletes up to 1000 keys with one quiet DeleteObjects request and returns the
// keys it did not delete, in response order. When the provider cannot serve
// the batch form (the request fails as `invalid_input` or `unsupported`), the
// keys are deleted one by one in order instead, and each failure is listed.
// An empty key is never sent (S3 would read it as the bucket itself): it is
// listed as a failure "InvalidInput". Other failures of the batch request are
// returned as they are; nothing is retried here.
// Errors: more than 1000 keys: `internal` "delete_batch accepts at most 1000
// keys" before any request.
Result<std::vector<DeleteFailure>> delete_batch(const sdk::S3Client& client, std::string_view bucket,
                                                const std::vector<std::string>& keys,
                                                const rt::CancellationToken& cancel = rt::CancellationToken());

// DeleteObject of one key. A missing key is not success: a provider that
// answers NoSuchKey yields `no_such_key`. An empty key is refused with
// `invalid_input` "The object key must not be empty." before any request.
Result<void> delete_object(const sdk::S3Client& client, std::string_view bucket, std::string_view key,
                           const rt::CancellationToken& cancel = rt::CancellationToken());

// Folds one batch's failures into a delete job's running outcome: the first
// failure text is set once ("code: message", either alone, or "unknown
// error"), and every failed key is appended.
void summarize_delete_failures(std::optional<std::string>& first_failure, std::vector<std::string>& failed_keys,
                               std::vector<DeleteFailure> failures);

}  // namespace orvane::aws

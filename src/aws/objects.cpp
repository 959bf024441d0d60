/*
 * Turns S3 answers into object records and the records into JSON, probes for existence and deletes
 * objects. fetch_object_details checks its arguments, sends a HeadObject and passes the answer to
 * object_details_from, whose record object_details_to_json can then write out. delete_batch sends
 * many keys in one request and turns to delete_object for each key when the batch form is refused.
 * Both ways yield DeleteFailure entries, which summarize_delete_failures folds into totals owned
 * by the caller. The functions share no state beyond the client passed in.
 */
#include "aws/objects.hpp"

#include <chrono>

#include "aws/bucket_checks.hpp"
#include "aws/errors.hpp"
#include "aws/keys.hpp"
#include "lib/json_values.hpp"
#include "storage/time_text.hpp"

namespace orvane::aws {

namespace {

using Json = nlohmann::ordered_json;

// Null keeps a flag the service did not report apart from one it reported as false.
Json bool_or_null(const std::optional<bool>& v) { return v ? Json(*v) : Json(nullptr); }

// A 404 without a code is classified as NotFound, one with the service's own code as NoSuchKey;
// object_exists has to read both as absence.
bool is_missing(const AppError& e) { return e.code == ErrorCode::NotFound || e.code == ErrorCode::NoSuchKey; }

}  // namespace

ObjectEntry to_object_entry(const sdk::ObjectSummary& summary) {
  ObjectEntry e;
  e.key = summary.key;
  // A listing entry without a size becomes 0 and then looks the same as an empty object.
  e.size = summary.size.value_or(0);
  e.last_modified = parse_optional_rfc3339(summary.last_modified);
  e.etag = summary.etag;
  e.storage_class = summary.storage_class;
  return e;
}

Json object_entry_to_json(const ObjectEntry& entry) {
  Json out = Json::object();
  out["key"] = entry.key;
  out["size"] = entry.size;
  out["lastModified"] = time_or_null(entry.last_modified);
  out["etag"] = text_or_null(entry.etag);
  out["storageClass"] = text_or_null(entry.storage_class);
  return out;
}

ObjectDetails object_details_from(std::string_view bucket, std::string_view key, std::string_view region,
                                  const sdk::ObjectMetadata& head) {
  ObjectDetails d;
  d.bucket = bucket;
  d.key = key;
  d.region = region;
  d.size = head.content_length.value_or(0);
  if (head.last_modified) {
    // HeadObject carries the date as an HTTP header date, not as the RFC 3339 text of listings, so
    // it needs its own parser. Text that does not parse leaves last_modified empty and does not
    // fail the whole answer.
    auto t = sdk::parse_http_date(*head.last_modified);
    if (t) d.last_modified = std::chrono::time_point_cast<Timestamp::duration>(*t);
  }
  d.etag = head.etag;
  // The ETag of a multipart upload ends in a dash and the number of parts, as in "<hex>-12", while
  // a plain one has no dash. The quotes are stripped from a view only, so d.etag keeps them as
  // received.
  if (d.etag) {
    std::string_view bare = *d.etag;
    while (bare.starts_with('"')) bare.remove_prefix(1);
    while (bare.ends_with('"')) bare.remove_suffix(1);
    d.etag_is_multipart = bare.find('-') != std::string_view::npos;
  }
  d.version_id = head.version_id;
  d.content_type = head.content_type;
  d.cache_control = head.cache_control;
  d.content_disposition = head.content_disposition;
  d.content_encoding = head.content_encoding;
  d.content_language = head.content_language;
  d.expires = head.expires;
  // S3 leaves this header out for objects in the Standard class, so absence has a definite meaning
  // here. to_object_entry keeps an absent class as none.
  d.storage_class = head.storage_class.value_or("STANDARD");
  d.server_side_encryption = head.server_side_encryption;
  d.sse_kms_key_id = head.sse_kms_key_id;
  d.bucket_key_enabled = head.bucket_key_enabled;
  d.sse_customer_algorithm = head.sse_customer_algorithm;
  d.metadata = head.metadata;
  d.checksums = head.checksums;
  d.restore = head.restore;
  d.archive_status = head.archive_status;
  d.object_lock_mode = head.object_lock_mode;
  // The lock date is an ISO 8601 timestamp even in a header, unlike Last-Modified above.
  d.object_lock_retain_until = parse_optional_rfc3339(head.object_lock_retain_until);
  d.object_lock_legal_hold = head.object_lock_legal_hold;
  d.website_redirect_location = head.website_redirect_location;
  d.delete_marker = head.delete_marker;
  return d;
}

Result<ObjectDetails> fetch_object_details(const sdk::S3Client& client, std::string_view bucket, std::string_view key,
                                           const rt::CancellationToken& cancel) {
  TRY_VOID(check_bucket_argument(bucket));
  // This also stops an empty key, with which the HEAD would ask about the bucket and not an
  // object.
  TRY_VOID(validate_object_key(key));
  sdk::HeadObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  auto head = client.head_object(request, cancel);
  if (!head) {
    AppError e = app_error_from_sdk(head.error());
    // A HEAD answer has no body, so a 404 carries no code to tell the cases apart.
    if (e.code == ErrorCode::NotFound) {
      return fail(AppError::full(ErrorCode::NoSuchKey, "The object does not exist.", std::nullopt, false));
    }
    return fail(std::move(e));
  }
  return object_details_from(bucket, key, client.region(), *head);
}

// ordered_json keeps insertion order, so moving an assignment here moves the member in the output.
Json object_details_to_json(const ObjectDetails& d) {
  Json out = Json::object();
  out["bucket"] = d.bucket;
  out["key"] = d.key;
  out["region"] = d.region;
  out["size"] = d.size;
  out["lastModified"] = time_or_null(d.last_modified);
  out["etag"] = text_or_null(d.etag);
  out["etagIsMultipart"] = d.etag_is_multipart;
  out["versionId"] = text_or_null(d.version_id);
  out["contentType"] = text_or_null(d.content_type);
  out["cacheControl"] = text_or_null(d.cache_control);
  out["contentDisposition"] = text_or_null(d.content_disposition);
  out["contentEncoding"] = text_or_null(d.content_encoding);
  out["contentLanguage"] = text_or_null(d.content_language);
  out["expires"] = text_or_null(d.expires);
  out["storageClass"] = d.storage_class;
  out["serverSideEncryption"] = text_or_null(d.server_side_encryption);
  out["sseKmsKeyId"] = text_or_null(d.sse_kms_key_id);
  out["bucketKeyEnabled"] = bool_or_null(d.bucket_key_enabled);
  out["sseCustomerAlgorithm"] = text_or_null(d.sse_customer_algorithm);
  // Starting from an empty object makes a record without metadata give {} and not null.
  Json metadata = Json::object();
  for (const auto& [k, v] : d.metadata) metadata[k] = v;
  out["metadata"] = std::move(metadata);
  Json checksums = Json::object();
  checksums["crc32"] = text_or_null(d.checksums.crc32);
  checksums["crc32c"] = text_or_null(d.checksums.crc32c);
  checksums["crc64nvme"] = text_or_null(d.checksums.crc64nvme);
  checksums["sha1"] = text_or_null(d.checksums.sha1);
  checksums["sha256"] = text_or_null(d.checksums.sha256);
  checksums["checksumType"] = text_or_null(d.checksums.checksum_type);
  out["checksums"] = std::move(checksums);
  out["restore"] = text_or_null(d.restore);
  out["archiveStatus"] = text_or_null(d.archive_status);
  out["objectLockMode"] = text_or_null(d.object_lock_mode);
  out["objectLockRetainUntil"] = time_or_null(d.object_lock_retain_until);
  out["objectLockLegalHold"] = text_or_null(d.object_lock_legal_hold);
  out["websiteRedirectLocation"] = text_or_null(d.website_redirect_location);
  out["deleteMarker"] = bool_or_null(d.delete_marker);
  return out;
}

// The text is compact, without line breaks. dump() throws on strings that are not valid UTF-8, so
// the texts in the record must be.
std::string serialize_object_details(const ObjectDetails& details) { return object_details_to_json(details).dump(); }

Result<bool> prefix_has_objects(const sdk::S3Client& client, std::string_view bucket, std::string_view prefix,
                                const rt::CancellationToken& cancel) {
  sdk::ListObjectsV2Request request;
  request.bucket = bucket;
  request.prefix = std::string(prefix);
  // One key settles the question, so the answer stays small however many objects lie under the
  // prefix.
  request.max_keys = 1;
  auto page = client.list_objects_v2(request, cancel);
  if (!page) return fail(app_error_from_sdk(page.error()));
  // Either sign is enough: key_count is optional, and an answer without it can still list the
  // object.
  return (page->key_count && *page->key_count > 0) || !page->contents.empty();
}

// Bucket and key are sent unchecked, unlike in fetch_object_details, so they must be valid on
// entry. An error means the answer is unknown and must not be read as absence.
Result<bool> object_exists(const sdk::S3Client& client, std::string_view bucket, std::string_view key,
                           const rt::CancellationToken& cancel) {
  sdk::HeadObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  auto head = client.head_object(request, cancel);
  if (head) return true;
  AppError e = app_error_from_sdk(head.error());
  if (is_missing(e)) return false;
  return fail(std::move(e));
}

namespace {

// Gives an AppError the same shape as an entry of the service's batch answer, so callers handle
// both alike. Only the code's name and the message are carried over.
DeleteFailure failure_of(std::string key, const AppError& e) {
  return DeleteFailure{std::move(key), std::string(error_code_diagnostic_name(e.code)), e.message};
}

}  // namespace

// S3 itself also reports success for a key that does not exist, so success does not prove that an
// object was there.
Result<void> delete_object(const sdk::S3Client& client, std::string_view bucket, std::string_view key,
                           const rt::CancellationToken& cancel) {
  // An empty key would address the bucket itself.
  if (key.empty()) {
    return fail(AppError::full(ErrorCode::InvalidInput, "The object key must not be empty.", std::nullopt, false));
  }
  sdk::DeleteObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  auto r = client.delete_object(request, cancel);
  if (!r) return fail(app_error_from_sdk(r.error()));
  return {};
}

Result<std::vector<DeleteFailure>> delete_batch(const sdk::S3Client& client, std::string_view bucket,
                                                const std::vector<std::string>& keys,
                                                const rt::CancellationToken& cancel) {
  std::vector<DeleteFailure> failures;
  if (keys.empty()) return failures;
  // The limit counts the list as given: 1001 keys are refused even if one of them is empty and
  // would not be sent.
  if (keys.size() > DELETE_BATCH_LIMIT) {
    return fail(AppError::full(ErrorCode::Internal, "delete_batch accepts at most 1000 keys", std::nullopt, false));
  }
  sdk::DeleteObjectsRequest request;
  request.bucket = bucket;
  // In quiet mode the answer lists only the keys that failed, so a key missing from it counts as
  // deleted.
  request.quiet = true;
  // Holds the keys that go into the request, so the one-by-one fallback does not repeat the empty
  // ones. For "a", "", "b" it ends up with "a" and "b", and failures already has one entry.
  std::vector<std::string> sent;
  sent.reserve(keys.size());
  for (const std::string& key : keys) {
    if (key.empty()) {
      failures.push_back(failure_of(key, AppError::full(ErrorCode::InvalidInput, "The object key must not be empty.",
                                                        std::nullopt, false)));
      continue;
    }
    request.objects.push_back(sdk::ObjectIdentifier{key, std::nullopt});
    sent.push_back(key);
  }
  // With nothing but empty keys there is nothing to request, and each already has its failure
  // entry.
  if (sent.empty()) return failures;
  auto r = client.delete_objects(request, cancel);
  if (r) {
    for (auto& e : r->errors) failures.push_back(DeleteFailure{std::move(e.key), std::move(e.code), std::move(e.message)});
    return failures;
  }
  AppError batch_error = app_error_from_sdk(r.error());
  // Only these two codes lead to the fallback. Any other error stands for the whole batch, and the
  // caller gets it in place of the list, including the entries for empty keys.
  if (batch_error.code != ErrorCode::InvalidInput && batch_error.code != ErrorCode::Unsupported) {
    return fail(std::move(batch_error));
  }
  // The provider cannot serve the batch form: one request per key, in order;
  // a failed key never stops the others.
  for (const std::string& key : sent) {
    if (auto one = delete_object(client, bucket, key, cancel); !one) failures.push_back(failure_of(key, one.error()));
  }
  // This is a success result even if every key failed, so callers must look at the list.
  return failures;
}

// Meant to be called once per batch with the same two variables: first_failure is written only
// while it is empty, so the earliest text stays.
void summarize_delete_failures(std::optional<std::string>& first_failure, std::vector<std::string>& failed_keys,
                               std::vector<DeleteFailure> failures) {
  for (DeleteFailure& f : failures) {
    if (!first_failure) {
      // Code "AccessDenied" with message "Access Denied" gives "AccessDenied: Access Denied".
      if (f.code && f.message) {
        first_failure = *f.code + ": " + *f.message;
      } else if (f.code) {
        first_failure = *f.code;
      } else if (f.message) {
        first_failure = *f.message;
      } else {
        first_failure = "unknown error";
      }
    }
    // Duplicates are kept, so failed_keys grows by one for each entry.
    failed_keys.push_back(std::move(f.key));
  }
}

}  // namespace orvane::aws

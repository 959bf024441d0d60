// Typed requests, results and the failure type of the S3 client.
//
// Texts are passed through as S3 sends them (ETags keep their double quotes,
// dates stay in their wire text, enumerations stay S3 text) so callers decide
// how to present them. Every result keeps the raw response headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/credentials_types.hpp"
#include "sdk/http_client.hpp"

namespace orvane::sdk {

// ---------------------------------------------------------------------------
// Failure

// What went wrong with one S3 request (after all retries).
enum class S3ErrorKind {
  Construction,  // the request could not be built (bad bucket, endpoint, key, signing failure)
  Timeout,       // the transfer stalled or the overall time limit elapsed
  Dispatch,      // sending failed or the connection broke (see `transport`); includes cancellation
  Response,      // a response arrived that could not be parsed
  Service,       // the service answered with an error response
  Credentials,   // the credentials provider failed (see `credentials`)
};

struct S3Error {
  S3ErrorKind kind = S3ErrorKind::Construction;
  std::string message;                 // this failure's own description
  std::vector<std::string> causes;     // underlying errors, outermost first
  int status = 0;                      // HTTP status (Response, Service)
  std::optional<std::string> code;     // S3 error code ("NoSuchKey", ...)
  std::optional<std::string> service_message;
  std::optional<std::string> request_id;
  std::optional<std::string> host_id;
  HttpHeaders headers;                 // raw response headers (Response, Service)
  std::optional<TransportError> transport;        // Dispatch, Timeout
  std::optional<CredentialsError> credentials;    // Credentials
  int attempts = 0;                    // requests sent

  // "x-amz-bucket-region" of the response, when there was one.
  std::optional<std::string> bucket_region() const { return headers.get("x-amz-bucket-region"); }
  bool is_cancelled() const { return transport && transport->kind == TransportErrorKind::Cancelled; }
  // The request went out and no answer was read (the connection closed, the
  // wait for the answer ran out, or the token fired once it was sent): the
  // server may have acted on it.
  bool answer_unknown() const { return transport && transport->request_sent; }
  // A dispatch failure whose cause was the connect timeout.
  bool is_connector_timeout() const { return transport && transport->kind == TransportErrorKind::ConnectTimeout; }
  // One line for logs and details; never holds a secret.
  std::string describe() const;
};

template <class T>
using S3Result = std::expected<T, S3Error>;

// ---------------------------------------------------------------------------
// Shared pieces

// Content headers and user metadata of a written object.
struct ObjectHeaders {
  std::optional<std::string> content_type;
  std::optional<std::string> cache_control;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_language;
  std::optional<std::string> expires;                 // HTTP date text
  std::map<std::string, std::string> metadata;         // x-amz-meta-<name>
  std::optional<std::string> storage_class;
  std::optional<std::string> server_side_encryption;  // "AES256", "aws:kms", ...
  std::optional<std::string> sse_kms_key_id;
  std::optional<bool> bucket_key_enabled;
  std::optional<std::string> website_redirect_location;
  std::optional<std::string> tagging;                 // URL-encoded "k=v&k2=v2"
};

struct Checksums {
  std::optional<std::string> crc32;
  std::optional<std::string> crc32c;
  std::optional<std::string> crc64nvme;
  std::optional<std::string> sha1;
  std::optional<std::string> sha256;
  std::optional<std::string> checksum_type;  // "COMPOSITE" / "FULL_OBJECT"
};

// ---------------------------------------------------------------------------
// Buckets

struct BucketSummary {
  std::string name;
  std::optional<std::string> creation_date;  // ISO 8601 text
  std::optional<std::string> bucket_region;
};
struct ListBucketsRequest {
  std::optional<std::string> continuation_token;
  std::optional<int> max_buckets;
  std::optional<std::string> prefix;
};
struct ListBucketsResult {
  std::vector<BucketSummary> buckets;
  std::optional<std::string> owner_id;
  std::optional<std::string> owner_display_name;
  std::optional<std::string> continuation_token;
  HttpHeaders headers;
};

struct HeadBucketResult {
  std::optional<std::string> bucket_region;  // "x-amz-bucket-region"
  HttpHeaders headers;
};

struct CreateBucketRequest {
  std::string bucket;
  // Sent as CreateBucketConfiguration/LocationConstraint when present.
  std::optional<std::string> location_constraint;
};
struct CreateBucketResult {
  std::optional<std::string> location;
  HttpHeaders headers;
};

struct GetBucketVersioningResult {
  std::optional<std::string> status;      // "Enabled", "Suspended"; absent: never enabled
  std::optional<std::string> mfa_delete;
  HttpHeaders headers;
};

struct EncryptionRule {
  std::optional<std::string> sse_algorithm;
  std::optional<std::string> kms_master_key_id;
  std::optional<bool> bucket_key_enabled;
};
struct GetBucketEncryptionResult {
  std::vector<EncryptionRule> rules;
  HttpHeaders headers;
};

struct GetObjectLockConfigurationResult {
  std::optional<std::string> object_lock_enabled;  // "Enabled"
  std::optional<std::string> default_mode;         // "GOVERNANCE", "COMPLIANCE"
  std::optional<int> default_days;
  std::optional<int> default_years;
  HttpHeaders headers;
};

// ---------------------------------------------------------------------------
// Listings

struct ListObjectsV2Request {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::string> continuation_token;
  std::optional<std::string> start_after;
  std::optional<int> max_keys;
  bool fetch_owner = false;
};
struct ObjectSummary {
  std::string key;
  std::optional<std::string> last_modified;  // ISO 8601 text
  std::optional<std::string> etag;           // with its double quotes
  std::optional<std::uint64_t> size;
  std::optional<std::string> storage_class;
  std::vector<std::string> checksum_algorithms;
  std::optional<std::string> owner_id;
};
struct ListObjectsV2Result {
  std::vector<ObjectSummary> contents;
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
  std::optional<int> key_count;
  std::optional<std::string> prefix;
  HttpHeaders headers;
};

struct ListMultipartUploadsRequest {
  std::string bucket;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::string> key_marker;
  std::optional<std::string> upload_id_marker;
  std::optional<int> max_uploads;
};
struct MultipartUploadSummary {
  std::string key;
  std::string upload_id;
  std::optional<std::string> initiated;
  std::optional<std::string> storage_class;
};
struct ListMultipartUploadsResult {
  std::vector<MultipartUploadSummary> uploads;
  std::vector<std::string> common_prefixes;
  bool is_truncated = false;
  std::optional<std::string> next_key_marker;
  std::optional<std::string> next_upload_id_marker;
  HttpHeaders headers;
};

// ---------------------------------------------------------------------------
// Objects

struct HeadObjectRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;
  bool checksum_mode = false;  // ask for stored checksums
};

// What HeadObject and GetObject report about an object.
struct ObjectMetadata {
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> content_range;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;   // HTTP date text
  std::optional<std::string> version_id;
  std::optional<std::string> content_type;
  std::optional<std::string> cache_control;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_language;
  std::optional<std::string> expires;
  std::optional<std::string> storage_class;
  std::optional<std::string> server_side_encryption;
  std::optional<std::string> sse_kms_key_id;
  std::optional<bool> bucket_key_enabled;
  std::optional<std::string> sse_customer_algorithm;
  std::map<std::string, std::string> metadata;
  Checksums checksums;
  std::optional<std::string> restore;
  std::optional<std::string> archive_status;
  std::optional<std::string> object_lock_mode;
  std::optional<std::string> object_lock_retain_until;
  std::optional<std::string> object_lock_legal_hold;
  std::optional<std::string> website_redirect_location;
  std::optional<bool> delete_marker;
  std::optional<int> parts_count;
  HttpHeaders headers;
};
using HeadObjectResult = ObjectMetadata;

struct GetObjectRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
  std::optional<std::string> range;     // "bytes=0-9", "bytes=100-"
  std::optional<std::string> if_match;
  std::optional<std::string> if_none_match;
  // Memory (result body), file at an offset, or a callback (its on_headers
  // sees the status and headers before the first body byte). Once a body
  // byte has reached a file or callback sink the request is not retried: a
  // failure then carries the bytes delivered and the response headers.
  ResponseSink sink;
  std::function<void(std::uint64_t sent, std::uint64_t received)> progress;
};
struct GetObjectResult {
  ObjectMetadata object;
  std::string body;                   // memory sink only
  std::uint64_t body_bytes = 0;
  // A callback sink with stop_is_success ended the body early (no checksum
  // was verified).
  bool stopped = false;
  // Whether a full-object checksum sent by the service was verified.
  bool checksum_validated = false;
};

// Progress callbacks report the bytes of the current attempt: when the client
// re-sends a request (retry), the count starts again at 0, so a caller that
// adds up deltas takes back what the failed attempt had reported.
struct PutObjectRequest {
  std::string bucket;
  std::string key;
  RequestBody body;                   // memory or a file byte range
  ObjectHeaders headers;
  std::optional<std::string> if_none_match;  // "*": do not overwrite
  std::optional<std::string> if_match;
  HttpHeaders extra_headers;
  std::function<void(std::uint64_t sent, std::uint64_t received)> progress;
};
struct PutObjectResult {
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
  Checksums checksums;
  HttpHeaders headers;
};

struct CopyObjectRequest {
  std::string bucket;                 // destination
  std::string key;
  std::string copy_source;            // "bucket/percent-encoded-key" (see copy_source_value)
  std::optional<std::string> copy_source_if_match;
  std::optional<std::string> metadata_directive;  // "COPY", "REPLACE"
  std::optional<std::string> tagging_directive;   // "COPY", "REPLACE"
  ObjectHeaders headers;              // sent as given
  // The source's size: the server copies it before it answers, and the wait
  // for the answer grows with it (answer_wait_limit).
  std::uint64_t source_size = 0;
};
struct CopyObjectResult {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> version_id;
  HttpHeaders headers;
};

struct DeleteObjectRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
};
struct DeleteObjectResult {
  std::optional<bool> delete_marker;
  std::optional<std::string> version_id;
  HttpHeaders headers;
};

struct ObjectIdentifier {
  std::string key;
  std::optional<std::string> version_id;
};
struct DeleteObjectsRequest {
  std::string bucket;
  std::vector<ObjectIdentifier> objects;   // at most 1000
  bool quiet = true;
};
struct DeletedObject {
  std::string key;
  std::optional<std::string> version_id;
  std::optional<bool> delete_marker;
};
struct DeleteObjectError {
  std::string key;
  std::optional<std::string> version_id;
  std::optional<std::string> code;
  std::optional<std::string> message;
};
struct DeleteObjectsResult {
  std::vector<DeletedObject> deleted;
  std::vector<DeleteObjectError> errors;
  HttpHeaders headers;
};

struct GetObjectTaggingRequest {
  std::string bucket;
  std::string key;
  std::optional<std::string> version_id;
};
struct GetObjectTaggingResult {
  std::vector<std::pair<std::string, std::string>> tags;  // in response order
  HttpHeaders headers;
};

// ---------------------------------------------------------------------------
// Multipart

struct CreateMultipartUploadRequest {
  std::string bucket;
  std::string key;
  ObjectHeaders headers;
  // Sent as x-amz-checksum-algorithm ("CRC32", "CRC32C", "SHA256",
  // "CRC64NVME") only when present. Parts must then carry that checksum
  // (UploadPartRequest::checksum_algorithm), and the completion each part's
  // checksum (CompletedPart::checksums, from UploadPart and UploadPartCopy).
  std::optional<std::string> checksum_algorithm;
};
struct CreateMultipartUploadResult {
  std::optional<std::string> upload_id;
  std::optional<std::string> checksum_algorithm;
  HttpHeaders headers;
};

struct UploadPartRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  int part_number = 1;
  RequestBody body;
  std::function<void(std::uint64_t sent, std::uint64_t received)> progress;
  // The upload's checksum algorithm, when it was created with one: the part
  // carries that checksum whatever the client's checksum mode.
  std::optional<std::string> checksum_algorithm;
};
struct UploadPartResult {
  std::optional<std::string> etag;
  Checksums checksums;
  HttpHeaders headers;
};

struct UploadPartCopyRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  int part_number = 1;
  std::string copy_source;
  std::optional<std::string> copy_source_range;   // "bytes=first-last"
  std::optional<std::string> copy_source_if_match;
  // The range's length: the server copies it before it answers, and the
  // wait for the answer grows with it (answer_wait_limit).
  std::uint64_t range_size = 0;
};
struct UploadPartCopyResult {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  Checksums checksums;
  HttpHeaders headers;
};

struct CompletedPart {
  int part_number = 0;
  std::optional<std::string> etag;
  Checksums checksums;
};
struct CompleteMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::vector<CompletedPart> parts;   // sent in the given order (sort them)
  // The bytes the parts hold: a server may assemble the object before it
  // answers, and the wait for the answer grows with them and with the parts
  // (answer_wait_limit).
  std::uint64_t object_size = 0;
};
struct CompleteMultipartUploadResult {
  std::optional<std::string> location;
  std::optional<std::string> etag;
  std::optional<std::string> version_id;
  Checksums checksums;
  HttpHeaders headers;
};

struct AbortMultipartUploadRequest {
  std::string bucket;
  std::string key;
  std::string upload_id;
};

// ---------------------------------------------------------------------------
// Presigning

struct PresignRequest {
  std::string bucket;
  std::string key;
  std::chrono::seconds expires{3600};             // 1 s to 7 days
  std::optional<std::string> content_type;        // PUT only: signed Content-Type
  std::optional<std::string> version_id;          // GET only
  // Signing time; now when left at the epoch.
  std::chrono::system_clock::time_point time{};
};

}  // namespace orvane::sdk

// Server-side copy: one object to another bucket and key inside the storage
// service, without its bytes passing through this computer, and the rewrite
// of an object's content headers and user metadata by copying it onto
// itself. Up to 5 GiB one CopyObject request does it; larger objects are
// assembled from UploadPartCopy requests as a multipart upload.
//
// Both paths read the source with one HeadObject first and carry its storage
// class, encryption settings, entity tag (as a copy condition) and Expires
// header into their requests; the multipart path also carries its content
// headers, user metadata, tags and website redirect, which CreateMultipartUpload
// does not copy by itself.
//
// Thread-safety: copy_object runs in its caller's thread and takes no lock;
// the multipart path runs its part requests on threads of its own and calls
// `progress` only from the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "aws/objects.hpp"
#include "aws/written_object.hpp"
#include "lib/result.hpp"
#include "runtime/cancellation.hpp"
#include "sdk/s3_client.hpp"

namespace orvane::aws {

// Largest source copied with one CopyObject request.
inline constexpr std::uint64_t MULTIPART_COPY_THRESHOLD = 5368709120ULL;
// Largest total of the user metadata's key and value lengths, in bytes.
inline constexpr std::uint64_t USER_METADATA_LIMIT = 2048;
// Smallest part of a multipart copy.
inline constexpr std::uint64_t MIN_COPY_PART_SIZE = 5242880ULL;
// Most parts of a multipart copy.
inline constexpr std::uint64_t MAX_COPY_PARTS = 10000;

// New content headers and user metadata for a copy. An absent header means
// the copy has no such header.
struct MetadataUpdate {
  std::optional<std::string> content_type;
  std::optional<std::string> cache_control;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_encoding;
  std::optional<std::string> content_language;
  std::map<std::string, std::string> metadata;
};

struct CopyEndpoint {
  sdk::S3Client client;  // bound to the region of `bucket`
  std::string bucket;
  std::string key;
};

struct CopyRequest {
  std::optional<MetadataUpdate> update;
  // The source's client only reads (HeadObject, GetObjectTagging); every
  // request that writes uses the destination's.
  CopyEndpoint source;
  CopyEndpoint destination;
  rt::CancellationToken cancel;
  std::uint64_t part_size = 0;        // preferred part size of the multipart path
  std::size_t part_concurrency = 1;   // parts in flight; 0 counts as 1
  // Told the total number of bytes copied so far.
  std::function<void(std::uint64_t)> progress;
  // Told, just before the request that writes the destination's object goes
  // out (the CopyObject, or the multipart copy's completion), the source as
  // its HeadObject found it and the object that request makes: a caller
  // whose answer is lost can still know the copy as its own.
  std::function<void(const ObjectDetails& source, const ExpectedObject& copy)> on_write;
};

struct CopyOutcome {
  std::optional<std::string> etag;         // the new object's, as reported
  std::uint64_t bytes = 0;                 // the source's size
  std::optional<std::string> source_etag;  // the source's, as its HeadObject gave it
};

// Copies `request.source` to `request.destination`. In order: the
// destination key is checked; copying an object onto itself without an
// update is refused; the source is read (HeadObject); a source encrypted
// with a customer-provided key is refused; the update is checked; then one
// CopyObject (sources up to 5 GiB) or multipart_copy. A CopyObject cancelled
// once it was sent is settled by one HeadObject of the destination: the
// source's ETag and size there mean the server carried it out, and the copy
// succeeded (not told for a copy with an update, which leaves the same
// bytes either way). The wait for its answer, and for each UploadPartCopy's
// and the completion's, grows with the bytes the server copies
// (sdk::answer_wait_limit).
// Errors: `invalid_input`, `no_such_key`, `unsupported` (SSE-C), `cancelled`
// "The operation was cancelled.", or the request's failure (errors.hpp).
Result<CopyOutcome> copy_object(const CopyRequest& request);

// Copies a source larger than 5 GiB part by part (see the header comment).
// The upload is aborted when a part or the completion fails or the copy is
// cancelled; the cause is the result even when the abort fails. The
// completion is cancelled with the copy too; when its answer is lost, it
// went through if the destination holds the object its parts make (not
// told for a copy with an update, which leaves the same bytes either way).
Result<CopyOutcome> multipart_copy(const CopyRequest& request, const ObjectDetails& source);

// One AbortMultipartUpload with the destination's client, not cancellable;
// a failure is logged as a warning and otherwise ignored. An upload that is
// no longer there (NoSuchUpload: completed or aborted already) is no
// failure, and is the one case that returns true.
bool abort_multipart_copy(const CopyRequest& request, const std::string& upload_id);

// User metadata keys of ASCII letters, digits, "-", "." and "_"; no control
// characters in values or headers; at most 2048 bytes of keys and values.
// Errors: `invalid_input`, not retryable.
Result<void> validate_metadata_update(const MetadataUpdate& update);

// "bucket/key" with the key percent-encoded byte by byte: letters, digits
// and "-._~/" kept, every other byte as %XX (upper-case hex). No version.
std::string copy_source_header(std::string_view bucket, std::string_view key);

// The same byte rule with "/" encoded too (RFC 3986 unreserved kept).
std::string percent_encode(std::string_view text);

struct SourceEncryption {
  std::optional<std::string> algorithm;
  std::optional<std::string> kms_key_id;
};
// The encryption a copy asks for: AES256, or aws:kms / aws:kms:dsse with the
// source's key id; nothing for any other value, so that the destination
// bucket's default applies.
SourceEncryption sse_from_source(const ObjectDetails& source);

// The parts of a multipart copy: each `part_size` bytes but the last.
struct CopyPartPlan {
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
};
// The part size is the largest of ceil(size / 10000) rounded up to a whole
// MiB, `preferred`, and 5 MiB.
CopyPartPlan plan_copy_parts(std::uint64_t size, std::uint64_t preferred);

}  // namespace orvane::aws

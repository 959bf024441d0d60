// XML bodies of the S3 API: readers for the response documents and the text
// escaping of request documents. Readers return nothing when the document is
// not the expected one (the client reports a response that could not be parsed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sdk/s3_types.hpp"

namespace orvane::sdk {

struct ErrorDocument {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> request_id;
  std::optional<std::string> host_id;
};

struct CopyResultDocument {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  Checksums checksums;
};

std::string xml_escape(std::string_view text);

// Strict readers of the numbers and booleans S3 documents and headers carry:
// a number is decimal digits only (no sign, no spaces, no overflow); a
// boolean is "true"/"false" in any letter case, or "1"/"0".
std::optional<std::uint64_t> parse_s3_uint(std::string_view text);
std::optional<bool> parse_s3_bool(std::string_view text);

// True when `body` is an <Error> document (S3 can answer 200 with one).
bool is_error_document(std::string_view body);
std::optional<ErrorDocument> parse_error_document(std::string_view body);

std::optional<ListBucketsResult> parse_list_buckets(std::string_view body);
std::optional<GetBucketVersioningResult> parse_bucket_versioning(std::string_view body);
std::optional<GetBucketEncryptionResult> parse_bucket_encryption(std::string_view body);
std::optional<GetObjectLockConfigurationResult> parse_object_lock_configuration(std::string_view body);
std::optional<ListObjectsV2Result> parse_list_objects_v2(std::string_view body);
std::optional<ListMultipartUploadsResult> parse_list_multipart_uploads(std::string_view body);
std::optional<DeleteObjectsResult> parse_delete_result(std::string_view body);
std::optional<GetObjectTaggingResult> parse_tagging(std::string_view body);
std::optional<CreateMultipartUploadResult> parse_initiate_multipart(std::string_view body);
std::optional<CompleteMultipartUploadResult> parse_complete_multipart(std::string_view body);
std::optional<CopyResultDocument> parse_copy_result(std::string_view body);

}  // namespace orvane::sdk

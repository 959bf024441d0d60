// The bucket commands of the browser: the bucket list, bucket creation,
// details and versioning state, deletion of an empty bucket, and the
// incomplete multipart uploads of a bucket with their abort.
//
// Paged listings stop when the service hands back a continuation token or
// marker it already gave (or, for buckets, a page without any bucket), so a
// faulty server cannot keep a command requesting pages without end.
//
// Thread-safety: every command runs on its own task and blocks it for its
// requests; nothing is shared but the client cache and (read only) the
// transfer queue.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "lib/uuid.hpp"

namespace orvane {

class ClientCache;
class TransferManager;

// list_buckets stops requesting pages once it holds this many buckets.
inline constexpr std::size_t kBucketListStop = 10000;
// list_multipart_uploads requests another page only while it holds fewer.
inline constexpr std::size_t kUploadListStop = 10000;

// The strict rule for a new bucket's name: 3 to 63 bytes of a-z, 0-9, "."
// and "-", a letter or digit at both ends, no "..", not four dotted numbers
// 0-255. Errors: invalid_input "Bucket names must be 3–63 characters of
// lowercase letters, digits, dots and hyphens, and start and end with a
// letter or digit."
Result<void> validate_new_bucket_name(std::string_view name);

// {"buckets": [{"name","creationDate","region"}] sorted by name bytes,
// "listDenied", "message"}. A refusal (access_denied) before any bucket was
// listed is a success with "listDenied" true. Errors: those of
// client_for_profile; the S3 failure (`invalid_credentials` and
// `expired_credentials` evict the profile's cached clients first).
[[nodiscard]] Result<nlohmann::ordered_json> list_buckets(ClientCache& clients, const Uuid& profile_id);

// Creates the bucket `name` (trimmed) in `region` (absent or empty: the
// profile's region). The request goes to the chosen region's endpoint, with
// a LocationConstraint unless the region is "us-east-1" or the profile has a
// custom endpoint. Errors: those of client_for_profile (before the name is
// looked at), the strict name rule, the S3 failure.
[[nodiscard]] Result<void> create_bucket(ClientCache& clients, const Uuid& profile_id, std::string_view name,
                                         const std::optional<std::string>& region);

// The BucketInfo JSON of gather_bucket_info through the bucket's regional
// client. Errors: those of client_for_bucket, the bucket checks.
[[nodiscard]] Result<nlohmann::ordered_json> bucket_info(ClientCache& clients, const Uuid& profile_id,
                                                         std::string_view bucket);

// "enabled", "suspended", "disabled", or "unknown" for any failure of the
// request. Errors: only those of client_for_bucket.
[[nodiscard]] Result<std::string> bucket_versioning(ClientCache& clients, const Uuid& profile_id,
                                                    std::string_view bucket);

// Deletes the empty bucket `name` once `confirm_name` equals it byte for
// byte (checked first: "Type the bucket name exactly to confirm."). Errors:
// those of client_for_bucket, the bucket checks, the S3 failure
// (`bucket_not_empty` for a bucket that still holds objects or versions).
[[nodiscard]] Result<void> delete_bucket(ClientCache& clients, const Uuid& profile_id, std::string_view name,
                                         std::string_view confirm_name);

// [{"key","uploadId","initiated","storageClass"}] in the service's order, all
// pages until the service says there are no more, no next marker comes, a
// marker repeats, or 10000 uploads are held (the last page is kept whole).
// Errors: those of client_for_bucket, the bucket checks, the S3 failure of any
// page (nothing gathered is returned then).
[[nodiscard]] Result<nlohmann::ordered_json> list_multipart_uploads(ClientCache& clients, const Uuid& profile_id,
                                                                    std::string_view bucket);

// Aborts one incomplete upload, unless a transfer of this program on the same
// bucket and key is running or waiting to retry (`conflict` "That upload is
// in progress in Orvane. Cancel it from the transfers panel.", before any
// request). `transfers` may be null (no queue). Errors: those of
// client_for_bucket, the S3 failure (`not_found` for an unknown upload id).
[[nodiscard]] Result<void> abort_multipart_upload(ClientCache& clients, const TransferManager* transfers,
                                                  const Uuid& profile_id, std::string_view bucket,
                                                  std::string_view key, std::string_view upload_id);

}  // namespace orvane

// S3Client: the S3 operations the program uses, signed with SigV4, with
// endpoint resolution, standard retries and checksums.
//
// Addressing: virtual-host style ("bucket.s3.region.amazonaws.com") unless
// path style is forced, the endpoint is an IP address or "localhost", or the
// bucket name is not a DNS label sequence (upper case, underscores, dots over
// https). A bucket name is checked before it is put anywhere in a URL: only
// letters, digits, '.', '-' and '_' are accepted (3 to 255 characters, not
// "." or ".."); anything else fails with S3ErrorKind::Construction and no
// request is sent, so a crafted name can never steer a signed request to
// another host or path.
//
// Retries: standard mode. At most `max_attempts` requests per operation;
// before attempt n+1 the client sleeps a random time in [0, backoff_ceiling(n)]
// (full jitter), or longer when the service's Retry-After asks for it (at
// most a minute), waking early on cancellation. Retried: transport failures
// (except cancellation, TLS and local file errors), HTTP 429, 500, 502, 503,
// 504, and the error codes SlowDown, Throttling, ThrottlingException,
// RequestTimeout, RequestTimeTooSkewed (after correcting the signing clock by
// the response's Date), InternalError, ServiceUnavailable,
// RequestLimitExceeded, TooManyRequestsException, BandwidthLimitExceeded,
// whatever the HTTP status. Bodies are re-read from their file range or
// memory on each attempt. Never retried inside the client:
// - a response whose body has begun to reach the caller's file or callback
//   sink: the failure carries the bytes delivered and the response headers
//   (TransportError::body_bytes, headers), so the caller can resume with
//   Range and If-Match;
// - CopyObject, UploadPartCopy, CompleteMultipartUpload and
//   CreateMultipartUpload once the request may have reached the server and
//   its answer was lost (a blind replay would start a second copy or leave an
//   orphaned upload); failures before the request was sent are retried.
//   These go out on a connection of their own and the transport never
//   resends them either (HttpRequest::send_once). When a
//   CreateMultipartUpload's answer is lost, the uploads of that key that the
//   server started from its sending until a listing right after are aborted
//   before the failure is returned (its causes say what was done), so a lost
//   answer leaves no upload behind that nobody knows the id of.
//
// Checksums: `ChecksumMode::WhenSupported` sends a CRC32 (or the configured
// algorithm) with PutObject and UploadPart and asks for (and verifies) the
// full-object checksum of GetObject (CRC32, CRC32C, CRC64NVME, SHA-256);
// `WhenRequired` sends a checksum only where the operation requires one
// (DeleteObjects: Content-MD5). CreateMultipartUpload names a checksum
// algorithm only when the request asks for one.
//
// Thread-safety: an S3Client is a cheap shared handle (copies share the
// connection cache); every operation may run concurrently from any thread.
// Operations block the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancellation.hpp"
#include "sdk/credentials_types.hpp"
#include "sdk/http_client.hpp"
#include "sdk/s3_types.hpp"

namespace orvane::sdk {

enum class ChecksumMode { WhenSupported, WhenRequired };
enum class ChecksumAlgorithm { Crc32, Crc32c, Sha256, Crc64Nvme };

// "CRC32", "CRC32C", "SHA256", "CRC64NVME" (S3's names) and back.
std::string_view checksum_algorithm_name(ChecksumAlgorithm algorithm);
std::optional<ChecksumAlgorithm> checksum_algorithm_from_name(std::string_view name);

struct RetryOptions {
  int max_attempts = 3;  // 0 is raised to 1
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{20000};
  // False: an attempt that timed out (connecting, the first-byte limit, a
  // stall) ends the operation with that failure instead of being retried,
  // for a caller that must report a silent server at once.
  bool retry_timeouts = true;
};

// The longest wait before retry number `retry` (1 = the second attempt):
// min(max_backoff, initial_backoff * 2^(retry-1)).
std::chrono::milliseconds backoff_ceiling(const RetryOptions& options, int retry);

// The longest wait for the first byte of the answer to a request after which
// the server copies or assembles `bytes` of data in `parts` parts before it
// answers (CopyObject, UploadPartCopy, CompleteMultipartUpload): `base` (the
// client's first-byte limit) plus 250 ms for each MiB and 100 ms for each
// part, at most six hours; zero when `base` is zero (no limit). S3 answers
// these at once and keeps the connection alive with white space while it
// works, but other servers are silent until they are done: the slowest seen
// (moto on a loaded machine) answered the completion of 1 GiB after up to
// 190 s, which this gives about 320 s in 16 MiB parts. A server silent past
// the limit is taken as one that will not answer.
std::chrono::milliseconds answer_wait_limit(std::chrono::milliseconds base, std::uint64_t bytes,
                                            std::uint64_t parts);
// Replaces the 250 ms for each MiB (tests, so a small object gets a limit
// well above the base); returns the value it replaced.
std::chrono::milliseconds set_answer_wait_per_mib_for_testing(std::chrono::milliseconds per_mib);

struct S3ClientConfig {
  std::string region = "us-east-1";
  // Custom endpoint ("https://minio.local:9000"); empty: the AWS endpoint of the region.
  std::string endpoint_url;
  bool force_path_style = false;
  // Plain-HTTP endpoints are refused unless this is set.
  bool allow_insecure_http = false;
  ChecksumMode checksum_mode = ChecksumMode::WhenSupported;
  ChecksumAlgorithm checksum_algorithm = ChecksumAlgorithm::Crc32;
  RetryOptions retry;
  // Connect timeout, stall timeout, CA file. Ignored when `http_client` is given.
  HttpOptions http;
  // Share an existing connection cache; when empty the client makes its own.
  std::optional<HttpClient> http_client;
  // Called with the bucket's name when the service refuses a request to a
  // bucket as sent to the wrong region: a 301 or PermanentRedirect, or an
  // AuthorizationHeaderMalformed that names the bucket's region. Runs on the
  // requesting thread; must not block.
  std::function<void(const std::string& bucket)> on_wrong_region;
  // Sign payloads over https too (otherwise UNSIGNED-PAYLOAD for streamed
  // bodies over https; plain http always signs the payload hash).
  bool sign_payload_over_https = false;
};

// Whether `region` may name a region: 1 to 64 bytes of "a" to "z", "0" to
// "9", "_" and "-". The one rule for a profile's region and for the region a
// client is built for, so a region a profile accepts is one the client takes.
bool is_valid_region(std::string_view region);

// Whether `bucket` may be used at all (see the header comment), and whether it
// can be a host-name label for virtual-host addressing.
bool is_valid_bucket_name(std::string_view bucket);
bool is_virtual_host_compatible(std::string_view bucket, bool https);

// "bucket/key" with the key percent-encoded byte by byte (letters, digits and
// "-._~/" kept), the value of x-amz-copy-source.
std::string copy_source_value(std::string_view bucket, std::string_view key);

// Checksums in their header form (base64 of the big-endian value / digest).
std::string crc32_base64(std::string_view data);
std::string crc32c_base64(std::string_view data);
std::string sha256_base64(std::string_view data);
std::string crc64nvme_base64(std::string_view data);
std::uint64_t crc64nvme_update(std::uint64_t crc, const void* data, std::size_t size);
std::string md5_base64(std::string_view data);
// The MD5 of `data` in lower-case hex (the form of a single-part ETag).
std::string md5_hex(std::string_view data);
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);
std::uint32_t crc32c_update(std::uint32_t crc, const void* data, std::size_t size);

class S3Client {
 public:
  // Fails (Construction) on a malformed endpoint, a plain-http endpoint that
  // is not allowed, or a malformed region.
  static S3Result<S3Client> create(S3ClientConfig config, CredentialsProviderPtr credentials);

  const S3ClientConfig& config() const;
  const std::string& region() const;
  HttpClient http_client() const;

  S3Result<ListBucketsResult> list_buckets(const ListBucketsRequest& request, const rt::CancellationToken& cancel) const;
  S3Result<HeadBucketResult> head_bucket(const std::string& bucket, const rt::CancellationToken& cancel) const;
  S3Result<CreateBucketResult> create_bucket(const CreateBucketRequest& request, const rt::CancellationToken& cancel) const;
  S3Result<void> delete_bucket(const std::string& bucket, const rt::CancellationToken& cancel) const;
  S3Result<GetBucketVersioningResult> get_bucket_versioning(const std::string& bucket,
                                                            const rt::CancellationToken& cancel) const;
  S3Result<GetBucketEncryptionResult> get_bucket_encryption(const std::string& bucket,
                                                            const rt::CancellationToken& cancel) const;
  S3Result<GetObjectLockConfigurationResult> get_object_lock_configuration(const std::string& bucket,
                                                                           const rt::CancellationToken& cancel) const;

  S3Result<ListObjectsV2Result> list_objects_v2(const ListObjectsV2Request& request,
                                                const rt::CancellationToken& cancel) const;
  S3Result<HeadObjectResult> head_object(const HeadObjectRequest& request, const rt::CancellationToken& cancel) const;
  S3Result<GetObjectResult> get_object(const GetObjectRequest& request, const rt::CancellationToken& cancel) const;
  S3Result<PutObjectResult> put_object(const PutObjectRequest& request, const rt::CancellationToken& cancel) const;
  S3Result<CopyObjectResult> copy_object(const CopyObjectRequest& request, const rt::CancellationToken& cancel) const;
  S3Result<DeleteObjectResult> delete_object(const DeleteObjectRequest& request,
                                             const rt::CancellationToken& cancel) const;
  S3Result<DeleteObjectsResult> delete_objects(const DeleteObjectsRequest& request,
                                               const rt::CancellationToken& cancel) const;
  S3Result<GetObjectTaggingResult> get_object_tagging(const GetObjectTaggingRequest& request,
                                                      const rt::CancellationToken& cancel) const;

  S3Result<CreateMultipartUploadResult> create_multipart_upload(const CreateMultipartUploadRequest& request,
                                                                const rt::CancellationToken& cancel) const;
  S3Result<UploadPartResult> upload_part(const UploadPartRequest& request, const rt::CancellationToken& cancel) const;
  S3Result<UploadPartCopyResult> upload_part_copy(const UploadPartCopyRequest& request,
                                                  const rt::CancellationToken& cancel) const;
  S3Result<CompleteMultipartUploadResult> complete_multipart_upload(const CompleteMultipartUploadRequest& request,
                                                                    const rt::CancellationToken& cancel) const;
  S3Result<void> abort_multipart_upload(const AbortMultipartUploadRequest& request,
                                        const rt::CancellationToken& cancel) const;
  S3Result<ListMultipartUploadsResult> list_multipart_uploads(const ListMultipartUploadsRequest& request,
                                                              const rt::CancellationToken& cancel) const;

  // Presigned URLs (UNSIGNED-PAYLOAD, host signed; a PUT with content_type
  // also signs Content-Type, which the uploader must then send). Credentials
  // come from the provider (cancel bounds that call).
  S3Result<std::string> presign_get_object(const PresignRequest& request, const rt::CancellationToken& cancel) const;
  S3Result<std::string> presign_put_object(const PresignRequest& request, const rt::CancellationToken& cancel) const;

  // The URL a request for `bucket`/`key` goes to (percent-encoded), for
  // diagnostics and tests. Fails like the operations on a bad bucket.
  S3Result<std::string> object_url(std::string_view bucket, std::string_view key) const;

  struct Impl;

 private:
  explicit S3Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::sdk

// Knowing one's own object after a write whose answer was lost.
//
// CompleteMultipartUpload and CopyObject are never sent twice (a blind resend
// would start the work again), so when the connection closes, the wait for
// the answer runs out or the caller cancels after the request went out, the
// caller does not know whether the object was written. The object that
// request makes is known before it is sent: its ETag (a copy of one request
// has the source's; a completed upload's is computed from its parts) and its
// size. An object found at the key later with both is the writer's own; an
// object with the same size alone, or the same ETag alone, is not.
//
// Thread-safety: plain functions; the network calls block the calling thread
// and may run concurrently on a shared client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/objects.hpp"
#include "lib/result.hpp"
#include "runtime/cancellation.hpp"
#include "sdk/s3_client.hpp"

namespace orvane::aws {

// The object a write makes, as far as it is known before the answer.
struct ExpectedObject {
  std::optional<std::string> etag;  // none: the write's object cannot be told
  std::uint64_t size = 0;
};

// ETags compared without their quotes (a CopyObject result and a HEAD may
// write them differently); an absent or empty ETag equals nothing.
bool same_etag(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Whether `found` is the object `expected` stands for: the same ETag and the
// same size, both.
bool is_expected_object(const ExpectedObject& expected, const ObjectDetails& found);

// The ETag the service gives the object that CompleteMultipartUpload
// assembles from `parts` (in part-number order): the MD5 of the parts'
// binary MD5s, a hyphen and the part count. None when a part has no ETag or
// one that is not an MD5 in hex (then the object cannot be told).
std::optional<std::string> multipart_etag(const std::vector<sdk::CompletedPart>& parts);

// One HeadObject of `key`: whether it is the expected object. Any failure,
// a missing object included, is false. Not cancellable.
bool holds_expected_object(const sdk::S3Client& client, std::string_view bucket, std::string_view key,
                           const ExpectedObject& expected);

// CompleteMultipartUpload of `request`, cancelled by `cancel`; `expected` is
// the object it makes (multipart_etag of the parts and the upload's size).
// On success the new object's ETag as the answer gave it. When the answer is
// unknown (the request went out and the connection closed, the wait for the
// answer ran out, or `cancel` fired), `abort` is called and the key is looked
// at: the expected object there means the completion went through, and its
// ETag is the result. `abort` returns whether the upload was already gone
// (NoSuchUpload): then, unless `cancel` fired, the completion has taken it
// and the server is still assembling the object, and the key is looked at
// again, at growing intervals, until the object is there or as long again as
// the completion's own wait for its answer (sdk::answer_wait_limit) has
// passed. Otherwise, and on every other failure after calling `abort`:
// `cancelled` "The operation was cancelled." when `cancel` fired, else the
// request's failure (errors.hpp).
Result<std::optional<std::string>> complete_multipart_settled(const sdk::S3Client& client,
                                                              const sdk::CompleteMultipartUploadRequest& request,
                                                              const ExpectedObject& expected,
                                                              const rt::CancellationToken& cancel,
                                                              const std::function<bool()>& abort);

}  // namespace orvane::aws

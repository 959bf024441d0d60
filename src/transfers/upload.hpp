// One attempt of an upload job: a local file sent as one PutObject or, from
// the multipart threshold up, as a multipart upload with several parts in
// flight and per-part retries; and the empty object that stands for an
// uploaded folder without content.
//
// The local file is streamed from disk (never held in memory) and checked
// before and after: a file that changes while it is read fails the upload
// with `integrity` instead of leaving a mix of old and new bytes behind. A
// multipart upload is checked before it is completed (and after every part)
// and aborted when the file changed, so no torn object is ever assembled; a
// single PutObject can only be checked once the object is written, so the
// torn object is then removed again when it is still the one this attempt
// wrote. A multipart upload that fails or is cancelled is aborted.
//
// Thread-safety: each call works on its own state and blocks its calling
// (job) thread; the parts of a multipart upload run on worker threads of
// their own that are joined before the call returns. Progress goes only
// through the job's atomic counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "runtime/cancellation.hpp"
#include "sdk/s3_client.hpp"
#include "storage/transfer_settings.hpp"
#include "transfers/job.hpp"

namespace orvane {

// What an upload attempt uses of its job.
struct UploadContext {
  const sdk::S3Client& client;        // bound to the region of the action's bucket
  TransferSettings settings;          // taken when the attempt began
  const rt::CancellationToken& token;  // the job's own token
  JobProgress& progress;
  // The job's id, under which a completion whose answer may be lost is
  // recorded (SentWrites); none: nothing is recorded or looked up.
  std::optional<Uuid> job_id = std::nullopt;
};

// The size and last-write time of a local file, and its identity. Two states
// are equal when every field is: a file replaced while it is read keeps its
// size and last-write time when the replacement copies them (cp -p,
// rsync -t, tar), but then it is another file (device and inode) or it was
// written (the change time, which no program can set back).
struct LocalFileState {
  std::uint64_t size = 0;
  std::optional<std::chrono::system_clock::time_point> modified;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::chrono::system_clock::time_point changed;
  friend bool operator==(const LocalFileState&, const LocalFileState&) = default;
};

// The metadata of `path`, links followed. A path that is not a regular file
// (a folder, a FIFO, a device, a socket) fails with invalid_input
// "\"{}\" is not a regular file." before anything opens it; other failures go
// through app_error_from_io.
Result<LocalFileState> local_file_state(const std::filesystem::path& path);

// The media type registered for the file name's extension (the text after
// its last dot, compared without regard to letter case); none for a name
// without an extension (a leading dot starts none), an unknown extension, or
// a path without a file name.
std::optional<std::string> content_type_for_path(const std::filesystem::path& path);

// A request body over `length` bytes of `path` from `offset`, and the
// progress reporting that goes with it: every byte the client sends is added
// to the job's bytes_done; when the client sends the request again (its own
// retry, a rewind) the count it reports starts over, and the bytes counted
// for the earlier send are taken back first, so no byte is counted twice.
struct FileRangeUpload {
  sdk::FileRangeBody body;
  // The client's progress callback for this body.
  std::function<void(std::uint64_t sent, std::uint64_t received)> on_progress;
  // Bytes currently counted in bytes_done for this body.
  std::shared_ptr<std::atomic<std::uint64_t>> reported;
  JobProgress* progress = nullptr;
  // Takes back every byte this body has counted (after a failed send).
  void take_back() const;
};
FileRangeUpload file_range_body(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
                                JobProgress& progress);

// One attempt of an upload-file job: the file's state (bytes_total), the skip
// test, the request (single or multipart), the change check and the size
// check of the stored object. Skipped "An object with this key already
// exists." under the skip policy when the key exists, unless the object
// there is the one an earlier attempt of the job wrote from the file as
// it still is (SentWrites): that attempt's answer or its checks were lost,
// and the upload is done, under either policy, without sending the file
// again.
Result<JobOutcome> upload_file(const UploadContext& context, const UploadFile& action);

// One attempt of a folder-marker job: skipped "The folder already exists."
// when the key exists, otherwise an empty PutObject.
Result<JobOutcome> upload_folder_marker(const UploadContext& context, const FolderMarker& action);

// PutObject of the whole file, cancelled with the job.
Result<void> upload_single(const UploadContext& context, const std::string& bucket, const std::string& key,
                           const std::filesystem::path& path, std::uint64_t size,
                           const std::optional<std::string>& content_type);

// HeadObject of the key; integrity "The uploaded object has {} bytes,
// expected {}." when its size is not `size`.
Result<void> verify_remote_size(const UploadContext& context, const std::string& bucket, const std::string& key,
                                std::uint64_t size);

// ---------------------------------------------------------------------------
// Multipart

struct UploadPartPlan {
  std::uint64_t part_size = 0;
  std::uint64_t part_count = 0;
  std::uint32_t concurrency = 1;
};
// Part size: the largest of part_size_mib MiB, ceil(size / 10,000) raised to
// a whole MiB, and 5 MiB; at least one part; concurrency 0 counts as 1.
UploadPartPlan plan_upload_parts(std::uint64_t size, std::uint32_t part_size_mib, std::uint32_t part_concurrency);

// Begins the upload, sends the parts, checks that the file still matches
// `before`, completes the upload with the parts in part-number order. Any
// failure after the upload was begun (a part, the change check, the
// completion, a cancellation) aborts it before the error is returned. The
// completion is cancelled with the job; when its answer is lost (the
// connection closed, no answer came in time, the job was cancelled once it
// was sent), the object its parts make at the key means it went through
// (aws::complete_multipart_settled).
Result<void> upload_file_multipart(const UploadContext& context, const std::string& bucket, const std::string& key,
                                   const std::filesystem::path& path, const LocalFileState& before,
                                   const std::optional<std::string>& content_type);

// Sends every part, at most plan.concurrency at a time, each under
// retry_transient with 4 attempts, and returns them sorted by part number.
// The first part to fail decides the error; a cancellation drops the parts in
// flight. When `before` is given, the file is checked after every part and a
// change fails with integrity.
Result<std::vector<sdk::CompletedPart>> upload_multipart(const UploadContext& context, const std::string& bucket,
                                                         const std::string& key, const std::string& upload_id,
                                                         const std::filesystem::path& path, std::uint64_t size,
                                                         const std::optional<LocalFileState>& before = std::nullopt);

// AbortMultipartUpload, sent even after a cancellation; a failure is only
// logged ("failed to abort multipart upload"). An upload that is no longer
// there (NoSuchUpload: completed or aborted already) is no failure, and is
// the one case that returns true.
bool abort_multipart(const sdk::S3Client& client, const std::string& bucket, const std::string& key,
                     const std::string& upload_id);

// Stable, ascending by part number.
void sort_parts_by_number(std::vector<sdk::CompletedPart>& parts);

// The wait before the next try of an operation whose try `attempt` failed
// with `code`; retry_delay unless a test replaces it.
using RetryDelayFn = std::function<std::chrono::nanoseconds(ErrorCode code, std::uint32_t attempt)>;

// Runs `operation` up to `max_attempts` times while it fails with a
// retryable error, sleeping `delay(code, attempt)` between tries; the token
// is checked before every try and cuts a sleep short (cancelled "The
// operation was cancelled."). The operation itself is handed the token and
// must give up soon after it fires.
template <class T>
Result<T> retry_transient(std::uint32_t max_attempts, const rt::CancellationToken& token,
                          const std::function<Result<T>(std::uint32_t attempt)>& operation,
                          const RetryDelayFn& delay = {});

// After try `attempt` failed with `error`: nothing when another try is due
// (the wait is over and the token is not cancelled), otherwise the error to
// give up with (`error` itself, or cancelled).
Result<void> retry_transient_wait(const AppError& error, std::uint32_t attempt, std::uint32_t max_attempts,
                                  const rt::CancellationToken& token, const RetryDelayFn& delay);
AppError upload_cancelled_error();

template <class T>
Result<T> retry_transient(std::uint32_t max_attempts, const rt::CancellationToken& token,
                          const std::function<Result<T>(std::uint32_t attempt)>& operation,
                          const RetryDelayFn& delay) {
  if (token.is_cancelled()) return fail(upload_cancelled_error());
  for (std::uint32_t attempt = 1;; ++attempt) {
    Result<T> result = operation(attempt);
    if (token.is_cancelled()) return fail(upload_cancelled_error());
    if (result) return result;
    TRY_VOID(retry_transient_wait(result.error(), attempt, max_attempts, token, delay));
  }
}

// The delay the multipart parts use; a test may shorten it. An empty
// function restores retry_delay.
void set_part_retry_delay_for_testing(RetryDelayFn delay);

}  // namespace orvane

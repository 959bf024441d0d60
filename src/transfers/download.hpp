// One attempt of a download job: the object is streamed into a partial file
// beside its target and moved into place in one rename once it is complete
// and on disk, so the final name only ever holds the old file or the whole
// new one. A broken stream resumes within the attempt from the bytes already
// written, with a Range request guarded by the object's ETag.
//
// Thread-safety: each call works on its own files and state; it runs on the
// calling (job) thread and blocks on file and network operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "runtime/cancellation.hpp"
#include "transfers/job.hpp"

namespace orvane {

namespace sdk {
class S3Client;
}

// What one attempt uses of its job.
struct DownloadContext {
  const sdk::S3Client& client;
  const rt::CancellationToken& token;  // watched while waiting for a response, a chunk or a resume wait
  JobProgress& progress;               // bytes_done grows per chunk; bytes_total set from Content-Length
  const Uuid& job_id;                  // names the partial file, the same for every attempt
};

// Write buffer between the response body and the partial file.
inline constexpr std::size_t kDownloadBufferBytes = 262144;
// Resumes of a broken transfer within one attempt.
inline constexpr std::uint32_t kMaxDownloadResumes = 5;

struct PartialDownload {
  std::uint64_t received = 0;
  // The object's Last-Modified in whole seconds since 1970-01-01 UTC (an
  // earlier time is held to 0); none when the response carried none.
  std::optional<std::int64_t> modified;
};

// Saves the object as `action.target_path` under the job's local conflict
// policy, which is applied before the transfer and again when the file is
// moved into place. A key ending in "/" only creates the folder. Under
// "rename" and "skip" a file that appears at the target while the object
// arrives is never replaced. The partial file is removed after any failure,
// cancellation or skip.
Result<JobOutcome> download_file(const DownloadContext& context, const Download& action);

// Streams the object into `partial_path` (created or truncated), resuming a
// broken stream up to five times from the bytes already written. A resume is
// made only when the first response carried an ETag (sent as If-Match), so a
// replaced object is never spliced onto the old one's bytes; the resumed
// response must carry the same ETag (integrity otherwise, whatever the
// service made of If-Match) and continue at the requested offset of an
// object of the first response's size. The partial file is never opened
// through a symbolic link. Ends with the file synced and closed, and the
// byte count checked against the first Content-Length.
Result<PartialDownload> download_to_partial(const DownloadContext& context, const std::string& bucket,
                                            const std::string& key, const std::filesystem::path& partial_path);

// Sets the file's modification time (seconds since 1970) and leaves its
// access time alone. Every failure is ignored.
void set_file_modified_time(const std::filesystem::path& path, std::int64_t unix_seconds);

}  // namespace orvane

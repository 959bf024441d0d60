/*
 * Uploads local files and empty folder markers to S3 buckets on behalf of transfer jobs.
 * upload_file takes a stat snapshot of the file, picks a single PutObject or a multipart upload by
 * size, and compares later snapshots with the first, so a file modified meanwhile ends in an
 * error. The multipart path creates the upload, sends its parts through a pool with retries per
 * part, rechecks the file, and then completes or aborts. Attempts of one job share the
 * sent_writes() registry, through which a later attempt recognises an object an earlier one
 * already wrote. Sending threads report bytes into the atomic counters of the job's progress.
 */
#include "transfers/upload.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "aws/errors.hpp"
#include "aws/objects.hpp"
#include "aws/written_object.hpp"
#include "lib/ascii.hpp"
#include "lib/log.hpp"
#include "lib/part_pool.hpp"
#include "lib/utf8.hpp"
#include "transfers/retry_policy.hpp"
#include "transfers/sent_writes.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUploadTarget = "orvane_lib::transfers::upload";
constexpr std::string_view kRetryTarget = "orvane_lib::transfers::retry";
constexpr std::uint64_t kMiB = 1048576;
// S3 refuses a multipart upload when a part other than the last is smaller than 5 MiB, so
// plan_upload_parts never plans a smaller part size, whatever the settings say.
constexpr std::uint64_t kMinPartSize = 5 * kMiB;
// S3 accepts part numbers 1 to 10000. plan_upload_parts enlarges the parts of very large files to
// stay within this.
constexpr std::uint64_t kMaxParts = 10000;
// The limit on tries for one part, not for the whole job. retry_transient_wait gives up once the
// attempt number reaches it.
constexpr std::uint32_t kPartAttempts = 4;

// Shared by the single and the multipart path, so the user reads the same text whichever check
// notices the change.
constexpr std::string_view kFileChanged =
    "The file changed while it was being uploaded. Upload it again once it is no longer being modified.";

// Extensions (lower case, sorted) and their registered media types.
struct MediaType {
  std::string_view extension;
  std::string_view type;
};
constexpr std::array kMediaTypes = std::to_array<MediaType>({
    {"3g2", "video/3gpp2"},
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ai", "application/postscript"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"apk", "application/vnd.android.package-archive"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz", "application/x-bzip"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cab", "application/vnd.ms-cab-compressed"},
    {"cer", "application/pkix-cert"},
    {"class", "application/java-vm"},
    {"conf", "text/plain"},
    {"cpp", "text/x-c"},
    {"crt", "application/x-x509-ca-cert"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"deb", "application/x-debian-package"},
    {"dll", "application/octet-stream"},
    {"dmg", "application/x-apple-diskimage"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dot", "application/msword"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/octet-stream"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/x-c"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"iso", "application/x-iso9660-image"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"key", "application/vnd.apple.keynote"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"},
    {"log", "text/plain"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"msi", "application/x-msdownload"},
    {"numbers", "application/vnd.apple.numbers"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pages", "application/vnd.apple.pages"},
    {"parquet", "application/vnd.apache.parquet"},
    {"pdf", "application/pdf"},
    {"pem", "application/x-pem-file"},
    {"php", "application/x-httpd-php"},
    {"pkg", "application/octet-stream"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rpm", "application/x-rpm"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"toml", "application/toml"},
    {"ts", "video/vnd.dlna.mpeg-tts"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/vcard"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xz", "application/x-xz"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
});

// content_type_for_path searches the table with std::lower_bound, which needs this order. An entry
// added in the wrong place stops the build instead of making some lookups miss. Digits sort before
// letters, so "mp4" comes before "mpeg".
static_assert(std::is_sorted(kMediaTypes.begin(), kMediaTypes.end(),
                             [](const MediaType& a, const MediaType& b) { return a.extension < b.extension; }));

AppError integrity(std::string message) { return AppError::with_message(ErrorCode::Integrity, std::move(message)); }

// Guards g_part_delay, which set_part_retry_delay_for_testing may replace while uploads are
// running.
std::mutex g_delay_mutex;
RetryDelayFn g_part_delay;

// Returns a copy, so the function is later called without holding the lock and a running upload
// keeps the delay it started with. An empty function means that retry_transient_wait uses
// retry_delay.
RetryDelayFn part_retry_delay() {
  std::lock_guard lock(g_delay_mutex);
  return g_part_delay;
}

// Removes the object this attempt wrote with a single PutObject when it is
// still that object (same ETag): its bytes may mix two versions of the file.
void remove_torn_object(const UploadContext& context, const std::string& bucket, const std::string& key,
                        const std::optional<std::string>& etag) {
  // Without an ETag the object cannot be told from one written by somebody else, so it is left in
  // place.
  if (!etag) return;
  sdk::HeadObjectRequest head;
  head.bucket = bucket;
  head.key = key;
  // The request is conditional on the ETag, and the answer's ETag is compared once more below. If
  // the key was overwritten or removed since our write, the function returns without deleting
  // anything.
  head.if_match = *etag;
  auto current = context.client.head_object(head, rt::CancellationToken());
  if (!current || current->etag != etag) return;
  sdk::DeleteObjectRequest remove;
  remove.bucket = bucket;
  remove.key = key;
  // Uses a fresh token so that the cleanup still runs when the job has been cancelled. A failure
  // is only logged, because upload_file reports the changed file as the job's error in either
  // case.
  auto removed = context.client.delete_object(remove, rt::CancellationToken());
  if (!removed) {
    log::warn(kUploadTarget, "failed to remove an object whose file changed during its upload",
              {{"error", aws::app_error_from_sdk(removed.error()).message}});
  }
}

}  // namespace

AppError upload_cancelled_error() { return cancelled_error(); }

// Takes the snapshot that all change checks compare. stat follows symbolic links, so the state is
// that of the target file. A path that cannot be read yields the I/O error.
Result<LocalFileState> local_file_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is saved at once, because later library calls may overwrite it before both uses below.
    int err = errno;
    return fail(app_error_from_io(std::error_code(err, std::generic_category()), io_error_description(err)));
  }
  // Directories, pipes, sockets and devices are refused here: they have no fixed byte content that
  // a size and an offset could describe.
  if (!S_ISREG(st.st_mode)) {
    return fail(AppError::with_message(ErrorCode::InvalidInput, fmt::format("\"{}\" is not a regular file.",
                                                                            path.string())));
  }
  // Joins seconds and nanoseconds and truncates to the resolution of system_clock, so fractions of
  // a second survive as far as that clock can hold them.
  auto time_of = [](const struct timespec& t) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
  };
  LocalFileState state;
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.modified = time_of(st.st_mtim);
  // Device and inode identify the file itself, so a different file renamed over the path can be
  // noticed even when size and modification time agree.
  state.device = static_cast<std::uint64_t>(st.st_dev);
  state.inode = static_cast<std::uint64_t>(st.st_ino);
  // The inode change time also moves when a program rewrites the file and then sets the old
  // modification time back.
  state.changed = time_of(st.st_ctim);
  return state;
}

// Looks only at the text after the last dot: "backup.tar.gz" is looked up as "gz" and gives
// "application/gzip". No result means that the request is sent without a content type chosen here.
std::optional<std::string> content_type_for_path(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string name = path.filename().string();
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  // A name without a dot, such as "README", has no extension, and neither has one whose only dot
  // comes first, such as ".profile".
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string_view extension = std::string_view(name).substr(dot + 1);
  // A name ending in a dot, such as "notes.", has an empty extension and gets no type.
  if (extension.empty() || !valid_utf8(extension)) return std::nullopt;
  const std::string lower = ascii_lower(extension);
  auto it = std::lower_bound(kMediaTypes.begin(), kMediaTypes.end(), lower,
                             [](const MediaType& m, const std::string& e) { return m.extension < e; });
  // lower_bound returns the first entry that is not smaller, which need not be a match: "jpf"
  // lands on "jpg". Equality therefore has to be checked as well.
  if (it == kMediaTypes.end() || it->extension != lower) return std::nullopt;
  return std::string(it->type);
}

// Removes from the job's total what this body has added so far. The exchange sets the count to 0,
// so a second call subtracts nothing. A default-constructed value without counters is left alone.
void FileRangeUpload::take_back() const {
  if (!reported || !progress) return;
  const std::uint64_t counted = reported->exchange(0);
  if (counted) progress->bytes_done.fetch_sub(static_cast<std::int64_t>(counted));
}

// Builds a body for one byte range along with its progress callback. The callback and the returned
// value share the `reported` counter, which is how take_back knows what was counted. `progress` is
// held by reference and pointer, so it must outlive both.
FileRangeUpload file_range_body(const fs::path& path, std::uint64_t offset, std::uint64_t length,
                                JobProgress& progress) {
  FileRangeUpload upload;
  upload.body = sdk::FileRangeBody{path, offset, length};
  upload.reported = std::make_shared<std::atomic<std::uint64_t>>(0);
  upload.progress = &progress;
  // The client reports the bytes of its current send; a new send starts again
  // from 0, so the difference to what was counted is taken back or added.
  upload.on_progress = [reported = upload.reported, length, &progress](std::uint64_t sent, std::uint64_t) {
    // Caps the report at the range's length, so one body can never add more than its own bytes to
    // the job.
    sent = std::min(sent, length);
    // Swapping the new count in yields the previous one atomically. If 500 bytes were counted and
    // a new send reports 200, the delta is -300 and the total drops by 300; a report of 700 would
    // have added 200.
    const std::uint64_t before = reported->exchange(sent);
    const auto delta = static_cast<std::int64_t>(sent) - static_cast<std::int64_t>(before);
    if (delta != 0) progress.bytes_done.fetch_add(delta);
  };
  return upload;
}

namespace {

// PutObject of the whole file; the ETag of the written object on success.
Result<std::optional<std::string>> put_whole_file(const UploadContext& context, const std::string& bucket,
                                                  const std::string& key, const fs::path& path, std::uint64_t size,
                                                  const std::optional<std::string>& content_type) {
  // Stops before any request is made when the job is already cancelled.
  if (context.token.is_cancelled()) return fail(cancelled_error());
  FileRangeUpload body = file_range_body(path, 0, size, context.progress);
  sdk::PutObjectRequest put;
  put.bucket = bucket;
  put.key = key;
  put.body = body.body;
  put.headers.content_type = content_type;
  put.progress = body.on_progress;
  auto result = context.client.put_object(put, context.token);
  if (!result) {
    // A cancelled request also comes back as an SDK error. Testing the token first makes the job
    // end as cancelled rather than as failed.
    if (context.token.is_cancelled()) return fail(cancelled_error());
    return fail(aws::app_error_from_sdk(result.error()));
  }
  // Whatever the client's last callback saw, the whole body went out.
  body.on_progress(size, 0);
  return result->etag;
}

}  // namespace

// Sends the file in one request and drops the ETag. It compares neither the file's state nor the
// remote size, and it records nothing in sent_writes(); upload_file does those steps around
// put_whole_file itself.
Result<void> upload_single(const UploadContext& context, const std::string& bucket, const std::string& key,
                           const fs::path& path, std::uint64_t size, const std::optional<std::string>& content_type) {
  TRY(put_whole_file(context, bucket, key, path, size, content_type));
  return {};
}

// Asks the service for the stored object and compares its size with the local one. A difference is
// an integrity error, and a failed lookup is passed on as it is.
Result<void> verify_remote_size(const UploadContext& context, const std::string& bucket, const std::string& key,
                                std::uint64_t size) {
  aws::ObjectDetails details = TRY(aws::fetch_object_details(context.client, bucket, key));
  if (details.size != size) {
    return fail(integrity(fmt::format("The uploaded object has {} bytes, expected {}.", details.size, size)));
  }
  return {};
}

namespace {

// Whether the key holds the object an earlier attempt of the job wrote
// from the file as it is now (see SentWrites).
Result<bool> holds_earlier_upload(const UploadContext& context, const UploadFile& action,
                                  const LocalFileState& now) {
  // Without a job ID nothing was remembered under it, so there is no earlier attempt to recognise.
  if (!context.job_id) return false;
  const std::optional<SentWrite> sent = sent_writes().find(*context.job_id);
  // If the file differs from the state recorded with the write, the stored object is outdated even
  // when it is ours, and the file has to be sent again.
  if (!sent || sent->file != now) return false;
  auto found = aws::fetch_object_details(context.client, action.bucket, action.key);
  if (!found) {
    const ErrorCode code = found.error().code;
    // A missing key simply means that there is nothing to reuse. Other errors end the attempt,
    // since they leave open what the key holds.
    if (code == ErrorCode::NoSuchKey || code == ErrorCode::NotFound) return false;
    return fail(std::move(found.error()));
  }
  return aws::is_expected_object(sent->object, *found);
}

}  // namespace

// The order of steps matters: snapshot, look for an earlier attempt's object, conflict check,
// send, second snapshot, remote size. The first snapshot is the reference for all later
// comparisons and gives the size that is sent and verified.
Result<JobOutcome> upload_file(const UploadContext& context, const UploadFile& action) {
  const LocalFileState before = TRY(local_file_state(action.local_path));
  context.progress.bytes_total.store(before.size);
  // Used only for Completed and Skipped. The error returns bypass it and so keep the remembered
  // write, which the job's next attempt needs to recognise its own object.
  auto done = [&](JobOutcome outcome) {
    if (context.job_id) sent_writes().forget(*context.job_id);
    return outcome;
  };

  // Has to come before the Skip check. Otherwise an object written by this job's previous attempt
  // would count as a conflict, and a finished upload would be reported as Skipped.
  if (TRY(holds_earlier_upload(context, action, before))) {
    // Nothing is sent on this path, so the counter is set to the full size by hand.
    context.progress.bytes_done.store(static_cast<std::int64_t>(before.size));
    return done(JobOutcome{TransferStatus::Completed, std::nullopt});
  }
  if (action.conflict == RemoteConflict::Skip) {
    if (TRY(aws::object_exists(context.client, action.bucket, action.key))) {
      return done(JobOutcome{TransferStatus::Skipped, "An object with this key already exists."});
    }
  }
  const std::optional<std::string> content_type = content_type_for_path(action.local_path);

  const std::uint64_t threshold = std::uint64_t{context.settings.multipart_threshold_mib} * kMiB;
  std::optional<std::string> single_etag;
  // A file exactly as large as the threshold goes multipart: with a setting of 16, that is
  // 16777216 bytes or more. A setting of 0 sends even an empty file this way.
  const bool multipart = before.size >= threshold;
  if (multipart) {
    context.progress.multipart.store(true);
    TRY_VOID(upload_file_multipart(context, action.bucket, action.key, action.local_path, before, content_type));
  } else {
    single_etag = TRY(put_whole_file(context, action.bucket, action.key, action.local_path, before.size,
                                     content_type));
    // From its answer on the key holds the file, whatever the checks below
    // find: an attempt that fails in them leaves the job's own object there.
    if (context.job_id && single_etag) {
      sent_writes().remember(*context.job_id, SentWrite{aws::ExpectedObject{single_etag, before.size}, "", before});
    }
  }

  // Looks at the file again after the last byte was read. This is the only change check the single
  // request gets.
  const LocalFileState after = TRY(local_file_state(action.local_path));
  if (after != before) {
    // A multipart upload was checked before it was completed, so its object
    // holds bytes read before any change; a single request may have sent a
    // mix of the old and new file.
    if (!multipart) remove_torn_object(context, action.bucket, action.key, single_etag);
    return fail(integrity(std::string(kFileChanged)));
  }
  // Runs last, for both ways of sending. When it fails, the remembered write stays, so a retry can
  // find the object by its ETag and size instead of sending the file again.
  TRY_VOID(verify_remote_size(context, action.bucket, action.key, before.size));
  return done(JobOutcome{TransferStatus::Completed, std::nullopt});
}

// Writes an empty object under the marker's key. An object already there is left untouched and
// reported as Skipped, so repeating the job does no harm.
Result<JobOutcome> upload_folder_marker(const UploadContext& context, const FolderMarker& action) {
  if (TRY(aws::object_exists(context.client, action.bucket, action.key))) {
    return JobOutcome{TransferStatus::Skipped, "The folder already exists."};
  }
  sdk::PutObjectRequest put;
  put.bucket = action.bucket;
  put.key = action.key;
  put.body = sdk::MemoryBody{};
  // Runs under a fresh token, so a cancellation of the job does not interrupt this request.
  auto result = context.client.put_object(put, rt::CancellationToken());
  if (!result) return fail(aws::app_error_from_sdk(result.error()));
  return JobOutcome{TransferStatus::Completed, std::nullopt};
}

// ---------------------------------------------------------------------------
// Multipart

UploadPartPlan plan_upload_parts(std::uint64_t size, std::uint32_t part_size_mib, std::uint32_t part_concurrency) {
  std::uint64_t spread = (size + kMaxParts - 1) / kMaxParts;
  // Rounds up to a whole MiB. Rounding up can only lower the number of parts, so the limit still
  // holds.
  spread = (spread + kMiB - 1) / kMiB * kMiB;
  UploadPartPlan plan;
  plan.part_size = std::max({std::uint64_t{part_size_mib} * kMiB, spread, kMinPartSize});
  // The division rounds up to include a shorter last part. An empty file still gets one part, of
  // length 0, so there is something to complete.
  plan.part_count = std::max<std::uint64_t>(1, (size + plan.part_size - 1) / plan.part_size);
  // A configured concurrency of 0 would leave no worker to send parts, so it becomes 1.
  plan.concurrency = std::max<std::uint32_t>(part_concurrency, 1);
  return plan;
}

// S3 wants the parts of a completion in ascending order of their numbers, while parallel sends can
// finish in any order.
void sort_parts_by_number(std::vector<sdk::CompletedPart>& parts) {
  std::stable_sort(parts.begin(), parts.end(), [](const sdk::CompletedPart& a, const sdk::CompletedPart& b) {
    return a.part_number < b.part_number;
  });
}

// Replaces the wait between part tries for the whole process. upload_multipart copies the function
// when it starts, so only later uploads see the change; passing an empty function restores the
// normal delays.
void set_part_retry_delay_for_testing(RetryDelayFn delay) {
  std::lock_guard lock(g_delay_mutex);
  g_part_delay = std::move(delay);
}

// Decides what follows a failed try. Success means that the wait is over and the caller may try
// again; an error means stop and is the one to report. With a maximum of 4, a retryable error on
// attempt 3 waits, and on attempt 4 it is returned unchanged.
Result<void> retry_transient_wait(const AppError& error, std::uint32_t attempt, std::uint32_t max_attempts,
                                  const rt::CancellationToken& token, const RetryDelayFn& delay) {
  if (error.code == ErrorCode::Cancelled && token.is_cancelled()) return fail(cancelled_error());
  if (!error.retryable || attempt >= max_attempts) return fail(error);
  const std::string attempt_text = std::to_string(attempt);
  log::debug(kRetryTarget, "retrying after transient error",
             {{"attempt", attempt_text}, {"code", error_code_name(error.code)}});
  const auto wait = delay ? delay(error.code, attempt) : retry_delay(error.code, attempt);
  TRY_VOID(sleep_cancellable(wait, token));
  // Catches a cancellation that arrives just as the wait ends, so that no further try starts.
  if (token.is_cancelled()) return fail(cancelled_error());
  return {};
}

// Returns true only if the service no longer knows the upload ID, as happens once an upload was
// completed or aborted. False covers both a successful abort and a failed one; a failure is logged
// and does not replace the caller's own error.
bool abort_multipart(const sdk::S3Client& client, const std::string& bucket, const std::string& key,
                     const std::string& upload_id) {
  sdk::AbortMultipartUploadRequest abort;
  abort.bucket = bucket;
  abort.key = key;
  abort.upload_id = upload_id;
  // Not cancellable: it also runs after the job was cancelled.
  auto result = client.abort_multipart_upload(abort, rt::CancellationToken());
  if (result) return false;
  if (result.error().code == "NoSuchUpload") return true;
  log::warn(kUploadTarget, "failed to abort multipart upload",
            {{"error", aws::app_error_from_sdk(result.error()).message}});
  return false;
}

namespace {

// One try of one part: UploadPart over the part's byte range. A failed try
// takes back the bytes its body had counted.
Result<sdk::CompletedPart> send_part(const UploadContext& context, const sdk::UploadPartRequest& base,
                                     const fs::path& path, std::uint64_t offset, std::uint64_t length,
                                     const rt::CancellationToken& token) {
  FileRangeUpload body = file_range_body(path, offset, length, context.progress);
  sdk::UploadPartRequest part = base;
  part.body = body.body;
  part.progress = body.on_progress;
  auto result = context.client.upload_part(part, token);
  if (!result) {
    // Without this, the bytes of a failed try would stay in the job's total if no further try
    // follows.
    body.take_back();
    if (token.is_cancelled()) return fail(cancelled_error());
    return fail(aws::app_error_from_sdk(result.error()));
  }
  // Raises the count to the full length if the last callback stopped short. When everything was
  // already reported, the difference is 0.
  body.on_progress(length, 0);
  // The completion request needs the part's number together with the ETag and checksums from this
  // answer.
  return sdk::CompletedPart{part.part_number, result->etag, result->checksums};
}

}  // namespace

// Sends all parts of an upload that already exists and returns what the completion needs. It
// neither completes nor aborts, so on an error the caller must abort the upload. Without `before`,
// the file is not checked for changes between parts.
Result<std::vector<sdk::CompletedPart>> upload_multipart(const UploadContext& context, const std::string& bucket,
                                                         const std::string& key, const std::string& upload_id,
                                                         const fs::path& path, std::uint64_t size,
                                                         const std::optional<LocalFileState>& before) {
  const UploadPartPlan plan =
      plan_upload_parts(size, context.settings.part_size_mib, context.settings.part_concurrency);
  const RetryDelayFn delay = part_retry_delay();

  // The parts in flight are dropped without waiting for their answers when
  // the job is cancelled or a part fails.
  auto send_one = [&](std::uint64_t index, const rt::CancellationToken& parts_token) -> Result<sdk::CompletedPart> {
    const std::uint64_t offset = index * plan.part_size;
    // The last part takes what is left: 20 MiB in parts of 8 MiB gives offsets 0, 8 and 16 MiB and
    // lengths 8, 8 and 4 MiB.
    const std::uint64_t length = std::min(plan.part_size, size - offset);
    sdk::UploadPartRequest base;
    base.bucket = bucket;
    base.key = key;
    base.upload_id = upload_id;
    // The pool counts from 0, S3 part numbers from 1.
    base.part_number = static_cast<int>(index + 1);
    std::function<Result<sdk::CompletedPart>(std::uint32_t)> attempt = [&](std::uint32_t) {
      return send_part(context, base, path, offset, length, parts_token);
    };
    // Retries only this part, on the pool's token, so a stop of the pool also ends a wait between
    // tries.
    Result<sdk::CompletedPart> sent = retry_transient(kPartAttempts, parts_token, attempt, delay);
    if (sent && before) {
      // A change seen now fails the upload before more parts are read.
      auto now = local_file_state(path);
      if (!now) return fail(std::move(now.error()));
      if (*now != *before) return fail(integrity(std::string(kFileChanged)));
    }
    return sent;
  };
  auto outcome = run_part_pool<sdk::CompletedPart>(plan.part_count, plan.concurrency, context.token, send_one,
                                                   [](std::uint64_t) {});
  // Cancellation is tested first, so a part that failed along with it does not turn a cancelled
  // job into a failed one.
  if (outcome.cancelled) return fail(cancelled_error());
  if (outcome.failure) return fail(std::move(*outcome.failure));
  return std::move(outcome.parts);
}

Result<void> upload_file_multipart(const UploadContext& context, const std::string& bucket, const std::string& key,
                                   const fs::path& path, const LocalFileState& before,
                                   const std::optional<std::string>& content_type) {
  sdk::CreateMultipartUploadRequest create;
  create.bucket = bucket;
  create.key = key;
  create.headers.content_type = content_type;
  // Not cancellable: a request dropped halfway could leave an upload at the service whose ID is
  // never learned and which therefore could not be aborted.
  auto created = context.client.create_multipart_upload(create, rt::CancellationToken());
  if (!created) return fail(aws::app_error_from_sdk(created.error()));
  if (!created->upload_id || created->upload_id->empty()) {
    return fail(AppError::with_message(ErrorCode::Service, "The service did not return an upload ID."));
  }
  const std::string upload_id = *created->upload_id;

  auto parts = upload_multipart(context, bucket, key, upload_id, path, before.size, before);
  if (!parts) {
    // Parts already stored remain at the service until the upload is completed or aborted, so each
    // error exit before the completion aborts first.
    abort_multipart(context.client, bucket, key, upload_id);
    return fail(std::move(parts.error()));
  }
  // Every byte has been read: the object is assembled only when the file is
  // still the one the upload began with.
  auto now = local_file_state(path);
  // A file that can no longer be read counts as changed. The order of the tests also keeps `*now`
  // from being read when there is no state.
  if (!now || *now != before) {
    abort_multipart(context.client, bucket, key, upload_id);
    if (!now) return fail(std::move(now.error()));
    return fail(integrity(std::string(kFileChanged)));
  }

  sdk::CompleteMultipartUploadRequest complete;
  complete.bucket = bucket;
  complete.key = key;
  complete.upload_id = upload_id;
  complete.parts = std::move(*parts);
  complete.object_size = before.size;
  // Computed from `complete.parts` because `parts` has just been moved from. It is the ETag and
  // size the finished object should show, which lets a later attempt identify it.
  const aws::ExpectedObject expected{aws::multipart_etag(complete.parts), before.size};
  // From the moment the completion is sent the key may hold the file, even
  // when its answer never arrives.
  if (context.job_id) sent_writes().remember(*context.job_id, SentWrite{expected, std::string(), before});
  TRY(aws::complete_multipart_settled(context.client, complete, expected, context.token,
                                      [&] { return abort_multipart(context.client, bucket, key, upload_id); }));
  return {};
}

}  // namespace orvane

#include "transfers/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "aws/errors.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "sdk/s3_client.hpp"
#include "storage/file_utils.hpp"
#include "transfers/paths.hpp"
#include "transfers/retry_policy.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "orvane_lib::transfers::download";

// The partial file behind a write buffer. Writes strictly in order.
class PartialWriter {
 public:
  explicit PartialWriter(int fd) : fd_(fd) { buffer_.reserve(kDownloadBufferBytes); }
  ~PartialWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartialWriter(const PartialWriter&) = delete;
  PartialWriter& operator=(const PartialWriter&) = delete;

  // 0 or an errno.
  int write(std::string_view data) {
    if (buffer_.size() + data.size() <= kDownloadBufferBytes) {
      buffer_.append(data);
      return 0;
    }
    if (int err = flush()) return err;
    if (data.size() >= kDownloadBufferBytes) return write_all(data);
    buffer_.append(data);
    return 0;
  }

  int flush() {
    int err = write_all(buffer_);
    buffer_.clear();
    return err;
  }

  // Drops everything written so far and starts the file over.
  int restart() {
    buffer_.clear();
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return errno;
    return 0;
  }

  int sync_and_close() {
    if (int err = flush()) return err;
    if (::fsync(fd_) != 0) return errno;
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return errno;
    return 0;
  }

 private:
  int write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }

  int fd_;
  std::string buffer_;
};

AppError io_error(int err) { return app_error_from_io(std::error_code(err, std::generic_category())); }

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "bytes FIRST-LAST/TOTAL": whether it starts at `offset` and, when both are
// known, belongs to an object of `total` bytes.
bool content_range_continues(const std::optional<std::string>& header, std::uint64_t offset, std::uint64_t total) {
  if (!header) return false;
  std::string_view text = *header;
  if (!text.starts_with("bytes ")) return false;
  text.remove_prefix(6);
  const auto dash = text.find('-');
  const auto slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
  auto first = parse_u64(text.substr(0, dash));
  if (!first || *first != offset) return false;
  std::string_view total_text = text.substr(slash + 1);
  if (total_text == "*") return true;
  auto whole = parse_u64(total_text);
  return whole && *whole == total;
}

enum class Presence { Absent, Present };

// Something at `path`, a dangling link included; any failure other than the
// path not being found is an error.
Result<Presence> test_presence(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Presence::Absent;
    return fail(app_error_from_io(ec));
  }
  return status.type() == fs::file_type::not_found ? Presence::Absent : Presence::Present;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Moves `from` to `to` unless something exists at `to`: 0, EEXIST or another
// errno. Atomic where the file system supports it; otherwise a hard link
// (which also refuses an existing name) and, last, a checked rename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err == EEXIST) return EEXIST;
  struct stat st;
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

std::string saved_as_message(const fs::path& target) {
  return fmt::format("Saved as \"{}\".", replace_invalid_utf8(target.filename().native()));
}

}  // namespace

void set_file_modified_time(const fs::path& path, std::int64_t unix_seconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(unix_seconds);
  times[1].tv_nsec = 0;
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

Result<PartialDownload> download_to_partial(const DownloadContext& context, const std::string& bucket,
                                            const std::string& key, const fs::path& partial_path) {
  // A link planted at the partial name would have the object written (and a
  // leftover truncated) wherever it points: refused.
  int fd = ::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return fail(io_error(errno));
  PartialWriter writer(fd);

  std::uint64_t received = 0;
  std::uint32_t resumes = 0;
  bool have_first = false;  // the first response's headers were taken
  std::optional<std::string> etag;
  std::uint64_t expected = 0;
  std::optional<std::int64_t> modified;

  while (true) {
    sdk::GetObjectRequest request;
    request.bucket = bucket;
    request.key = key;
    if (received > 0) request.range = fmt::format("bytes={}-", received);
    if (etag) request.if_match = *etag;

    bool responded = false;
    std::optional<AppError> local_error;
    sdk::CallbackSink sink;
    sink.on_headers = [&](int status, const sdk::HttpHeaders& headers) {
      responded = true;
      if (!have_first) {
        have_first = true;
        etag = headers.get("ETag");
        if (auto length = headers.get("Content-Length")) expected = parse_u64(*length).value_or(0);
        context.progress.bytes_total.store(expected, std::memory_order_relaxed);
        if (auto text = headers.get("Last-Modified")) {
          if (auto time = sdk::parse_http_date(*text)) {
            auto seconds =
                std::chrono::floor<std::chrono::seconds>(time->time_since_epoch()).count();
            modified = seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
          }
        }
        return true;
      }
      // If-Match asks the service for the same object, but one that ignores
      // it (or a proxy that drops it) would splice another object's bytes
      // onto these: the resumed response must name the first one's ETag.
      if (headers.get("ETag") != etag) {
        local_error = AppError::make(
            ErrorCode::Integrity, "The object was modified during the download. Retry to download the new version.");
        return false;
      }
      if (received == 0) return true;
      if (status == 200) {
        // The service ignored the Range and sent the whole object again (the
        // same ETag, so the same object): start the file over.
        if (int err = writer.restart()) {
          local_error = io_error(err);
          return false;
        }
        context.progress.bytes_done.fetch_sub(static_cast<std::int64_t>(received), std::memory_order_relaxed);
        received = 0;
        return true;
      }
      if (!content_range_continues(headers.get("Content-Range"), received, expected)) {
        local_error = AppError::make(ErrorCode::Integrity,
                                     "The service did not continue the download where it was interrupted.");
        return false;
      }
      return true;
    };
    sink.on_data = [&](std::string_view chunk) {
      if (int err = writer.write(chunk)) {
        local_error = io_error(err);
        return false;
      }
      received += chunk.size();
      context.progress.bytes_done.fetch_add(static_cast<std::int64_t>(chunk.size()), std::memory_order_relaxed);
      return true;
    };
    request.sink = std::move(sink);

    auto result = context.client.get_object(request, context.token);
    if (local_error) return fail(*local_error);
    if (result) break;

    const sdk::S3Error& failure = result.error();
    if (failure.is_cancelled() || context.token.is_cancelled()) return fail(cancelled_error());

    if (!responded) {
      AppError error = aws::app_error_from_sdk(failure);
      if (error.code == ErrorCode::PreconditionFailed) {
        return fail(AppError::make(
            ErrorCode::PreconditionFailed,
            "The object was modified during the download. Retry to download the new version."));
      }
      if (error.retryable && received > 0 && resumes < kMaxDownloadResumes) {
        ++resumes;
        if (auto wait = sleep_cancellable(retry_delay(error.code, resumes), context.token); !wait) {
          return fail(wait.error());
        }
        continue;
      }
      return fail(std::move(error));
    }

    AppError interrupted =
        AppError::full(ErrorCode::Network, "The download stream was interrupted.", failure.describe(), true);
    // Without an ETag nothing proves that a resumed response belongs to the
    // same object, and a replaced object of equal size would pass the size
    // check: the next attempt starts over from the first byte instead.
    if (resumes >= kMaxDownloadResumes || !etag) return fail(std::move(interrupted));
    ++resumes;
    if (int err = writer.flush()) return fail(io_error(err));
    if (auto wait = sleep_cancellable(retry_delay(ErrorCode::Network, resumes), context.token); !wait) {
      return fail(wait.error());
    }
  }

  if (int err = writer.sync_and_close()) return fail(io_error(err));
  if (received != expected) {
    return fail(AppError::make(ErrorCode::Integrity,
                               fmt::format("Received {} bytes but the object has {} bytes.", received, expected)));
  }
  return PartialDownload{received, modified};
}

Result<JobOutcome> download_file(const DownloadContext& context, const Download& action) {
  if (action.key.ends_with('/')) {
    std::error_code ec;
    fs::create_directories(action.target_path, ec);
    if (ec) return fail(app_error_from_io(ec));
    return JobOutcome{TransferStatus::Completed, std::nullopt};
  }

  fs::path destination = action.target_path;
  auto presence = test_presence(destination);
  if (!presence) return fail(presence.error());
  if (*presence == Presence::Present) {
    switch (action.conflict) {
      case LocalConflict::Rename:
        destination = unique_path(destination);
        break;
      case LocalConflict::Overwrite: {
        std::error_code ec;
        auto status = fs::status(destination, ec);
        if (ec) return fail(app_error_from_io(ec));
        if (fs::is_directory(status)) {
          return fail(AppError::make(ErrorCode::Conflict, "A folder with this name already exists."));
        }
        break;
      }
      case LocalConflict::Skip:
        return JobOutcome{TransferStatus::Skipped, "A file with this name already exists."};
    }
  }

  {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return fail(app_error_from_io(ec));
  }

  const fs::path partial = partial_download_path(destination, context.job_id);
  auto transferred = download_to_partial(context, action.bucket, action.key, partial);
  if (!transferred) {
    remove_quietly(partial);
    return fail(transferred.error());
  }

  // A file may have appeared at the target while the object arrived. Under
  // "rename" and "skip" it is never replaced: the move itself refuses an
  // existing name, so a file created after this test is safe too.
  fs::path target = destination;
  presence = test_presence(target);
  if (!presence) {
    remove_quietly(partial);
    return fail(presence.error());
  }
  if (action.conflict == LocalConflict::Overwrite) {
    std::error_code ec;
    fs::rename(partial, target, ec);
    if (ec) {
      remove_quietly(partial);
      return fail(app_error_from_io(ec));
    }
  } else {
    bool taken = *presence == Presence::Present;
    for (int tries = 0;; ++tries) {
      if (taken) {
        if (action.conflict == LocalConflict::Skip) {
          remove_quietly(partial);
          return JobOutcome{TransferStatus::Skipped, "A file with this name appeared during the download."};
        }
        target = unique_path(destination);
      }
      int err = rename_no_replace(partial, target);
      if (err == 0) break;
      if (err != EEXIST || tries >= 100) {
        remove_quietly(partial);
        return fail(io_error(err));
      }
      taken = true;
    }
  }

  if (transferred->modified) set_file_modified_time(target, *transferred->modified);

  if (log::enabled(log::Level::Debug, kLogTarget)) {
    std::string bytes = std::to_string(transferred->received);
    log::debug(kLogTarget, "download complete", {{"bytes", bytes}});
  }

  if (target != action.target_path) return JobOutcome{TransferStatus::Completed, saved_as_message(target)};
  return JobOutcome{TransferStatus::Completed, std::nullopt};
}

}  // namespace orvane

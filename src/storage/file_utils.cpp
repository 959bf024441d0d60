#include "storage/file_utils.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "lib/ascii.hpp"
#include "lib/uuid.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Taken when the name itself exists. lstat, not stat: a dangling link is a
// name in use, and a later create through it would write at its target.
bool is_taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(tail[i]) != suffix[i]) return false;
  }
  return true;
}

// Splits a file name into stem and extension; stem + extension == name.
std::pair<std::string, std::string> split_name(const std::string& name) {
  struct Multi {
    std::string_view suffix;
    std::size_t min_length;
  };
  constexpr Multi kMulti[] = {{".tar.gz", 8}, {".tar.bz2", 9}, {".tar.xz", 8}, {".tar.zst", 9}};
  for (const auto& m : kMulti) {
    if (name.size() >= m.min_length && ends_with_ascii_ci(name, m.suffix)) {
      std::size_t cut = name.size() - m.suffix.size();
      return {name.substr(0, cut), name.substr(cut)};
    }
  }
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

DurableWriteCalls g_calls{::write, ::fsync, ::rename};

}  // namespace

DurableWriteCalls exchange_durable_write_calls_for_testing(DurableWriteCalls calls) {
  return std::exchange(g_calls, calls);
}

fs::path unique_path(const fs::path& path) {
  if (!is_taken(path)) return path;
  fs::path parent = path.parent_path();
  // The file name as text; bytes that are not valid UTF-8 are carried as
  // they are, so the numbered sibling lands beside the original.
  std::string name = path.filename().native();
  auto [stem, extension] = split_name(name);
  for (int n = 1; n <= 9999; ++n) {
    fs::path candidate = parent / fmt::format("{} ({}){}", stem, n, extension);
    if (!is_taken(candidate)) return candidate;
  }
  return parent / fmt::format("{} ({}){}", stem, Uuid::new_v4().to_simple_string(), extension);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes) {
  return write_file_atomically(
      path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                          bytes.size()));
}

Result<void> write_file_atomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string name = path.filename().native();
  fs::path temp = folder / fmt::format(".{}.{}.tmp", name, Uuid::new_v4().to_simple_string());

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(app_error_from_errno(errno));
  // A replaced file keeps its permission bits (a file the user made private
  // stays private); a new one gets the usual 0666 less the umask.
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
    (void)::fchmod(fd.get(), target.st_mode & 07777);
  }

  auto failed = [&](int err) -> Result<void> {
    ::close(fd.release());
    // Ignore: the temporary file may not exist any more, and the write
    // failure is what the caller must hear about.
    ::unlink(temp.c_str());
    return fail(app_error_from_errno(err));
  };

  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = g_calls.write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) return failed(EIO);
    written += static_cast<std::size_t>(n);
  }
  // The data reaches stable storage before the name points at it: a crash
  // between the two leaves the old file, never an empty or partial one.
  if (g_calls.fsync(fd.get()) != 0) return failed(errno);
  if (g_calls.rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
  ::close(fd.release());

  // Make the rename itself durable; a folder that cannot be synced (some
  // file systems refuse) leaves the data written, so this is best effort.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)g_calls.fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace orvane

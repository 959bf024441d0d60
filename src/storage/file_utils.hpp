// Two file operations shared by the transfer queue and the exports: a free
// numbered name beside a taken one, and an atomic whole-file replacement.
//
// Thread-safety: no state and no locks; both block on file-system calls, so
// run them on the blocking pool.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "lib/result.hpp"

namespace orvane {

// Returns `path` when nothing exists there, else the first free sibling
// "stem (N)ext" for N = 1..9999 (".tar.gz", ".tar.xz", ".tar.bz2" and
// ".tar.zst" count as one extension), else "stem (<32 hex digits>)ext"
// untested. A name is taken when anything exists under it, a symbolic link
// included even when its target is missing (writing there would follow the
// link). The answer is only true at the moment of the test. Never fails.
std::filesystem::path unique_path(const std::filesystem::path& path);

// Replaces the whole content of the file at `path` (created when missing) so
// that a reader sees the old file or the complete new one: the bytes go to
// ".<name>.<32 hex>.tmp" in the same folder, are flushed to stable storage
// and the temporary file is renamed over the target. On failure the
// temporary file is removed and the target left as it was.
// Errors: app_error_from_io ("File system error: ..."): NotFound, AccessDenied,
// AlreadyExists, Timeout, otherwise Io.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes);

// The system calls that make write_file_atomically durable, replaceable so a
// test can record their order or make one fail.
struct DurableWriteCalls {
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
// Tests only, never while a write runs: installs `calls` and returns the
// ones installed before.
DurableWriteCalls exchange_durable_write_calls_for_testing(DurableWriteCalls calls);

}  // namespace orvane

// Test support: runs part of a test with the file-access rights of an
// ordinary user, so that a write the system refuses is refused also when the
// suite runs as root (as CI does), which permission bits alone do not stop.
#pragma once

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace orvane::testing {

// The user and group "nobody".
inline constexpr long kUnprivilegedId = 65534;

// Runs `fn` with the rights of an ordinary user. As root: on a thread of its
// own whose user and groups become "nobody" (the raw system calls change
// only that thread, so the rest of the test process stays root). Otherwise:
// on the calling thread as it is. `fn` then reaches only what others may
// reach: see let_others_pass. Returns an error text when the rights could
// not be dropped, empty otherwise.
inline std::string run_unprivileged(const std::function<void()>& fn) {
  if (::geteuid() != 0) {
    fn();
    return {};
  }
  std::string error;
  std::thread([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
        ::syscall(SYS_setresuid, kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0) {
      error = std::string("could not drop root's rights: ") + std::strerror(errno);
      return;
    }
    fn();
  }).join();
  return error;
}

// Lets others pass through `dir` (search right only), so that code run by
// run_unprivileged reaches what lies below it.
inline void let_others_pass(const std::filesystem::path& dir) {
  std::filesystem::permissions(dir, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
}

}  // namespace orvane::testing

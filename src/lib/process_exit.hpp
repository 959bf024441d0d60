// Ending the process at once, without static destructors (a task still
// blocked in a request must not hold the exit up).
//
// Coverage builds keep their counters in memory until a normal exit, which
// _Exit and exec skip: flush_coverage writes them out first.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>

#if defined(ORVANE_COVERAGE)
extern "C" void __gcov_dump(void);
#endif

namespace orvane {

// Writes the coverage counters of this process (coverage builds only).
inline void flush_coverage() {
#if defined(ORVANE_COVERAGE)
  __gcov_dump();
#endif
}

// Coverage builds only: a SIGTERM (how test drivers end the program) writes
// the counters out before the process ends with the usual 128 + signal.
inline void flush_coverage_on_termination() {
#if defined(ORVANE_COVERAGE)
  std::signal(SIGTERM, [](int) {
    __gcov_dump();
    std::_Exit(128 + SIGTERM);
  });
#endif
}

// Flushes the standard streams and the coverage counters, then ends the
// process with `code`.
[[noreturn]] inline void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  flush_coverage();
  std::_Exit(code);
}

}  // namespace orvane

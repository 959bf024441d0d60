// Test support: runs part of a test with the process in a time zone far from
// UTC, so that a time written in the local zone where UTC is meant shows.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orvane::testing {

// Sets TZ for the guard's life and restores the previous value after. The
// zone is given in POSIX form, which needs no zone database: "JST-9" is
// UTC+9 with no daylight saving time.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone = "JST-9") {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace orvane::testing

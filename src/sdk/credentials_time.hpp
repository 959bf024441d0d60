// Time stamps in the forms AWS credential sources write them: ISO 8601 /
// RFC 3339 in UTC or with an offset ("2030-01-31T17:05:00Z",
// "2030-01-31T17:05:00.123+01:00") and epoch milliseconds.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::sdk {

// Parses an RFC 3339 date-time; fractional seconds are accepted and dropped.
// None for anything else (also for out-of-range fields).
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);

// "2030-01-31T17:05:00Z".
std::string format_iso8601(std::chrono::system_clock::time_point time);

std::chrono::system_clock::time_point from_epoch_millis(std::int64_t millis);

}  // namespace orvane::sdk

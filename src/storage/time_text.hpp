// RFC 3339 time text in the two forms the program writes, and a reader that
// accepts any RFC 3339 offset.
//
// Thread-safety: pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvane {

// A point in time, UTC, nanosecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current UTC time.
Timestamp now_utc();

// "2024-05-01T12:00:00.250+00:00": the database form. The fraction has no
// digits when the nanoseconds are 0, otherwise 3, 6 or 9 digits, the fewest
// that hold the value exactly.
std::string format_db_time(Timestamp t);
// The same text with the offset written as "Z": the form of stored JSON
// documents and of everything sent to the page.
std::string format_json_time(Timestamp t);

// Reads RFC 3339 text: date, a "T", "t" or blank, the time with an optional
// fraction of up to 9 digits, and "Z", "z" or a numeric offset, converted to
// UTC. Anything else (leap second 60 included, and years outside 1678 to
// 2261, which a Timestamp cannot hold) gives none.
std::optional<Timestamp> parse_rfc3339(std::string_view text);
// parse_rfc3339 of a text that may be absent: none for none.
std::optional<Timestamp> parse_optional_rfc3339(const std::optional<std::string>& text);

// A time in a record for the page: format_json_time's text, or null.
nlohmann::ordered_json time_or_null(const std::optional<Timestamp>& t);

}  // namespace orvane

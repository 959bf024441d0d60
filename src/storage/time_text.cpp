/*
 * Converts between Timestamp, a UTC instant in nanoseconds, and RFC 3339 text. Both writers share
 * format_time and differ only in the suffix they pass. parse_rfc3339 reads the fixed-width date
 * and time first, then the optional fraction and the required offset, and gives nullopt on the
 * first thing that doesn't fit.
 */
#include "storage/time_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>

namespace orvane {
namespace {

using namespace std::chrono;

std::string format_time(Timestamp t, std::string_view offset) {
  // floor rounds towards the past, so the time of day is not negative even before 1970.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  std::int64_t nanos = hms.subseconds().count();
  std::string fraction;
  // Picks milli-, micro- or nanoseconds by divisibility: 250,000,000 becomes .250, while 1,000
  // becomes .000001.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      fraction = fmt::format(".{:06}", nanos / 1'000);
    } else {
      fraction = fmt::format(".{:09}", nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), fraction,
                     offset);
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Text that is too short fails here, so callers may ask for any field without checking the
  // length.
  if (pos + width > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

Timestamp now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_db_time(Timestamp t) { return format_time(t, "+00:00"); }

std::string format_json_time(Timestamp t) { return format_time(t, "Z"); }

std::optional<Timestamp> parse_rfc3339(std::string_view text) {
  auto y = digits(text, 0, 4);
  auto mo = digits(text, 5, 2);
  auto d = digits(text, 8, 2);
  auto h = digits(text, 11, 2);
  auto mi = digits(text, 14, 2);
  auto s = digits(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // The seconds at 17 and 18 were read, so the text has at least 19 characters and these indexes
  // are valid.
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  // A Timestamp counts nanoseconds in 64 bits: years 1678 to 2261 fit with
  // any offset; anything further out would overflow.
  if (*y < 1678 || *y > 2261) return std::nullopt;

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are counted but not added, so a long run can't overflow before it is
      // refused.
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    std::size_t count = pos - start;
    if (count == 0 || count > 9) return std::nullopt;
    // Scales to nanoseconds: .5 is one digit, so 5 is multiplied by ten eight times to
    // 500,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  if (pos >= text.size()) return std::nullopt;
  minutes offset{0};
  char z = text[pos];
  if (z == 'Z' || z == 'z') {
    ++pos;
  } else if (z == '+' || z == '-') {
    auto oh = digits(text, pos + 1, 2);
    auto om = digits(text, pos + 4, 2);
    if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset = hours{*oh} + minutes{*om};
    if (z == '-') offset = -offset;
    // Steps over the sign, two digits, the colon and two digits.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  Timestamp local = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{*s} + nanoseconds{nanos};
  // Local time is ahead of UTC for a positive offset, so 14:30 at +02:30 becomes 12:00.
  return local - offset;
}

std::optional<Timestamp> parse_optional_rfc3339(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_rfc3339(*text);
}

nlohmann::ordered_json time_or_null(const std::optional<Timestamp>& t) {
  return t ? nlohmann::ordered_json(format_json_time(*t)) : nlohmann::ordered_json(nullptr);
}

}  // namespace orvane

// The update feed's manifest ("/releases/update.json") and its dates.
//
// Manifest format (JSON object; unknown keys are ignored):
//   {
//     "version":  "1.4.0",                        semantic version, required
//     "notes":    "Faster listings.",             text or null, optional
//     "pub_date": "2025-03-01T09:05:03Z",         RFC 3339 or null, optional
//     "platforms": {                              required
//       "linux-x86_64": {
//         "url":       "https://.../orvane-1.4.0-linux-x86_64.tar.gz",
//         "signature": "<Base64 signature file, see update_signature.hpp>"
//       }
//     }
//   }
//
// Thread-safety: plain functions.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::updater {

// A date and time with its UTC offset, as the feed wrote it.
struct OffsetDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC
};

// RFC 3339 date-time ("2025-03-01T09:05:03.25+02:00"; "T" may be "t" or a
// space, "Z" may be "z"). The error text names the problem.
std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text);

// "2025-03-01 9:05:03.0 +00:00:00": year of at least four digits, two-digit
// month and day, hour without leading zero, the fraction with 1 to 9 digits
// and no trailing zeros beyond the first, and the offset as hours, minutes and
// seconds.
std::string format_update_date(const OffsetDateTime& date);

struct ManifestPackage {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> pub_date;
  std::map<std::string, ManifestPackage> platforms;
};

// Reads and checks a manifest; the error text says what is wrong with it.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view json_text);

// The platforms key of this build: "linux-x86_64", "linux-aarch64", ...
std::string_view current_platform_key();

}  // namespace orvane::updater

/*
 * Checks the time functions through tables: writing in the database and JSON forms, reading RFC
 * 3339 text back, and turning optional text into JSON. Expected instants are built with
 * std::chrono, so they don't depend on the parser under test.
 */
#include "storage/time_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane {
namespace {

using namespace std::chrono;

TEST(TimeTextTest, WritesTheFewestFractionDigits) {
  struct Case {
    nanoseconds extra;
    const char* db;
    const char* json;
  };
  // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 250ms gives .250
  // and 1us gives .000001.
  const Case kCases[] = {
      {0ns, "2024-05-01T12:03:04+00:00", "2024-05-01T12:03:04Z"},
      {250ms, "2024-05-01T12:03:04.250+00:00", "2024-05-01T12:03:04.250Z"},
      {1us, "2024-05-01T12:03:04.000001+00:00", "2024-05-01T12:03:04.000001Z"},
      {123456789ns, "2024-05-01T12:03:04.123456789+00:00", "2024-05-01T12:03:04.123456789Z"},
  };
  Timestamp base = sys_days{2024y / May / 1} + 12h + 3min + 4s;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(format_db_time(base + c.extra), c.db);
    EXPECT_EQ(format_json_time(base + c.extra), c.json);
    // Reading the database form back must give the same instant to the nanosecond.
    EXPECT_EQ(parse_rfc3339(c.db), base + c.extra);
  }
}

TEST(TimeTextTest, ReadsAnyOffsetAndRejectsDamagedText) {
  Timestamp noon = sys_days{2024y / May / 1} + 12h;
  struct Case {
    const char* text;
    std::optional<Timestamp> expected;
  };
  // The offset is subtracted: 14:30 at +02:30 and 07:00 at -05:00 are both noon UTC. Refused are
  // impossible dates, second 60, a bare dot, a tenth fraction digit, trailing characters and years
  // outside the range.
  const Case kCases[] = {
      {"2024-05-01T12:00:00Z", noon},
      {"2024-05-01t12:00:00z", noon},
      {"2024-05-01 14:30:00+02:30", noon},
      {"2024-05-01T07:00:00-05:00", noon},
      {"2024-05-01T12:00:00.5Z", noon + 500ms},
      {"2024-05-01T12:00:00", std::nullopt},
      {"2024-02-30T12:00:00Z", std::nullopt},
      {"2024-05-01T12:00:60Z", std::nullopt},
      {"2024-05-01T12:00:00.Z", std::nullopt},
      {"2024-05-01T12:00:00.1234567891Z", std::nullopt},
      {"2024-05-01T12:00:00Z ", std::nullopt},
      {"1012-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59-23:59", std::nullopt},
      {"2261-12-31T23:59:59Z", sys_days{2261y / December / 31} + 23h + 59min + 59s},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.expected);
  }
}

// A listing's time text goes to the page as the JSON form, or null when it
// is absent or unreadable.
TEST(TimeTextTest, OptionalTextBecomesTheJsonFormOrNull) {
  // The last row is converted to UTC and its .5 padded to .500.
  const std::pair<std::optional<std::string>, nlohmann::ordered_json> kCases[] = {
      {std::nullopt, nullptr},
      {"not a time", nullptr},
      {"2024-05-01T14:30:00.5+02:30", "2024-05-01T12:00:00.500Z"},
  };
  for (const auto& [text, json] : kCases) {
    SCOPED_TRACE(text.value_or("(none)"));
    EXPECT_EQ(time_or_null(parse_optional_rfc3339(text)), json);
  }
}

}  // namespace
}  // namespace orvane

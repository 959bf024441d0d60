/*
 * Checks the two parsers behind the update feed: one for dates, one for the JSON manifest that
 * carries them. Dates are parsed and printed again in the form shown to users. Manifests are
 * parsed from literals, then either read field by field or refused with an error that must contain
 * a given phrase.
 */
#include "platform/updater/update_manifest.hpp"

#include <gtest/gtest.h>

namespace orvane::updater {
namespace {

TEST(UpdateDateTest, FormatsFeedDates) {
  struct Case {
    const char* feed;
    const char* shown;
  };
  // The shown form drops the hour's leading zero and the fraction's trailing zeros, but keeps ".0"
  // for whole seconds and adds seconds to the offset: "09:05:03.120+02:00" would read "9:05:03.12
  // +02:00:00".
  const Case kCases[] = {
      {"2025-03-01T09:05:03Z", "2025-03-01 9:05:03.0 +00:00:00"},
      {"2025-03-01T21:05:03.120+02:00", "2025-03-01 21:05:03.12 +02:00:00"},
      {"2025-12-31t00:00:00.000000001-05:30", "2025-12-31 0:00:00.000000001 -05:30:00"},
      {"2024-02-29 23:59:59.5z", "2024-02-29 23:59:59.5 +00:00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.feed);
    auto date = parse_rfc3339(c.feed);
    ASSERT_TRUE(date) << date.error();
    EXPECT_EQ(format_update_date(*date), c.shown);
  }
}

TEST(UpdateDateTest, RefusesMalformedDates) {
  // Several entries sit just past a limit the table above accepts: 2025 has no 29 February while
  // 2024 does, and ten fraction digits are refused where nine pass.
  for (const char* text : {"", "2025-03-01", "2025-03-01T09:05:03", "2025-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                           "2025-03-01T24:00:00Z", "2025-03-01T09:05:03.Z", "2025-03-01T09:05:03.1234567891Z",
                           "2025-03-01T09:05:03+0200", "2025-03-01T09:05:03Zjunk"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text).has_value());
  }
}

TEST(UpdateManifestTest, ReadsAFullManifest) {
  auto m = parse_update_manifest(R"({
    "version": "1.4.0", "notes": "Faster.", "pub_date": "2025-03-01T09:05:03Z", "extra": 1,
    "platforms": {"linux-x86_64": {"url": "https://example.test/p.tar.gz", "signature": "c2ln"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.4.0");
  EXPECT_EQ(m->notes, "Faster.");
  ASSERT_TRUE(m->pub_date);
  EXPECT_EQ(m->pub_date->hour, 9);
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://example.test/p.tar.gz");
}

TEST(UpdateManifestTest, OptionalFieldsMayBeNullOrAbsent) {
  // "platforms" may be empty but not absent; a manifest without it is refused in the table below.
  auto m = parse_update_manifest(R"({"version": "1.4.0", "notes": null, "platforms": {}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
}

TEST(UpdateManifestTest, RefusesBrokenManifests) {
  struct Case {
    const char* json;
    // For a bad or missing field this is its quoted name, so the error has to say which field is
    // at fault.
    const char* error_part;
  };
  const Case kCases[] = {
      {"not json", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"platforms": {}})", "\"version\""},
      {R"({"version": "one", "platforms": {}})", "not a semantic version"},
      {R"({"version": "1.0.0", "notes": 3, "platforms": {}})", "\"notes\""},
      {R"({"version": "1.0.0", "pub_date": "yesterday", "platforms": {}})", "\"pub_date\""},
      {R"({"version": "1.0.0"})", "\"platforms\""},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x"}}})", "\"signature\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto m = parse_update_manifest(c.json);
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find(c.error_part), std::string::npos) << m.error();
  }
}

}  // namespace
}  // namespace orvane::updater

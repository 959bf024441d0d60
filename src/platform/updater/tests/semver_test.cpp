/*
 * Feeds version texts through parse_semver and holds the results to semantic version rules.
 * Ordered pairs go on to compare_semver, a list of near misses must yield no value, and one full
 * text must print back unchanged. No test shares state with another.
 */
#include "platform/updater/semver.hpp"

#include <gtest/gtest.h>

namespace orvane::updater {
namespace {

TEST(SemVerTest, OrdersByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of a <=> b
  };
  const Case kCases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.1", "1.0.0", 1},
      {"1.1.0", "1.0.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.10.0", "1.9.0", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0+build.7", 0},
      {"v1.2.3", "1.2.3", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b);
    auto order = compare_semver(*a, *b);
    // Only the sign counts, so any result folds to -1, 0 or 1. "1.0.0-beta.2" against
    // "1.0.0-beta.11" gives -1 because numeric parts compare as numbers; as text "2" would sort
    // after "11".
    EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.expected);
  }
}

TEST(SemVerTest, RefusesMalformedVersions) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.x",
                           "1.2.3+", "1.2.3-a b", " 1.2.3", "1.2.99999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_semver(text).has_value());
  }
}

TEST(SemVerTest, KeepsItsTextForm) {
  EXPECT_EQ(parse_semver("1.2.3-rc.1+abc")->to_string(), "1.2.3-rc.1+abc");
}

}  // namespace
}  // namespace orvane::updater

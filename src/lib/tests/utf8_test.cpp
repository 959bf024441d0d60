#include "lib/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

struct Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string text;  // the bytes with each stray byte as U+FFFD
};

const std::string kFffd = "\xEF\xBF\xBD";

class Utf8Test : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8Test, ValidatesAndReplacesByteByByte) {
  EXPECT_EQ(valid_utf8(GetParam().bytes), GetParam().valid);
  EXPECT_EQ(replace_invalid_utf8(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(Case{"empty", "", true, ""},
                      Case{"ascii_with_nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
                      Case{"two_three_four_bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
                           "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
                      Case{"lone_continuation", "a\x80z", false, "a" + kFffd + "z"},
                      Case{"overlong_slash", "\xC0\xAF", false, kFffd + kFffd},
                      Case{"surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
                      Case{"above_u10ffff", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
                      Case{"cut_at_the_end", "ok\xE2\x82", false, "ok" + kFffd + kFffd}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane

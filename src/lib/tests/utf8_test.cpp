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

TEST(Utf8DecodeTest, DecodesOneCharacterAndStepsOverStrayBytesOneAtATime) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xC0\xE2\x82";
  struct Step {
    char32_t cp;
    std::size_t size;
    bool valid;
  };
  const Step expected[] = {{U'a', 1, true},   {0xE9, 2, true},    {0x20AC, 3, true},
                           {0x1F600, 4, true}, {0xFFFD, 1, false}, {0xFFFD, 1, false},
                           {0xFFFD, 1, false}};
  std::size_t pos = 0;
  for (const Step& step : expected) {
    ASSERT_LT(pos, text.size());
    const Utf8Char c = decode_utf8_at(text, pos);
    EXPECT_EQ(c.cp, step.cp) << "at " << pos;
    EXPECT_EQ(c.size, step.size) << "at " << pos;
    EXPECT_EQ(c.valid, step.valid) << "at " << pos;
    pos += c.size;
  }
  EXPECT_EQ(pos, text.size());
}

TEST(Utf8TrimTest, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0name\xE3\x80\x80", "name"},            // U+00A0, U+3000
      {"\xE2\x80\xA8" "a b\xE2\x80\xAF", "a b"},     // U+2028, U+202F; inner space kept
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is no White_Space
      {" \xFFx\xFF ", "\xFFx\xFF"},                    // stray bytes stay
      {"x\xE2\x80", "x\xE2\x80"},                      // a cut sequence at the end stays
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvane

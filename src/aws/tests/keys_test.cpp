/*
 * Checks the string rules for S3 keys: splitting a key into name and parent, joining a prefix to a
 * name, and validating whole keys and single item names. The tests are tables run in a loop and
 * need no server. In the validation tables an empty message marks an accepted input; otherwise the
 * error must carry InvalidInput and exactly that text.
 */
#include "aws/keys.hpp"

#include <gtest/gtest.h>

namespace orvane::aws {
namespace {

// One trailing slash is dropped before the split at the last remaining slash. "docs//" thus
// becomes "docs/", which gives an empty name under "docs/", while "/" becomes empty and has
// neither name nor parent.
TEST(KeysTest, TakesKeysApartAndJoinsThem) {
  struct Case {
    std::string_view key;
    std::string_view name;
    std::string_view parent;
  };
  constexpr Case kCases[] = {
      {"docs/2024/report.pdf", "report.pdf", "docs/2024/"},
      {"docs/2024/", "2024", "docs/"},
      {"report.pdf", "report.pdf", ""},
      {"docs/", "docs", ""},
      {"docs//", "", "docs/"},
      {"/", "", ""},
      {"/a", "a", "/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(key_name(c.key), c.name);
    EXPECT_EQ(parent_prefix(c.key), c.parent);
  }
  // A slash is added only when the prefix is non-empty and does not already end in one; repeated
  // slashes are kept, since they are part of the key.
  EXPECT_EQ(join_key("", "a.txt"), "a.txt");
  EXPECT_EQ(join_key("docs", "a.txt"), "docs/a.txt");
  EXPECT_EQ(join_key("docs/", "a.txt"), "docs/a.txt");
  EXPECT_EQ(join_key("docs//", "a.txt"), "docs//a.txt");
}

TEST(KeysTest, ObjectKeyRule) {
  std::string three_byte_chars;
  for (int i = 0; i < 400; ++i) three_byte_chars += "\xE2\x82\xAC";  // 1200 bytes, 400 characters
  struct Case {
    std::string key;
    std::optional<std::string> message;
  };
  // The limit counts bytes, so 400 three-byte characters are refused. The NUL row passes its
  // length because a plain literal would end at "a".
  const Case kCases[] = {
      {"", "The object key must not be empty."},
      {std::string(1024, 'k'), std::nullopt},
      {std::string(1025, 'k'), "Object keys are limited to 1024 bytes (this one is 1025)."},
      {three_byte_chars, "Object keys are limited to 1024 bytes (this one is 1200)."},
      {std::string("a\0b", 3), "Object keys must not contain NUL characters."},
      {"/lead//double slash\ttab\x7F", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key.size());
    auto r = validate_object_key(c.key);
    if (!c.message) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(r.error().message, *c.message);
    EXPECT_FALSE(r.error().retryable);
    EXPECT_FALSE(r.error().detail);
  }
}

TEST(KeysTest, ItemNameRule) {
  struct Case {
    std::string name;
    std::optional<std::string> message;
  };
  // "a/\tb" breaks two rules and must report the slash, so that check takes precedence.
  const Case kCases[] = {
      {" ", std::nullopt},
      {"..", std::nullopt},
      {"caf\xC3\xA9", std::nullopt},
      {"", "Enter a name."},
      {"a/\tb", "Names cannot contain \"/\"."},
      {"a\tb", "Names cannot contain control characters."},
      {"a\x7F", "Names cannot contain control characters."},
      {"a\xC2\x85", "Names cannot contain control characters."},  // U+0085
      {"\xC2\xA0", std::nullopt},                                 // U+00A0 is not a control character
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = validate_item_name(c.name);
    if (!c.message) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(r.error().message, *c.message);
  }
}

}  // namespace
}  // namespace orvane::aws

/*
 * Checks the mapping between object keys and local paths by comparing literal inputs with exact
 * outputs. The first tests fix the rules for a single name; the key tests then apply them to each
 * segment between slashes, which is what keeps a download below its destination. The way back from
 * path to key rewrites nothing and refuses what it cannot use. The last tests cover the temporary
 * name beside a download target, which must fit the same 255-byte limit. The tests share no state,
 * so their order does not matter.
 */
#include "transfers/paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/utf8.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

TEST(SafeFileNameTest, SanitizesOneSegment) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // A reserved name is matched without regard to case on the part before the first dot, ignoring
  // spaces there, so "LPT1 .log" gets a prefix. "CON " gets none: replacing its last character
  // already yields "CON_", which is no longer reserved. Only the last trailing dot or space
  // changes, except in "..", where both do.
  const Case cases[] = {
      {"", std::nullopt},
      {".", "_"},
      {"..", "__"},
      {"...", ".._"},
      {" ", "_"},
      {"a..", "a._"},
      {"a:b", "a_b"},
      {"what?.txt", "what_.txt"},
      {"<>|\"*\\", "______"},
      {"tab\there", "tab_here"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"x\xC2\x85y", "x_y"},        // U+0085
      {"x\x7Fy", "x_y"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // other characters stay
      {"prn", "_prn"},
      {"Aux", "_Aux"},
      {"con.txt", "_con.txt"},
      {"nul.tar.gz", "_nul.tar.gz"},
      {"LPT1 .log", "_LPT1 .log"},
      {"COM10", "COM10"},
      {"LPT0", "LPT0"},
      {"CON ", "CON_"},
      {"CON.", "CON_"},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(safe_file_name(c.in), c.out);
  }
}

TEST(SafeFileNameTest, ShortensLongNamesKeepingShortExtensions) {
  const std::string exact(255, 'a');
  EXPECT_EQ(safe_file_name(exact), exact);

  // One byte too many comes out of the stem, so 250 + 5 bytes fit and the extension survives.
  const std::string jpeg = std::string(251, 'b') + ".jpeg";  // 256 bytes
  EXPECT_EQ(safe_file_name(jpeg), std::string(250, 'b') + ".jpeg");

  // An extension this long is not preserved: the name is simply cut at 255, which falls among the
  // 280 leading bytes.
  const std::string long_ext = std::string(280, 'c') + "." + std::string(19, 'e');  // 300 bytes, 20-byte ext
  EXPECT_EQ(safe_file_name(long_ext), std::string(255, 'c'));

  const std::string leading_dot = "." + std::string(300, 'd');
  EXPECT_EQ(safe_file_name(leading_dot), "." + std::string(254, 'd'));

  // The reserved-name prefix counts towards the limit.
  const std::string reserved = "con." + std::string(300, 'x');
  // With the underscore the name has 305 bytes. Adding the prefix after the cut instead would give
  // 256.
  auto shortened = safe_file_name(reserved);
  ASSERT_TRUE(shortened);
  EXPECT_EQ(shortened->size(), 255u);
  EXPECT_EQ(shortened->substr(0, 5), "_con.");
}

// A cut that lands after a space or dot would leave the name ending in it.
TEST(SafeFileNameTest, ShortenedNamesNeverEndInASpaceOrDot) {
  const std::string tail(45, 'b');
  struct Case {
    std::string in, out;
  };
  // In the first two rows byte 255 is the dot or space itself, and it is replaced rather than
  // removed. In the last row the character fills bytes 255 to 257, so the cut retreats to 254
  // bytes and exposes the space.
  const Case cases[] = {
      {std::string(254, 'a') + "." + tail, std::string(254, 'a') + "_"},  // the 46-byte extension is dropped
      {std::string(254, 'a') + " " + tail, std::string(254, 'a') + "_"},
      {std::string(253, 'a') + ". " + tail, std::string(253, 'a') + "._"},
      // The cut moves back before a 3-byte character, right after a space.
      {std::string(253, 'a') + " \xE2\x82\xAC" + tail, std::string(253, 'a') + "_"},
  };
  for (const auto& c : cases) {
    auto out = safe_file_name(c.in);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.out);
    EXPECT_LE(out->size(), kMaxFileNameBytes);
  }
}

TEST(SafeFileNameTest, ShorteningNeverSplitsACharacter) {
  // 254 ASCII bytes, then a 3-byte character straddling the limit.
  const std::string name = std::string(254, 'a') + "\xE2\x82\xAC" + "tail";
  auto out = safe_file_name(name);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::string(254, 'a'));
}

// Empty segments are dropped, so a leading slash cannot make the result absolute, and ".." turns
// into an ordinary name. A backslash does not separate segments; it is replaced within one.
TEST(KeyToLocalPathTest, StaysBelowTheDestination) {
  const fs::path dest = "/home/u/Downloads";
  struct Case {
    std::string key;
    std::vector<std::string> components;  // below dest
  };
  const Case cases[] = {
      {"photos/2024/", {"photos", "2024"}},
      {"a//b", {"a", "b"}},
      {"../x", {"__", "x"}},
      {"../../../../etc/passwd", {"__", "__", "__", "__", "etc", "passwd"}},
      {"/etc/passwd", {"etc", "passwd"}},
      {"//abs//path", {"abs", "path"}},
      {"./a/./b", {"_", "a", "_", "b"}},
      {"..\\..\\win", {".._.._win"}},
      {"C:\\Windows\\x", {"C__Windows_x"}},
      {std::string("a\0/../b", 7), {"a_", "__", "b"}},
      {"x/" + std::string(400, 'n'), {"x", std::string(255, 'n')}},
      {"...", {".._"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto result = key_to_local_path(dest, c.key);
    ASSERT_TRUE(result) << result.error().message;
    fs::path expected = dest;
    for (const auto& part : c.components) expected /= part;
    EXPECT_EQ(*result, expected);
    // Lexically it never climbs out, whatever the components are.
    EXPECT_EQ(result->lexically_normal(), expected.lexically_normal());
    // A path outside the destination would show ".." as a component here.
    for (const auto& component : result->lexically_relative(dest)) EXPECT_NE(component, "..");
  }
}

TEST(KeyToLocalPathTest, KeysWithoutAnyNameAreRefused) {
  for (std::string key : {"", "/", "///"}) {
    SCOPED_TRACE(key);
    auto result = key_to_local_path("/dest", key);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(result.error().message, "The key \"" + key + "\" has no usable file name.");
    EXPECT_FALSE(result.error().retryable);
  }
}

TEST(RelativePathToKeyTest, JoinsPlainNamesAndRefusesTheRest) {
  EXPECT_EQ(relative_path_to_key(fs::path("docs") / "." / "a.txt").value(), "docs/a.txt");
  EXPECT_EQ(relative_path_to_key(fs::path()).value(), "");
  // Names are not sanitized on the way up.
  EXPECT_EQ(relative_path_to_key(fs::path("we:ird") / "na me?").value(), "we:ird/na me?");

  // Components are judged as written: "a/../b" is refused although it would normalize to "b".
  for (const fs::path& bad : {fs::path("..") / "a.txt", fs::path("/abs/a.txt"), fs::path("a/../b")}) {
    SCOPED_TRACE(bad.native());
    auto result = relative_path_to_key(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(result.error().message, "Unexpected path component while uploading.");
  }

  // The message names only the offending component, with the bad byte shown as U+FFFD so that the
  // text itself stays valid.
  auto invalid = relative_path_to_key(fs::path("ok") / "bad\xFF.txt");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "\"bad\xEF\xBF\xBD.txt\" is not valid UTF-8 and cannot be used as an S3 key.");
}

TEST(PartialDownloadPathTest, NamesTheFileBesideTheTarget) {
  const Uuid a = *Uuid::parse("3f2a9c01-1111-4111-8111-111111111111");
  const Uuid a_again = *Uuid::parse("3f2a9c01-1111-4111-8111-111111111111");
  const Uuid b = *Uuid::parse("7b000000-2222-4222-8222-222222222222");
  const fs::path target = "/dl/sub/report.pdf";
  EXPECT_EQ(partial_download_path(target, a), fs::path("/dl/sub/.report.pdf.3f2a9c01.orvane-partial"));
  // The second id is parsed separately, so this shows that equal ids give equal names.
  EXPECT_EQ(partial_download_path(target, a), partial_download_path(target, a_again));
  EXPECT_NE(partial_download_path(target, a), partial_download_path(target, b));
}

TEST(PartialDownloadPathTest, LongTargetNamesStillFitTheFileSystem) {
  const Uuid id = *Uuid::parse("3f2a9c01-1111-4111-8111-111111111111");
  // The leading dot, the id part and the suffix add 1 + 9 + 15 = 25 bytes, so a 230-byte name just
  // fits. At 231 a plain cut would leave two bytes of the last character, so all three must go.
  for (std::size_t len : {230u, 231u, 255u}) {
    SCOPED_TRACE(len);
    // A multi-byte character right at the cut must not be split.
    const std::string name = std::string(len - 3, 'a') + "\xE2\x82\xAC";
    const fs::path partial = partial_download_path(fs::path("/dl") / name, id);
    const std::string file = partial.filename().native();
    EXPECT_LE(file.size(), kMaxFileNameBytes);
    EXPECT_EQ(partial.parent_path(), fs::path("/dl"));
    EXPECT_TRUE(file.ends_with(".3f2a9c01.orvane-partial"));
    EXPECT_EQ(replace_invalid_utf8(file), file);  // still valid text
  }
}

}  // namespace
}  // namespace orvane

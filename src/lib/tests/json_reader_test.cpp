#include "lib/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReaderTest, DeepNestingIsRefusedBeforeAnyDomIsBuilt) {
  auto deep = parse_json_checked(R"({"onEvent":)" + nested_arrays(100'000) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");

  // The limit counts the outer object: 127 arrays inside it still fit.
  EXPECT_TRUE(parse_json_checked(R"({"a":)" + nested_arrays(127) + "}"));
  EXPECT_FALSE(parse_json_checked(R"({"a":)" + nested_arrays(128) + "}"));
}

TEST(JsonReaderTest, LongTextIsRefused) {
  std::string text = "\"" + std::string(100, 'x') + "\"";
  auto refused = parse_json_checked(text, JsonLimits{.max_depth = 8, .max_bytes = 64});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the text is longer than 64 bytes");
  EXPECT_TRUE(parse_json_checked(text, JsonLimits{.max_depth = 8, .max_bytes = text.size()}));
}

TEST(JsonReaderTest, KeysGivenTwiceStayVisible) {
  auto parsed = parse_json_checked(R"({"a":{"x":1,"y":[{"x":2}],"x":{"deep":true}},"b":2,"b":3})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->duplicate_error, "duplicate field `x`");
  EXPECT_TRUE(is_repeated_key_value(parsed->root["a"]["x"]));
  EXPECT_TRUE(is_repeated_key_value(parsed->root["b"]));
  EXPECT_EQ(parsed->root["a"]["y"][0]["x"], 2);

  auto clean = parse_json_checked(R"([{"k":1},{"k":2}])");
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->duplicate_error);
  EXPECT_EQ(clean->root, nlohmann::json::parse(R"([{"k":1},{"k":2}])"));
}

TEST(JsonReaderTest, SyntaxErrorsAreDescribedWithoutTheLibraryTag) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "1 2"}) {
    auto parsed = parse_json_checked(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
  }
}

}  // namespace
}  // namespace orvane

// The object tools' argument readers.
#include "commands/object_tools.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(MetadataUpdateArgTest, ReadsHeadersAndRefusesMalformedMetadata) {
  auto read = [](const char* text) { return MetadataUpdateArg::from_arg(nlohmann::json::parse(text)); };
  // A null header reads as not set, and the unknown key "expires" is ignored.
  auto full = read(R"({"contentType":"text/csv","cacheControl":null,"metadata":{"a":"1"},"expires":"x"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->value.content_type, "text/csv");
  EXPECT_FALSE(full->value.cache_control);
  EXPECT_EQ(full->value.metadata, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE(read("{}"));
  // Unlike a header, metadata may not be null once its key is present. Its values must be strings,
  // and the argument itself must be an object.
  for (const char* bad : {R"({"metadata":null})", R"({"metadata":[]})", R"({"metadata":{"a":1}})",
                          R"({"contentType":5})", "[]"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvane

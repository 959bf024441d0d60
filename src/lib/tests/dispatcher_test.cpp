#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include "lib/command_args.hpp"
#include "lib/command_table.hpp"
#include "lib/tests/fake_app.hpp"
#include "state/app_state.hpp"

namespace orvane {
namespace {

using nlohmann::json;

InvokeCall make_call(std::string command, json payload, bool bytes = false) {
  InvokeCall call;
  call.command = std::move(command);
  call.payload = std::move(payload);
  call.bytes_payload = bytes;
  return call;
}

// Decodes like a command with the given call; the AppState reference is
// never touched by the decoders.
testing::FakeApp g_app;

template <class F>
auto with_context(const InvokeCall& call, F&& f) {
  static AppState state;
  return f(CommandContext{state, g_app, call});
}

TEST(DispatcherTest, UnknownNamesAreNotTaken) {
  for (const char* name : {"no_such_cmd", "Restart_app", "restart_app ", "", "restart"}) {
    auto call = make_call(name, json::object());
    EXPECT_FALSE(dispatch_command(g_app, call)) << name;
  }
}

TEST(DispatcherTest, TableNamesAreUnique) {
  const auto& table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i)
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].name, table[j].name);
}

struct ArgCase {
  const char* name;
  json payload;
  bool bytes;
  std::string expected;  // empty: decodes fine
};

class ArgDecodingTest : public ::testing::TestWithParam<ArgCase> {};

// A command with a required bool `force`, an optional string `token` and a
// required UUID `id`, decoded in that order.
std::string decode_sample(const InvokeCall& call) {
  return with_context(call, [&](const CommandContext& ctx) -> std::string {
    auto force = arg<bool>(ctx, "force");
    if (!force) return arg_failure_text(call.command, force.error());
    auto token = optional_arg<std::string>(ctx, "token");
    if (!token) return arg_failure_text(call.command, token.error());
    auto id = arg<Uuid>(ctx, "id");
    if (!id) return arg_failure_text(call.command, id.error());
    return "";
  });
}

TEST_P(ArgDecodingTest, Decodes) {
  auto call = make_call("request_quit", GetParam().payload, GetParam().bytes);
  EXPECT_EQ(decode_sample(call), GetParam().expected);
}

const char* kId = "3f2a1c9e-8b7d-4e6f-9a1b-2c3d4e5f6a7b";

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgDecodingTest,
    ::testing::Values(
        ArgCase{"all_present", {{"force", true}, {"token", "t"}, {"id", kId}}, false, ""},
        ArgCase{"optional_null", {{"force", false}, {"token", nullptr}, {"id", kId}}, false, ""},
        ArgCase{"extra_keys_ignored", {{"force", false}, {"id", kId}, {"other", 1}}, false, ""},
        ArgCase{"missing_first_named", json::object(), false,
                "invalid args `force` for command `request_quit`: command request_quit missing required key force"},
        ArgCase{"payload_not_object", json::array(), false,
                "invalid args `force` for command `request_quit`: command request_quit missing required key force"},
        ArgCase{"wrong_type", {{"force", "yes"}, {"id", kId}}, false,
                "invalid args `force` for command `request_quit`: invalid type: string \"yes\", expected a boolean"},
        ArgCase{"optional_wrong_type", {{"force", true}, {"token", 5}, {"id", kId}}, false,
                "invalid args `token` for command `request_quit`: invalid type: integer `5`, expected a string"},
        ArgCase{"bad_uuid", {{"force", true}, {"id", "not-a-uuid"}}, false,
                "invalid args `id` for command `request_quit`: UUID parsing failed: invalid length: expected length "
                "32 for simple format or 36 for hyphenated, found 10"},
        ArgCase{"bytes_payload", nullptr, true,
                "invalid args `force` for command `request_quit`: command request_quit expected a value for key force "
                "but the IPC call used a bytes payload"}),
    [](const ::testing::TestParamInfo<ArgCase>& info) { return std::string(info.param.name); });

TEST(UuidTest, DecodesFormsAndDescribesFailures) {
  EXPECT_EQ(ArgDecoder<Uuid>::decode(json("3F2A1C9E-8B7D-4E6F-9A1B-2C3D4E5F6A7B"))->to_string(), kId);
  EXPECT_EQ(ArgDecoder<Uuid>::decode(json("3f2a1c9e-8b7d-4e6f-9a1b-2c3d4e5f6a7z")).error(),
            "UUID parsing failed: invalid character: expected [0-9a-fA-F-], found `z` at 36");
  EXPECT_EQ(ArgDecoder<Uuid>::decode(json("3f2a1c9e+8b7d-4e6f-9a1b-2c3d4e5f6a7b")).error(),
            "UUID parsing failed: invalid group separator at 9");
  EXPECT_EQ(ArgDecoder<Uuid>::decode(json(7)).error(), "invalid type: integer `7`, expected a UUID string");
}

TEST(ArgDecodingTest, IntegerRanges) {
  EXPECT_EQ(ArgDecoder<std::uint32_t>::decode(json(5)).value(), 5u);
  EXPECT_FALSE(ArgDecoder<std::uint32_t>::decode(json(-1)));
  EXPECT_FALSE(ArgDecoder<std::uint8_t>::decode(json(300)));
  EXPECT_FALSE(ArgDecoder<std::uint32_t>::decode(json(1.5)));
  EXPECT_EQ(ArgDecoder<std::vector<std::string>>::decode(json::array({"a", "b"}))->size(), 2u);
  EXPECT_EQ(ArgDecoder<std::vector<std::string>>::decode(json::array({"a", 1})).error(),
            "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace orvane

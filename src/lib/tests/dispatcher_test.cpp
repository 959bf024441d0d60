#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "lib/command_args.hpp"
#include "lib/json_reader.hpp"
#include "lib/tests/fake_app.hpp"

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

testing::FakeApp g_app;

template <class F>
auto with_context(const InvokeCall& call, F&& f) {
  return f(CommandContext{g_app, call});
}

// Records the one answer of a call and lets the test wait for it.
class RecordingResolver : public Resolver {
 public:
  void resolve(const nlohmann::ordered_json& value) override { settle("resolve", json::parse(value.dump())); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override { settle("bytes", json(bytes)); }
  void reject(const json& value) override { settle("reject", value); }

  std::pair<std::string, json> wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return answered_; });
    return {kind_, value_};
  }

 private:
  void settle(std::string kind, json value) {
    std::lock_guard lock(mutex_);
    EXPECT_FALSE(answered_) << "answered twice";
    kind_ = std::move(kind);
    value_ = std::move(value);
    answered_ = true;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool answered_ = false;
  std::string kind_;
  json value_;
};

// A state of the test's own: the dispatcher must hand it to the entries.
struct CounterState {
  std::atomic<int> runs{0};
  std::atomic<int> prepared{0};
};

Outcome add_entry(CounterState& state, CommandContext& ctx) {
  auto n = ARG(std::uint32_t, "n");
  state.runs += static_cast<int>(n);
  return Reply(nlohmann::ordered_json{{"runs", state.runs.load()}});
}

Outcome throwing_entry(CounterState&, CommandContext&) { throw std::runtime_error("disk exploded at /tmp/x"); }

Outcome bytes_entry(CounterState&, CommandContext&) { return Reply(std::vector<std::uint8_t>{1, 2}); }

void prepare(AppHandle&) {}

// The arguments of the last "stash" call, read by InspectingResolver while
// the call is still alive (it answers before the call is released).
const json* g_stashed = nullptr;

Outcome stash_entry(CounterState&, CommandContext& ctx) {
  auto password = ARG(std::string, "password");
  g_stashed = &ctx.call.payload;
  return Reply(nlohmann::ordered_json{{"length", password.size()}});
}

const CommandEntry<CounterState> kTable[] = {
    {"add", add_entry},
    {"boom", throwing_entry},
    {"bytes", bytes_entry, prepare},
    {"stash", stash_entry},
};

std::pair<std::string, json> dispatch_and_wait(CounterState& state, std::string command, json payload) {
  auto resolver = std::make_shared<RecordingResolver>();
  auto call = make_call(std::move(command), std::move(payload));
  call.resolver = resolver;
  EXPECT_TRUE(dispatch_command<CounterState>(kTable, state, g_app, call));
  return resolver->wait();
}

TEST(DispatcherTest, UnknownNamesAreNotTaken) {
  CounterState state;
  for (const char* name : {"no_such_cmd", "Add", "add ", "", "ad"}) {
    auto call = make_call(name, json::object());
    EXPECT_FALSE(dispatch_command<CounterState>(kTable, state, g_app, call)) << name;
  }
  EXPECT_EQ(state.runs, 0);
}

TEST(DispatcherTest, RunsTheEntryOnTheGivenStateAndAnswers) {
  CounterState state;
  EXPECT_EQ(dispatch_and_wait(state, "add", {{"n", 2}}), std::make_pair(std::string("resolve"), json{{"runs", 2}}));
  EXPECT_EQ(dispatch_and_wait(state, "add", {{"n", 3}}), std::make_pair(std::string("resolve"), json{{"runs", 5}}));
  EXPECT_EQ(dispatch_and_wait(state, "bytes", json::object()),
            std::make_pair(std::string("bytes"), json(std::vector<std::uint8_t>{1, 2})));
  EXPECT_EQ(dispatch_and_wait(state, "add", {{"n", "x"}}),
            std::make_pair(std::string("reject"),
                           json("invalid args `n` for command `add`: invalid type: string, expected u32")));
}

class InspectingResolver : public RecordingResolver {
 public:
  void resolve(const nlohmann::ordered_json& value) override {
    arguments_at_answer = g_stashed->dump();
    RecordingResolver::resolve(value);
  }
  std::string arguments_at_answer;
};

TEST(DispatcherTest, ArgumentStringsAreWipedBeforeTheAnswer) {
  CounterState state;
  auto resolver = std::make_shared<InspectingResolver>();
  auto call = make_call("stash", {{"password", "correct horse battery staple"}, {"more", {{"list", {"hunter2", 5}}}}});
  call.resolver = resolver;
  ASSERT_TRUE(dispatch_command<CounterState>(kTable, state, g_app, call));
  EXPECT_EQ(resolver->wait(), std::make_pair(std::string("resolve"), json{{"length", 28}}));
  EXPECT_EQ(resolver->arguments_at_answer, R"({"more":{"list":["",5]},"password":""})");
}

TEST(DispatcherTest, AnEscapingExceptionIsInternalWithItsTextAsDetail) {
  CounterState state;
  auto [kind, value] = dispatch_and_wait(state, "boom", json::object());
  EXPECT_EQ(kind, "reject");
  EXPECT_EQ(value["code"], "internal");
  EXPECT_EQ(value["message"], "The command failed unexpectedly.");
  EXPECT_EQ(value["detail"], "disk exploded at /tmp/x");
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
                "invalid args `force` for command `request_quit`: invalid type: string, expected a boolean"},
        ArgCase{"optional_wrong_type", {{"force", true}, {"token", 5}, {"id", kId}}, false,
                "invalid args `token` for command `request_quit`: invalid type: integer `5`, expected a string"},
        ArgCase{"bad_uuid", {{"force", true}, {"id", "not-a-uuid"}}, false,
                "invalid args `id` for command `request_quit`: UUID parsing failed: invalid length: expected length "
                "32 for simple format or 36 for hyphenated, found 10"},
        ArgCase{"bytes_payload", nullptr, true,
                "invalid args `force` for command `request_quit`: command request_quit expected a value for key force "
                "but the IPC call used a bytes payload"}),
    [](const ::testing::TestParamInfo<ArgCase>& info) { return std::string(info.param.name); });

// Rejection texts name the JSON type of a bad value, never its content:
// the value is the page's, of any size, depth or text.
TEST(ArgDecodingTest, RejectionsNeverQuoteTheValue) {
  const std::string secret = "wJalrXUtnFEMI\n[ERROR] forged line " + std::string(100'000, 'x');
  struct Row {
    json value;
    std::string inner;
  };
  json deep = json::array();
  for (int i = 0; i < 100; ++i) deep = json::array({deep});
  for (const auto& [value, inner] : {
           Row{json(secret), "invalid channel value: expected a channel reference, found string"},
           Row{deep, "invalid channel value: expected a channel reference, found sequence"},
           Row{json{{"__orvaneChannel", secret}}, "invalid channel value: expected a channel reference, found a map "
                                                  "without a known channel id"},
       }) {
    auto call = make_call("install_update", {{"onEvent", value}, {"flag", value}});
    auto text = with_context(call, [&](const CommandContext& ctx) {
      return std::make_pair(arg_failure_text(call.command, arg<ChannelArg>(ctx, "onEvent").error()),
                            arg_failure_text(call.command, arg<bool>(ctx, "flag").error()));
    });
    EXPECT_EQ(text.first, "invalid args `onEvent` for command `install_update`: " + inner);
    EXPECT_EQ(text.second.find("forged"), std::string::npos);
    EXPECT_LT(text.second.size(), 120u);
  }
}

TEST(ArgDecodingTest, AKeyGivenTwiceIsRefused) {
  auto parsed = parse_json_checked(R"({"force":true,"id":"x","force":false})");
  ASSERT_TRUE(parsed);
  auto call = make_call("request_quit", parsed->root);
  EXPECT_EQ(decode_sample(call), "invalid args `force` for command `request_quit`: duplicate field `force`");
  auto once = make_call("request_quit", parse_json_checked(std::string(R"({"force":true,"id":")") + kId + "\"}")->root);
  EXPECT_EQ(decode_sample(once), "");
}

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

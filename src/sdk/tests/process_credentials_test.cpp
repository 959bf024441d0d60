/*
 * Checks the provider that runs a configured command and takes credentials from what it prints.
 * The first two tests call its pure steps directly: splitting the command line into arguments,
 * then parsing the JSON document. The fixture tests write small shell scripts into a temporary
 * directory and let the provider start them, which covers the path from command string through
 * child process to credentials or an error kind. Timeout and cancellation are judged by elapsed
 * time against a script that sleeps longer than the bound allows.
 */
#include "sdk/process_credentials.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "credentials_test_support.hpp"
#include "sdk/credentials_time.hpp"

namespace orvane::sdk {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ProcessCredentialsTest, SplitsCommandLinesLikeAShellWithoutExpanding) {
  struct Case {
    std::string_view command;
    std::vector<std::string> expected;
  };
  // Neighbouring quoted pieces join into one argument, so 'it''s' gives its. Inside double quotes
  // a backslash before a quote is dropped, but one before n stays. A quoted empty string still
  // counts as an argument.
  const Case kCases[] = {
      {"aws-vault export --format=json work", {"aws-vault", "export", "--format=json", "work"}},
      {"  /bin/tool   a\tb  ", {"/bin/tool", "a", "b"}},
      {"tool 'two words' \"and more\"", {"tool", "two words", "and more"}},
      {"tool 'it''s' \"say \\\"hi\\\"\"", {"tool", "its", "say \"hi\""}},
      {"tool a\\ b \\$HOME", {"tool", "a b", "$HOME"}},
      {"tool \"$(id)\" ';' a;b `x`", {"tool", "$(id)", ";", "a;b", "`x`"}},
      {"tool \"keep \\n backslash\"", {"tool", "keep \\n backslash"}},
      {"tool '' \"\"", {"tool", "", ""}},
      {"'/path with space/bin' arg", {"/path with space/bin", "arg"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    auto args = split_command_line(c.command);
    ASSERT_TRUE(args.has_value()) << args.error();
    EXPECT_EQ(*args, c.expected);
  }
  // An open quote, a trailing backslash and a line without words are errors; a blank line would
  // leave no program to start.
  for (std::string_view bad : {"tool 'open", "tool \"open", "tool \\", "", "   "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(split_command_line(bad).has_value());
  }
}

TEST(ProcessCredentialsTest, ParsesVersionOneOutput) {
  auto creds = parse_process_credentials_output(
      R"({"Version":1,"AccessKeyId":"AKIDEXAMPLE","SecretAccessKey":"sk","SessionToken":"tok",)"
      R"("Expiration":"2030-01-31T17:05:00Z"})");
  ASSERT_TRUE(creds.has_value()) << creds.error().message;
  EXPECT_EQ(creds->access_key_id, "AKIDEXAMPLE");
  EXPECT_EQ(creds->secret_access_key.reveal(), "sk");
  EXPECT_EQ(creds->session_token.reveal(), "tok");
  ASSERT_TRUE(creds->expiration.has_value());
  // Formatting the parsed time back to text catches a shifted hour, day or month.
  EXPECT_EQ(format_iso8601(*creds->expiration), "2030-01-31T17:05:00Z");

  // Token and expiration are optional: without them the token reads as empty and the expiration as
  // absent.
  auto long_term =
      parse_process_credentials_output(R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s"})");
  ASSERT_TRUE(long_term.has_value());
  EXPECT_FALSE(long_term->expiration.has_value());
  EXPECT_TRUE(long_term->session_token.empty());

  // Each text breaks one rule: the syntax, the top-level type, the version, a required field or
  // the date.
  for (std::string_view bad :
       {R"(not json)", R"([1])", R"({"Version":2,"AccessKeyId":"A","SecretAccessKey":"s"})",
        R"({"AccessKeyId":"A","SecretAccessKey":"s"})", R"({"Version":1,"SecretAccessKey":"s"})",
        R"({"Version":1,"AccessKeyId":"A"})",
        R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s","Expiration":"tomorrow"})",
        // Past what the clock can hold: refused, not wrapped around.
        R"({"Version":1,"AccessKeyId":"A","SecretAccessKey":"s","Expiration":"4060-01-01T00:00:00Z"})"}) {
    SCOPED_TRACE(bad);
    auto result = parse_process_credentials_output(bad);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, CredentialsErrorKind::ProviderError);
  }
}

class ProcessCredentialsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in the directory name forces the command to quote the path. The script records its
    // arguments one per line beside itself, and prints the JSON in two pieces, so reading one line
    // would not be enough.
    write_file(dir_.path() / "bin dir" / "creds.sh",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
               "echo '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROCESS\", \"SecretAccessKey\": "
               "\"secret\",'\n"
               "echo ' \"SessionToken\": \"token\", \"Expiration\": \"2031-02-03T04:05:06Z\"}'\n",
               0755);
    write_file(dir_.path() / "fail.sh", "#!/bin/sh\necho 'profile is locked' >&2\nexit 3\n", 0755);
    // Sleeps past the 5 s bound of the tests below, so returning earlier proves the wait was cut
    // short.
    write_file(dir_.path() / "slow.sh", "#!/bin/sh\nsleep 10\n", 0755);
    write_file(dir_.path() / "garbage.sh", "#!/bin/sh\necho hello\n", 0755);
  }
  std::string script(std::string_view name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
};

TEST_F(ProcessCredentialsRunTest, RunsTheProgramWithoutAShell) {
  // This file appears only if something executes one of the touch commands.
  const std::string marker = (dir_.path() / "marker").string();
  // Starts from a string: GCC 12 misreads a literal before a temporary string
  // as an overlapping copy (-Wrestrict).
  const std::string command = std::string("'").append(script("bin dir/creds.sh")) +
                              "' \"two words\" ';' 'echo pwned' \"$(touch " + marker +
                              ")\" `touch " + marker + "` $HOME";
  ProcessCredentialsProvider provider(command);
  auto creds = provider.credentials(rt::CancellationToken());
  ASSERT_TRUE(creds.has_value()) << creds.error().message;
  EXPECT_EQ(creds->access_key_id, "AKIDPROCESS");
  EXPECT_EQ(creds->secret_access_key.reveal(), "secret");
  EXPECT_EQ(creds->session_token.reveal(), "token");
  EXPECT_EQ(format_iso8601(*creds->expiration), "2031-02-03T04:05:06Z");
  // The double-quoted substitution arrives as one argument, while the unquoted backtick text
  // splits at its space into two.
  EXPECT_EQ(testing::read_file(dir_.path() / "bin dir" / "args.txt"),
            "two words\n;\necho pwned\n$(touch " + marker + ")\n`touch\n" + marker + "`\n$HOME\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessCredentialsRunTest, ReportsFailuresByKind) {
  struct Case {
    std::string command;
    CredentialsErrorKind kind;
    std::string_view cause_contains;
  };
  // The empty text matches any message, so the garbage case checks the kind alone. An unterminated
  // quote is a fault of the configuration, not of a program.
  const Case kCases[] = {
      {script("fail.sh"), CredentialsErrorKind::ProviderError, "profile is locked"},
      {script("garbage.sh"), CredentialsErrorKind::ProviderError, ""},
      {script("does-not-exist"), CredentialsErrorKind::ProviderError, "No such file"},
      {"orvane-no-such-program-anywhere", CredentialsErrorKind::ProviderError, "No such file"},
      {"'unterminated", CredentialsErrorKind::InvalidConfiguration, "quote"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    ProcessCredentialsProvider provider(c.command);
    auto result = provider.credentials(rt::CancellationToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind);
    // The detail may stand in the message or in a cause, so both are searched together.
    std::string all = result.error().message;
    for (const auto& cause : result.error().causes) all += " | " + cause;
    EXPECT_NE(all.find(c.cause_contains), std::string::npos) << all;
  }
}

TEST_F(ProcessCredentialsRunTest, KillsASlowProgramAtTheTimeout) {
  ProcessCredentialsProvider provider(script("slow.sh"),
                                      {.timeout = std::chrono::milliseconds(200)});
  const auto start = std::chrono::steady_clock::now();
  auto result = provider.credentials(rt::CancellationToken());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, CredentialsErrorKind::ProviderTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ProcessCredentialsRunTest, StopsWhenCancelled) {
  ProcessCredentialsProvider provider(script("slow.sh"));
  rt::CancellationToken cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = provider.credentials(cancel);
  // Joined before the first ASSERT: a failed ASSERT returns, and destroying a joinable thread
  // terminates the process.
  canceller.join();
  ASSERT_FALSE(result.has_value());
  // Cancellation is reported apart from ProviderTimedOut.
  EXPECT_EQ(result.error().kind, CredentialsErrorKind::ProviderError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace orvane::sdk

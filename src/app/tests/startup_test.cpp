// Start-up's own rules: the ORVANE_LOG filter, the colour rule, the log line, the
// EC2 metadata switch and what the shell receives of the configuration.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/run.hpp"
#include "config/page_assets.hpp"
#include "lib/log.hpp"
#include "lib/tests/time_zone.hpp"

namespace orvane {
namespace {

using log::Level;

// One record tried against one ORVANE_LOG value; the name tells a failing row apart.
struct FilterCase {
  const char* name;
  const char* value;  // nullptr: ORVANE_LOG absent
  Level level;
  const char* target;
  bool passes;
};

// An absent variable and an empty one differ: nullptr gives the fixed filter, where own records
// pass from info and others from warn, while "" stops even an error. With
// "orvane_lib=error,orvane_lib::storage=trace", a trace record of orvane_lib::storage::db matches
// both targets and the longer one lets it pass; orvane_lib::aws matches only the shorter, so its
// warning is stopped.
TEST(LogFilter, TableOfValues) {
  const FilterCase cases[] = {
      {"unset: own info", nullptr, Level::Info, "orvane_lib::storage::repo", true},
      {"unset: own debug", nullptr, Level::Debug, "orvane_lib::storage::repo", false},
      {"unset: other info", nullptr, Level::Info, "hyper::client", false},
      {"unset: other warn", nullptr, Level::Warn, "hyper::client", true},
      {"unset: other error", nullptr, Level::Error, "webkit", true},
      {"own debug: own debug", "orvane_lib=debug", Level::Debug, "orvane_lib::x", true},
      {"own debug: own trace", "orvane_lib=debug", Level::Trace, "orvane_lib::x", false},
      {"own debug: other error", "orvane_lib=debug", Level::Error, "hyper", false},
      {"one bad directive discards all", "orvane_lib=debug,nonsense", Level::Debug, "orvane_lib::x", false},
      {"one bad directive: fixed filter", "orvane_lib=debug,nonsense", Level::Warn, "hyper", true},
      {"bad level", "orvane_lib=loud", Level::Info, "orvane_lib", true},
      {"bare target is not a directive", "orvane_lib", Level::Debug, "orvane_lib", false},
      {"empty: nothing", "", Level::Error, "orvane_lib", false},
      {"only commas: nothing", ",,", Level::Error, "orvane_lib", false},
      {"empty items dropped", ",orvane_lib=trace,", Level::Trace, "orvane_lib::a", true},
      {"bare level", "debug", Level::Debug, "anything", true},
      {"bare level below", "debug", Level::Trace, "anything", false},
      {"longest target wins", "orvane_lib=error,orvane_lib::storage=trace", Level::Trace, "orvane_lib::storage::db", true},
      {"longest target wins (other)", "orvane_lib=error,orvane_lib::storage=trace", Level::Warn, "orvane_lib::aws", false},
      {"more specific off", "info,orvane_lib::noisy=off", Level::Error, "orvane_lib::noisy", false},
      {"no directive matches", "orvane_lib=trace", Level::Error, "tao", false},
      {"level names any case", "orvane_lib=DEBUG", Level::Debug, "orvane_lib", true},
      {"spaces around items", " orvane_lib=debug , warn ", Level::Debug, "orvane_lib", true},
      {"not UTF-8: fixed filter", "orvane_lib=debug\xff", Level::Info, "orvane_lib", true},
      {"not UTF-8: fixed filter (debug)", "orvane_lib=debug\xff", Level::Debug, "orvane_lib", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::filter_from_env(c.value).passes(c.level, c.target), c.passes) << c.name;
  }
}

// A directive without a target is stored with an empty one, and "off" as a missing level. The
// refused texts have an empty target, an empty level, a second equals sign, a space inside the
// target, and a bare word that is no level.
TEST(LogFilter, ParsesDirectivesExactly) {
  auto filter = log::parse_filter("orvane_lib::a=trace,warn,b=off");
  ASSERT_TRUE(filter);
  ASSERT_EQ(filter->directives.size(), 3u);
  EXPECT_EQ(filter->directives[0], (log::Directive{"orvane_lib::a", Level::Trace}));
  EXPECT_EQ(filter->directives[1], (log::Directive{"", Level::Warn}));
  EXPECT_EQ(filter->directives[2], (log::Directive{"b", std::nullopt}));
  for (const char* bad : {"=debug", "a=", "a=b=c", "a b=debug", "verbose"}) {
    EXPECT_FALSE(log::parse_filter(bad)) << bad;
  }
}

// Colour goes to a terminal only, unless asked for; NO_COLOR always wins.
TEST(LogColor, TerminalPipeFileAndAsked) {
  // A terminal: the far end of a pseudo-terminal pair.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The far end can be opened only after grantpt and unlockpt, in this order. O_NOCTTY keeps the
  // pair from becoming the controlling terminal of the test process.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int pipe_fd = pipe_ends[1], file_fd = fileno(file);

  // A null no_color or force stands for an absent variable. An empty NO_COLOR, or one that is not
  // UTF-8, counts as absent too, while "false" turns colour off just as "1" does. A request for
  // colour counts with "1" or "yes", but not with "0" or empty text.
  struct Row {
    const char* name;
    int fd;
    const char* no_color;
    const char* force;
    bool color;
  } rows[] = {
      {"terminal", terminal, nullptr, nullptr, true},
      {"pipe", pipe_fd, nullptr, nullptr, false},
      {"file", file_fd, nullptr, nullptr, false},
      {"terminal, NO_COLOR empty", terminal, "", nullptr, true},
      {"terminal, NO_COLOR=1", terminal, "1", nullptr, false},
      {"terminal, NO_COLOR=false", terminal, "false", nullptr, false},
      {"terminal, NO_COLOR not UTF-8", terminal, "\xff", nullptr, true},
      {"pipe, asked", pipe_fd, nullptr, "1", true},
      {"file, asked", file_fd, nullptr, "yes", true},
      {"pipe, asked with 0", pipe_fd, nullptr, "0", false},
      {"pipe, asked with empty", pipe_fd, nullptr, "", false},
      {"pipe, asked but NO_COLOR", pipe_fd, "1", "1", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(log::color_for_output(row.no_color, row.force, row.fd), row.color) << row.name;
  }
  // The descriptors must stay open until the loop has passed them on. fclose also closes file_fd,
  // so that one gets no close of its own.
  std::fclose(file);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
  close(terminal);
  close(master);
}

// The line's time ends in "Z": it is UTC whatever the machine's zone.
TEST(LogLine, TimeIsUtcInAnyZone) {
  testing::ScopedTimeZone tokyo;
  // The written time is read back only to the second, so the lower bound is cut to the second as
  // well. A start at 12:00:00.7 would otherwise be later than the 12:00:00 taken from the line.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto line = log::format_line(Level::Info, "orvane_lib::x", "m", {}, false);
  auto after = std::chrono::system_clock::now();
  // The time takes 27 characters, as in 2026-01-01T00:00:00.000000Z, so the Z sits at index 26 and
  // the space at 27.
  ASSERT_GE(line.size(), 28u) << line;
  EXPECT_EQ(line.substr(26, 2), "Z ") << line;
  std::tm tm{};
  ASSERT_NE(strptime(line.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
  // timegm takes the fields as UTC; mktime would apply the zone set above and let a line in local
  // time pass.
  auto written = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_GE(written, before) << line;
  EXPECT_LE(written, after) << line;
}

TEST(LogLine, CarriesTimeLevelTargetMessageAndFields) {
  auto plain = log::format_line(Level::Info, "orvane_lib::x", "opened", {{"path", "/tmp/a"}, {"n", "3"}}, false);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find(" INFO orvane_lib::x: opened path=/tmp/a n=3"), std::string::npos) << plain;
  EXPECT_EQ(plain[4], '-');
  EXPECT_EQ(plain.substr(plain.find(' ') - 1, 1), "Z");
  auto colored = log::format_line(Level::Warn, "t", "m", {}, true);
  EXPECT_NE(colored.find("\x1b["), std::string::npos);
}

// A page's command name or a server's text must not forge a line or drive
// the terminal: controls are escaped and long values cut.
TEST(LogLine, OutsideTextCannotForgeLinesOrEscapes) {
  // Each value goes in both as the message and as a field, so both must be escaped alike; written
  // may be just the start of the result. The C1 literal is split because "\x9b31" would be read as
  // one longer hex escape.
  struct Row {
    std::string value;
    std::string written;
  } rows[] = {
      {"a\n2026-01-01T00:00:00.000000Z ERROR orvane_lib::x: forged", "a\\n2026-01-01T00:00:00.000000Z ERROR"},
      {"x\r\ty", "x\\r\\ty"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\xc2\x9b" "31m", "\\u{9b}31m"},  // C1 CSI
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"Grüße 世界", "Grüße 世界"},
  };
  for (const auto& row : rows) {
    auto line = log::format_line(Level::Warn, "orvane_lib::x", row.value, {{"command", row.value}}, false);
    // This also fixes that format_line returns the line without a newline at its end.
    EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    EXPECT_NE(line.find("x: " + row.written), std::string::npos) << line;
    EXPECT_NE(line.find("command=" + row.written), std::string::npos) << line;
  }

  // One two-byte character and 200000 letters make 200002 bytes: the mark gives the length of the
  // whole value, not of the part cut off. The 100 in the bound leaves room for everything around
  // the kept text.
  std::string huge = "é" + std::string(200'000, 'a');
  auto line = log::format_line(Level::Info, "t", "m", {{"v", huge}}, false);
  EXPECT_LT(line.size(), 100 + log::kMaxFieldBytes);
  EXPECT_TRUE(line.ends_with("…[200002 bytes]")) << line.substr(line.size() - 40);
  // A cut never splits a character.
  std::string multibyte;
  // These are 1200 bytes in two-byte characters. The kept part can be exactly kMaxFieldBytes long
  // only while that limit is even and at most 1200, so a change of the limit may need a change
  // here.
  for (int i = 0; i < 600; ++i) multibyte += "é";
  auto cut = log::format_line(Level::Info, "t", "m", {{"v", multibyte}}, false);
  auto kept = cut.substr(cut.find("v=") + 2);
  kept = kept.substr(0, kept.find("…["));
  EXPECT_EQ(kept.size(), log::kMaxFieldBytes);
}

// The log is installed once per process, so this test needs a process where nothing has installed
// it yet. The last check shows that the first filter is still in force after both refusals.
TEST(LogInstall, SecondInstallIsDropped) {
  EXPECT_TRUE(log::install(*log::parse_filter("orvane_lib=trace"), false));
  EXPECT_FALSE(log::install(log::Filter{}, false));
  EXPECT_FALSE(log::init_logging());
  EXPECT_TRUE(log::enabled(Level::Trace, "orvane_lib::x"));
}

// The variable is cleared first because the test run may have inherited it. The loop then checks
// that a value already present survives, even an empty one. The last value, "0", stays set for
// whatever runs later in this process.
TEST(Environment, Ec2MetadataSwitch) {
  unsetenv("AWS_EC2_METADATA_DISABLED");
  disable_ec2_metadata();
  EXPECT_STREQ(std::getenv("AWS_EC2_METADATA_DISABLED"), "true");
  for (const char* kept : {"", "false", "0"}) {
    setenv("AWS_EC2_METADATA_DISABLED", kept, 1);
    disable_ec2_metadata();
    EXPECT_STREQ(std::getenv("AWS_EC2_METADATA_DISABLED"), kept);
  }
}

TEST(ShellConfiguration, CarriesTheIconAndTheDevelopmentServerOnlyWhenAsked) {
  auto configuration = std::make_shared<const BuiltinConfiguration>(build_configuration(embedded_page_assets()));
  // Asserted because the comparisons below dereference this icon.
  ASSERT_TRUE(configuration->default_icon);

  auto release = shell_config_from(configuration, RunOptions{});
  ASSERT_TRUE(release.icon);
  EXPECT_EQ(release.icon->width, configuration->default_icon->width);
  EXPECT_EQ(release.icon->height, configuration->default_icon->height);
  EXPECT_EQ(release.icon->rgba, configuration->default_icon->rgba);
  EXPECT_EQ(release.dev_server, "");
  auto index = release.load_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");

  RunOptions development;
  development.dev_server = true;
  EXPECT_EQ(shell_config_from(configuration, development).dev_server, "http://127.0.0.1:1433");
}

}  // namespace
}  // namespace orvane

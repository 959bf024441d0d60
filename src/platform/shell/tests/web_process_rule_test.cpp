#include "platform/shell/web_process_rule.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::shell {
namespace {

TEST(WebProcessRule, CountsAnonymousSharedAndSwappedMemory) {
  constexpr char kStatus[] =
      "Name:\tWebKitWebProces\nVmRSS:\t  300000 kB\nRssAnon:\t  120000 kB\nRssFile:\t  150000 kB\n"
      "RssShmem:\t   30000 kB\nVmSwap:\t     512 kB\n";
  // Mapped files (libraries) are left out: they are not what a page grows.
  EXPECT_EQ(counted_memory(kStatus), (120000ull + 30000 + 512) * 1024);
  EXPECT_EQ(counted_memory("Name:\tx\nRssAnon:\t 4 kB\n"), 4096u);
  EXPECT_EQ(counted_memory("Name:\tkthreadd\nVmRSS:\t0 kB\n"), std::nullopt);
  EXPECT_EQ(counted_memory(""), std::nullopt);
  EXPECT_EQ(counted_memory("RssAnonX:\t5 kB\n"), std::nullopt);
  EXPECT_EQ(counted_memory("RssAnon:\tlots kB\n"), std::nullopt);
}

TEST(WebProcessRule, ReadsNameAndCountedMemoryFromStatus) {
  auto status = parse_process_status(
      "Name:\tWebKitNetworkPr\nUmask:\t0022\nRssAnon:\t  2048 kB\nRssShmem:\t  1024 kB\n");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->name, "WebKitNetworkPr");
  EXPECT_EQ(status->counted, 3072u * 1024);
  EXPECT_FALSE(parse_process_status("Name:\tkthreadd\nVmRSS:\t0 kB\n"));
  EXPECT_FALSE(parse_process_status("RssAnon:\t4 kB\n"));
}

TEST(WebProcessRule, MemoryIsReadBeforeTheRoomLeftCouldFill) {
  const WebProcessBound bound;
  constexpr std::uint64_t kMiB = 1 << 20;
  // Far below the ceiling an idle window is read about once a second or less often.
  EXPECT_GE(memory_poll_after(bound, 60 * kMiB), std::chrono::milliseconds(1000));
  // Near and past it, at the shortest interval.
  EXPECT_EQ(memory_poll_after(bound, bound.ceiling_bytes - kMiB), bound.memory_poll);
  EXPECT_EQ(memory_poll_after(bound, bound.ceiling_bytes), bound.memory_poll);
  EXPECT_EQ(memory_poll_after(bound, bound.ceiling_bytes * 3), bound.memory_poll);
  // Whatever is held, growth at the bound's rate until the next read passes
  // the ceiling by at most what one shortest interval lets it grow.
  const std::uint64_t most_over = bound.growth_per_second * bound.memory_poll.count() / 1000;
  for (std::uint64_t held = 0; held <= bound.ceiling_bytes; held += kMiB / 2) {
    const auto wait = memory_poll_after(bound, held);
    const std::uint64_t grown = bound.growth_per_second * static_cast<std::uint64_t>(wait.count()) / 1000;
    ASSERT_LE(held + grown, bound.ceiling_bytes + most_over) << held;
    if (wait > bound.memory_poll) {
      ASSERT_LE(held + grown, bound.ceiling_bytes) << held;
    }
  }
}

TEST(WebProcessRule, APageThatEndsSoonAfterItsReloadWaitsLongerEachTime) {
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* name;
    ms previous;
    std::optional<ms> lived;
    ms expected;
  } cases[] = {
      {"the first page, never loaded again", ms(0), std::nullopt, ms(0)},
      {"the first page, with an earlier wait", ms(8000), std::nullopt, ms(0)},
      {"ended soon after a reload without a wait", ms(0), ms(2000), ms(1000)},
      {"ended soon again", ms(1000), ms(2000), ms(2000)},
      {"and again", ms(2000), ms(500), ms(4000)},
      {"near the longest wait", ms(16'000), ms(2000), ms(30'000)},
      {"at the longest wait", ms(30'000), ms(2000), ms(30'000)},
      {"just before half a minute", ms(4000), ms(29'999), ms(8000)},
      {"a page that stayed up half a minute", ms(30'000), ms(30'000), ms(0)},
      {"a page that stayed up long", ms(4000), ms(600'000), ms(0)},
  };
  const WebProcessBound bound;
  for (const auto& c : cases) EXPECT_EQ(reload_delay_after(bound, c.previous, c.lived), c.expected) << c.name;
  // The first and longest waits are the bound's.
  const WebProcessBound slow{.reload_wait_first = ms(3000), .reload_wait_most = ms(5000)};
  EXPECT_EQ(reload_delay_after(slow, ms(0), ms(100)), ms(3000));
  EXPECT_EQ(reload_delay_after(slow, ms(3000), ms(100)), ms(5000));
}

TEST(WebProcessRule, ReadsNameAndParentFromStat) {
  auto stat = parse_process_stat("4242 (WebKitWebProces) S 4200 4242 4100 0 -1 4194560 ...");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->name, "WebKitWebProces");
  EXPECT_EQ(stat->parent, 4200);
  // A name with spaces and parentheses ends at the last ')'.
  stat = parse_process_stat("7 (a (b) c) R 1 7 7");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->name, "a (b) c");
  EXPECT_EQ(stat->parent, 1);
  EXPECT_FALSE(parse_process_stat("7 name S 1"));
  EXPECT_FALSE(parse_process_stat("7 (name) S"));
}

nlohmann::json recall(PageMemory& memory) { return nlohmann::json::parse(memory.recall()); }

TEST(WebProcessRule, PageMemoryHandsBackThePlaceAndTellsTheEndOnce) {
  PageMemory memory;
  EXPECT_EQ(recall(memory), nlohmann::json::parse(R"({"ended":null,"place":null,"stopped":[]})"));

  EXPECT_TRUE(memory.keep("place", R"({"bucket":"b","prefix":"p/"})"));
  EXPECT_TRUE(memory.keep("preview", R"({"bucket":"b","key":"p/big.gif"})"));
  memory.page_ended(PageEndReason::Memory);
  auto first = recall(memory);
  EXPECT_EQ(first["ended"]["reason"], "memory");
  EXPECT_EQ(first["ended"]["object"]["key"], "p/big.gif");
  EXPECT_EQ(first["place"]["prefix"], "p/");
  ASSERT_EQ(first["stopped"].size(), 1u);
  EXPECT_EQ(first["stopped"][0]["key"], "p/big.gif");

  // A second page (a reload of its own) is not told again; the stop holds.
  auto second = recall(memory);
  EXPECT_TRUE(second["ended"].is_null());
  EXPECT_EQ(second["place"]["prefix"], "p/");
  EXPECT_EQ(second["stopped"].size(), 1u);
}

TEST(WebProcessRule, OnlyTheObjectBeingDrawnIsStopped) {
  PageMemory memory;
  EXPECT_TRUE(memory.keep("preview", R"({"key":"a"})"));
  EXPECT_TRUE(memory.keep("preview", "null"));  // the preview closed
  memory.page_ended(PageEndReason::Crashed);
  auto answer = recall(memory);
  EXPECT_EQ(answer["ended"]["reason"], "crashed");
  EXPECT_TRUE(answer["ended"]["object"].is_null());
  EXPECT_TRUE(answer["stopped"].empty());

  // The same object stopped twice is listed once; the new page starts with no preview.
  EXPECT_TRUE(memory.keep("preview", R"({"key":"b"})"));
  memory.page_ended(PageEndReason::Unresponsive);
  memory.page_ended(PageEndReason::Ended);
  EXPECT_TRUE(memory.keep("preview", R"({"key":"b"})"));
  memory.page_ended(PageEndReason::Memory);
  answer = recall(memory);
  EXPECT_EQ(answer["stopped"], nlohmann::json::parse(R"([{"key":"b"}])"));
}

TEST(WebProcessRule, AnEndBeforeTheNewPageDrawsNamesNoObject) {
  // Ended twice before any new page drew anything: told the second end with
  // no object, whether or not a page recalled the first in between.
  for (bool recalled_between : {false, true}) {
    PageMemory memory;
    ASSERT_TRUE(memory.keep("preview", R"({"key":"big.gif"})"));
    memory.page_ended(PageEndReason::Memory);
    if (recalled_between) {
      EXPECT_EQ(recall(memory)["ended"]["object"]["key"], "big.gif");
    }
    memory.page_ended(PageEndReason::Crashed);
    auto answer = recall(memory);
    EXPECT_EQ(answer["ended"]["reason"], "crashed") << recalled_between;
    EXPECT_TRUE(answer["ended"]["object"].is_null()) << recalled_between;
    EXPECT_EQ(answer["stopped"], nlohmann::json::parse(R"([{"key":"big.gif"}])")) << recalled_between;
  }
}

TEST(WebProcessRule, PageMemoryRefusesWhatItCannotHandBack) {
  PageMemory memory;
  EXPECT_FALSE(memory.keep("place", "{not json"));
  EXPECT_FALSE(memory.keep("place", R"({"a":1} {"b":2})"));
  EXPECT_FALSE(memory.keep("other", "1"));
  EXPECT_FALSE(memory.keep("place", std::string(PageMemory::kMaxSlotBytes + 1, ' ')));
  EXPECT_FALSE(memory.keep("place", std::string(100, '[') + std::string(100, ']')));
  EXPECT_TRUE(recall(memory)["place"].is_null());
  // Whatever was kept comes back as one JSON document.
  EXPECT_TRUE(memory.keep("place", "\"quote\\\" ] } <\\/script>\""));
  EXPECT_EQ(recall(memory)["place"], "quote\" ] } </script>");
}

TEST(WebProcessRule, StoppedObjectsAreBounded) {
  PageMemory memory;
  for (std::size_t i = 0; i < PageMemory::kMaxStopped + 5; ++i) {
    ASSERT_TRUE(memory.keep("preview", std::to_string(i)));
    memory.page_ended(PageEndReason::Memory);
  }
  auto stopped = recall(memory)["stopped"];
  ASSERT_EQ(stopped.size(), PageMemory::kMaxStopped);
  EXPECT_EQ(stopped.back(), PageMemory::kMaxStopped + 4);
}

}  // namespace
}  // namespace orvane::shell

/*
 * Turns the text of /proc files into numbers and decides from them when to read memory again and
 * how long to wait before a reload. The parsers return nothing rather than a guess when a needed
 * line is absent or malformed, and the timing functions work from their arguments alone.
 * PageMemory is the one part with state: keep stores the page's JSON, page_ended moves the current
 * preview into the stopped list, and recall hands it all to the next page.
 */
#include "platform/shell/web_process_rule.hpp"

#include <algorithm>
#include <charconv>

#include "lib/json_reader.hpp"

namespace orvane::shell {
namespace {

// The value of a "Name:   1234 kB" line of /proc/<pid>/status, in bytes.
std::optional<std::uint64_t> status_kib(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // The colon must follow the name directly, so a longer key that merely starts with the same
    // letters is passed over.
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    auto [ptr, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (error != std::errc() || ptr == line.data()) return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> counted_memory(std::string_view status_text) {
  auto anon = status_kib(status_text, "RssAnon");
  if (!anon) return std::nullopt;
  // Only RssAnon is required. A status text without the shared or swap line still yields a total,
  // with that share counted as zero.
  return *anon + status_kib(status_text, "RssShmem").value_or(0) + status_kib(status_text, "VmSwap").value_or(0);
}

std::optional<ProcessStatus> parse_process_status(std::string_view status_text) {
  constexpr std::string_view kName = "Name:";
  std::string_view name;
  for (std::size_t at = 0; at < status_text.size();) {
    std::size_t end = status_text.find('\n', at);
    if (end == std::string_view::npos) end = status_text.size();
    std::string_view line = status_text.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kName)) continue;
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    name = line;
    break;
  }
  auto counted = counted_memory(status_text);
  if (name.empty() || !counted) return std::nullopt;
  return ProcessStatus{std::string(name), *counted};
}

std::chrono::milliseconds memory_poll_after(const WebProcessBound& bound, std::uint64_t counted) {
  // At or above the ceiling the unsigned subtraction below would wrap to a huge room, so this case
  // returns the shortest interval first.
  if (counted >= bound.ceiling_bytes || bound.growth_per_second == 0) return bound.memory_poll;
  // With the default bound and 85 MiB counted, the room is 683 MiB and the rate 536871 bytes per
  // millisecond, which gives 1333 ms. With 10 MiB left it would be 19 ms, which memory_poll raises
  // to 100. The added 1 also keeps the divisor above zero for small rates.
  const std::uint64_t room = bound.ceiling_bytes - counted;
  // room / rate in whole milliseconds, rounded down so the read comes before the room is gone.
  const auto lasts = std::chrono::milliseconds(room / (bound.growth_per_second / 1000 + 1));
  return std::max(bound.memory_poll, lasts);
}

std::chrono::milliseconds reload_delay_after(const WebProcessBound& bound, std::chrono::milliseconds previous,
                                             std::optional<std::chrono::milliseconds> lived) {
  if (!lived || *lived >= std::chrono::seconds(30)) return std::chrono::milliseconds(0);
  // With the defaults, a page that keeps ending early waits 1, 2, 4, 8, 16 and then 30 seconds.
  // The lower bound is what gets a previous wait of zero started.
  return std::min(std::max(previous * 2, bound.reload_wait_first), bound.reload_wait_most);
}

std::optional<ProcessStat> parse_process_stat(std::string_view stat_text) {
  // "pid (name) state ppid ...": the name may hold spaces and parentheses, so
  // it ends at the last ')'.
  auto open = stat_text.find('(');
  auto close = stat_text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessStat stat;
  stat.name = std::string(stat_text.substr(open + 1, close - open - 1));
  std::string_view rest = stat_text.substr(close + 1);
  // " S 1234 ..."
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  // Drops the space, the state letter and the next space, because from_chars does not skip leading
  // blanks.
  rest.remove_prefix(3);
  auto [ptr, error] = std::from_chars(rest.data(), rest.data() + rest.size(), stat.parent);
  if (error != std::errc() || ptr == rest.data()) return std::nullopt;
  return stat;
}

std::string_view page_end_reason_name(PageEndReason reason) {
  switch (reason) {
    case PageEndReason::Memory: return "memory";
    case PageEndReason::Unresponsive: return "unresponsive";
    case PageEndReason::Crashed: return "crashed";
    case PageEndReason::Ended: return "ended";
  }
  return "ended";
}

bool PageMemory::keep(std::string_view slot, std::string_view json_text) {
  if (json_text.size() > kMaxSlotBytes) return false;
  // The conditional yields a pointer to the member itself, so the checks below run once for both
  // slots and the old text stays until the new one has passed.
  std::string* target = slot == "place" ? &place_ : slot == "preview" ? &preview_ : nullptr;
  if (!target) return false;
  // Kept as written: it goes back to the page inside the recall's JSON.
  if (!parse_json_checked(json_text, JsonLimits{.max_depth = 32, .max_bytes = kMaxSlotBytes})) return false;
  *target = std::string(json_text);
  return true;
}

void PageMemory::page_ended(PageEndReason reason) {
  ended_ = reason;
  ended_object_ = preview_;
  // Objects are compared as exact text, so the same object written with other spacing counts as
  // another. At the limit the oldest entry makes room.
  if (preview_ != "null" && std::ranges::find(stopped_, preview_) == stopped_.end()) {
    if (stopped_.size() >= kMaxStopped) stopped_.erase(stopped_.begin());
    stopped_.push_back(preview_);
  }
  // The new page reports what it draws itself.
  preview_ = "null";
}

std::string PageMemory::recall() {
  std::string text = "{\"ended\":";
  if (ended_) {
    text += "{\"reason\":\"";
    text += page_end_reason_name(*ended_);
    text += "\",\"object\":" + ended_object_ + "}";
  } else {
    text += "null";
  }
  text += ",\"place\":" + place_ + ",\"stopped\":[";
  for (std::size_t i = 0; i < stopped_.size(); ++i) {
    if (i) text += ',';
    text += stopped_[i];
  }
  text += "]}";
  // Only the end is cleared. The place and the stopped list stay for later recalls, and the stored
  // texts could be joined in unescaped because keep accepts nothing but parsed JSON.
  ended_.reset();
  ended_object_ = "null";
  return text;
}

}  // namespace orvane::shell

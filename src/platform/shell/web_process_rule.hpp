// The bound on the web process and what the page keeps across its end. Pure
// rules, no GTK; the shell (web_process_guard.cpp) applies them.
//
// The web process draws whatever an object holds, so no rule of one format
// can keep it small. The shell bounds it as a whole: a memory ceiling on the
// web process and the network process together (what a page makes may be
// held by either: what it stores is held by the network process), an answer
// check on the page, and a new page after the web process ends for any
// reason, which comes back where the old one was.
//
// Thread-safety: pure functions; PageMemory is used on the main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::shell {

struct WebProcessBound {
  // The most the web process and the network process may hold together
  // (their anonymous and shared resident memory and their swap); past it both
  // are ended. A fresh window's processes hold about 65 MiB of it, a bucket
  // open with its properties about 85 MiB (release build, bench/ui_bound.py),
  // so an object may take about 680 MiB more.
  std::uint64_t ceiling_bytes = 768ull << 20;
  // The memory is read again before the room left under the ceiling could be
  // filled at `growth_per_second`, and never sooner than `memory_poll`: an
  // object growing at that rate passes the ceiling by at most
  // growth_per_second * memory_poll (50 MiB), while an idle window far below
  // it is read about once a second.
  std::chrono::milliseconds memory_poll{100};
  std::uint64_t growth_per_second = 512ull << 20;
  // A page that has not answered for this long is ended.
  std::chrono::milliseconds answer_timeout{10'000};
  // How often the page is asked to answer: a page that stops answering is
  // ended 10 to 12 s after. Each question costs both processes a little
  // (about a thousandth of a core each at once a second).
  std::chrono::milliseconds answer_poll{2'000};
  // The first and the longest wait before a page that ended soon after it
  // was loaded again is loaded again (see reload_delay_after).
  std::chrono::milliseconds reload_wait_first{1'000};
  std::chrono::milliseconds reload_wait_most{30'000};
};

// The memory of one process that the ceiling counts, from the text of
// /proc/<pid>/status: RssAnon + RssShmem + VmSwap, in bytes. None when the
// text has no RssAnon line (a process that is gone, a kernel thread).
std::optional<std::uint64_t> counted_memory(std::string_view status_text);

// From the text of /proc/<pid>/status: the process's command name and the
// memory counted_memory counts. None without a Name or an RssAnon line.
struct ProcessStatus {
  std::string name;
  std::uint64_t counted = 0;
};
std::optional<ProcessStatus> parse_process_status(std::string_view status_text);

// How long until the memory is read again when the processes hold `counted`
// bytes (see WebProcessBound::memory_poll).
std::chrono::milliseconds memory_poll_after(const WebProcessBound& bound, std::uint64_t counted);

// How long a page whose process ended waits before it is loaded again.
// `previous` is the wait before the last reload; `lived` how long the page
// ran since that reload, none when the shell never loaded it again. A page
// that ends within half a minute of its reload waits twice as long as last
// time (at least reload_wait_first, at most reload_wait_most), so a page that
// cannot stay up does not keep the machine busy; any other waits for nothing.
std::chrono::milliseconds reload_delay_after(const WebProcessBound& bound, std::chrono::milliseconds previous,
                                             std::optional<std::chrono::milliseconds> lived);

// From the text of /proc/<pid>/stat: the process's command name and its parent.
struct ProcessStat {
  std::string name;
  int parent = 0;
};
std::optional<ProcessStat> parse_process_stat(std::string_view stat_text);

// Why a web process ended, as the page is told.
enum class PageEndReason { Memory, Unresponsive, Crashed, Ended };
std::string_view page_end_reason_name(PageEndReason reason);

// What the page keeps in the shell so that it outlives its web process: its
// place (opaque JSON the page writes and reads back) and the object whose
// preview it is drawing (opaque JSON, or null): from the read of its bytes
// until it is drawn, not while it stays on screen after. When the process
// ends, the object being drawn joins the stopped objects, which the page does
// not preview by itself again while this process runs.
class PageMemory {
 public:
  // Most bytes of one slot's text; most stopped objects remembered.
  static constexpr std::size_t kMaxSlotBytes = 256 * 1024;
  static constexpr std::size_t kMaxStopped = 100;

  // Keeps `json_text` (one JSON value) in the slot "place" or "preview". False,
  // keeping nothing, for another slot, a text that is not JSON or too long.
  bool keep(std::string_view slot, std::string_view json_text);

  // The page's web process ended: the object being drawn, if any, is stopped
  // and named as the end's cause; the next page draws nothing until it says so.
  void page_ended(PageEndReason reason);

  // What the new page is handed, as JSON text:
  // {"ended": {"reason", "object"} or null, "place": value or null,
  //  "stopped": [objects]}. The end is told once.
  std::string recall();

 private:
  std::string place_ = "null";
  std::string preview_ = "null";
  std::vector<std::string> stopped_;
  std::optional<PageEndReason> ended_;
  std::string ended_object_ = "null";
};

}  // namespace orvane::shell

// The bound on the web process (see web_process_rule.hpp): its memory read
// from /proc every tick, the page asked to answer every second, and a new page
// loaded whenever the process ends. Main thread only.
//
// The memory is read from this process's side, not by WebKit's own memory
// check inside the web process: that check runs on the web process's main
// thread, which a page frozen in a long computation never gives back.
#include <dirent.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "lib/log.hpp"
#include "platform/shell/shell_impl.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell::web_process";
// The command name of WebKit's web processes (the kernel keeps 15 bytes).
constexpr std::string_view kWebProcessName = "WebKitWebProces";

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The web processes that descend from this process (WebKit starts them inside
// its sandbox, a child or two below).
std::vector<int> find_web_processes() {
  std::map<int, ProcessStat> table;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      int pid = 0;
      auto [ptr, error] = std::from_chars(entry->d_name, entry->d_name + strlen(entry->d_name), pid);
      if (error != std::errc() || *ptr != '\0') continue;
      auto text = read_text(fmt::format("/proc/{}/stat", pid));
      if (!text) continue;
      if (auto stat = parse_process_stat(*text)) table.emplace(pid, std::move(*stat));
    }
    closedir(proc);
  }
  const int self = getpid();
  std::vector<int> found;
  for (const auto& [pid, stat] : table) {
    if (stat.name != kWebProcessName) continue;
    int up = stat.parent;
    for (int hops = 0; up > 1 && up != self && hops < 16; ++hops) {
      auto it = table.find(up);
      up = it == table.end() ? 0 : it->second.parent;
    }
    if (up == self) found.push_back(pid);
  }
  return found;
}

struct Ping {
  ShellImpl* shell;
  std::string label;
  std::uint64_t generation;
};

void on_ping_answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
  GError* error = nullptr;
  // Any outcome, a script error too, came from a web process that answered.
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  auto* entry = ping->shell->find_window(ping->label);
  if (entry && entry->watch.generation == ping->generation) entry->watch.ping_sent.reset();
}

PageEndReason reason_from_webkit(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return PageEndReason::Crashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return PageEndReason::Memory;
    default: return PageEndReason::Ended;
  }
}

gboolean reload_page(gpointer data) {
  auto* reload = static_cast<std::pair<ShellImpl*, std::string>*>(data);
  auto& [shell, label] = *reload;
  if (auto* entry = shell->find_window(label); entry && !shell->quitting) {
    entry->watch.reload_source = 0;
    entry->watch.loaded_at = std::chrono::steady_clock::now();
    webkit_web_view_load_uri(entry->view, shell->page_url(entry->config).c_str());
  }
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason webkit_reason,
                               gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  auto* entry = shell->entry_for_view(view);
  if (!entry || shell->quitting) return;
  auto& watch = entry->watch;
  const PageEndReason reason = watch.ending.value_or(reason_from_webkit(webkit_reason));
  watch.ending.reset();
  watch.page_live = false;
  watch.ping_sent.reset();
  ++watch.generation;
  shell->web_pids.clear();
  // Channels of the page that is gone stop at once.
  ++entry->document;
  if (entry == shell->main_window()) {
    shell->main_document.store(entry->document);
    shell->page_memory.page_ended(reason);
  }

  // A page that ends again soon after it was loaded again is loaded later
  // each time (up to half a minute), so a page that cannot stay up does not
  // keep the machine busy.
  const auto now = std::chrono::steady_clock::now();
  if (watch.loaded_at && now - *watch.loaded_at < std::chrono::seconds(30)) {
    watch.reload_delay = std::min<std::chrono::milliseconds>(
        std::max<std::chrono::milliseconds>(watch.reload_delay * 2, std::chrono::milliseconds(1000)),
        std::chrono::milliseconds(30'000));
  } else {
    watch.reload_delay = std::chrono::milliseconds(0);
  }
  log::warn(kTarget, "the web process ended; the page is loaded again",
            {{"reason", page_end_reason_name(reason)},
             {"delay_ms", std::to_string(watch.reload_delay.count())}});
  if (watch.reload_source) g_source_remove(watch.reload_source);
  watch.reload_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(watch.reload_delay.count()), reload_page,
      new std::pair<ShellImpl*, std::string>(shell, entry->config.label),
      [](gpointer data) { delete static_cast<std::pair<ShellImpl*, std::string>*>(data); });
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  auto* entry = shell->entry_for_view(view);
  if (!entry) return;
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) shell->web_pids.clear();
  // The page answers from the moment its document exists.
  if (event == WEBKIT_LOAD_COMMITTED) {
    entry->watch.page_live = true;
    entry->watch.ping_sent.reset();
    entry->watch.ending.reset();
  }
}

gboolean on_tick(gpointer data) {
  static_cast<ShellImpl*>(data)->check_web_processes();
  return G_SOURCE_CONTINUE;
}

}  // namespace

void ShellImpl::install_guard(WindowEntry& entry) {
  g_signal_connect(entry.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), this);
  if (!guard_source) {
    guard_source = g_timeout_add(static_cast<guint>(bound.memory_poll.count()), on_tick, this);
  }
}

void ShellImpl::stop_guard() {
  if (guard_source) g_source_remove(guard_source);
  guard_source = 0;
  for (auto& entry : windows) {
    if (entry->watch.reload_source) g_source_remove(entry->watch.reload_source);
    entry->watch.reload_source = 0;
  }
}

void ShellImpl::end_web_process(WindowEntry& entry, PageEndReason reason, std::string_view detail) {
  if (entry.watch.ending) return;  // already being ended
  entry.watch.ending = reason;
  log::warn(kTarget, "ending the web process", {{"reason", page_end_reason_name(reason)}, {"detail", detail}});
  webkit_web_view_terminate_web_process(entry.view);
}

void ShellImpl::check_web_processes() {
  if (quitting || windows.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // When this loop itself was held up, answers that came meanwhile wait
  // behind this tick: the wait is not the page's.
  const bool stalled = now - last_tick > std::chrono::seconds(1);
  last_tick = now;
  if (stalled) {
    for (auto& entry : windows) {
      if (entry->watch.ping_sent) entry->watch.ping_sent = now;
    }
  }

  // Memory: every tick. Rescanning /proc costs more than reading one file, so
  // the processes are looked for again only when a load began, one was not
  // found, or every few seconds (a process WebKit swapped in).
  if (web_pids.empty() || ++ticks_since_scan * bound.memory_poll >= std::chrono::seconds(2)) {
    web_pids = find_web_processes();
    ticks_since_scan = 0;
  }
  std::uint64_t largest = 0;
  for (int pid : web_pids) {
    auto text = read_text(fmt::format("/proc/{}/status", pid));
    auto memory = text ? counted_memory(*text) : std::nullopt;
    if (!memory) {
      web_pids.clear();  // gone: look again next tick
      break;
    }
    largest = std::max(largest, *memory);
  }
  if (largest > bound.ceiling_bytes) {
    const auto detail = fmt::format("{} MiB held, ceiling {} MiB", largest >> 20, bound.ceiling_bytes >> 20);
    for (auto& entry : windows) end_web_process(*entry, PageEndReason::Memory, detail);
    return;
  }

  // Answers: one ping at a time, at most one a second. A page showing a
  // script dialog is waiting for its user, not stuck.
  if (now - last_answer_check < bound.answer_poll) return;
  last_answer_check = now;
  for (auto& entry : windows) {
    auto& watch = entry->watch;
    if (!watch.page_live || watch.ending || script_dialogs_open > 0) {
      watch.ping_sent.reset();
      continue;
    }
    if (watch.ping_sent) {
      if (now - *watch.ping_sent >= bound.answer_timeout) {
        end_web_process(*entry, PageEndReason::Unresponsive,
                        fmt::format("no answer for {} s", bound.answer_timeout.count() / 1000));
      }
      continue;
    }
    watch.ping_sent = now;
    webkit_web_view_evaluate_javascript(entry->view, "0", -1, nullptr, nullptr, nullptr, on_ping_answered,
                                        new Ping{this, entry->config.label, watch.generation});
  }
}

}  // namespace orvane::shell

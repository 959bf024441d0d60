// The bound on the web process (see web_process_rule.hpp): the memory of the
// web and network processes read from /proc, more often the nearer it is to
// the ceiling, the page asked to answer every other second, and a new page loaded
// whenever the web process ends. Main thread only.
//
// The memory is read from this process's side, not by WebKit's own memory
// check inside the web process: that check runs on the web process's main
// thread, which a page frozen in a long computation never gives back.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/log.hpp"
#include "platform/shell/shell_impl.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell::web_process";
// The command names of WebKit's web and network processes (the kernel keeps 15 bytes).
constexpr std::string_view kWebProcessName = "WebKitWebProces";
constexpr std::string_view kNetworkProcessName = "WebKitNetworkPr";
// WebKit starts its processes inside its sandbox, a child or two below this one.
constexpr int kMostLevels = 4;

// pidfd_open and pidfd_send_signal through their system calls: this C
// library declares them without C linkage.
int open_pidfd(int pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
void kill_by_pidfd(int pidfd) { syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::vector<int> read_pids(std::string_view text) {
  std::vector<int> pids;
  const char* at = text.data();
  const char* end = at + text.size();
  while (at < end) {
    int pid = 0;
    auto [ptr, error] = std::from_chars(at, end, pid);
    if (error == std::errc() && pid > 0) pids.push_back(pid);
    at = ptr == at ? at + 1 : ptr;
  }
  return pids;
}

// The children of `pid`, from each of its threads' children lists (a child
// belongs to the thread that started it). None when the kernel keeps no such
// lists.
std::optional<std::vector<int>> children_of(int pid) {
  const auto tasks = fmt::format("/proc/{}/task", pid);
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::vector<int>> children;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    auto text = read_text(fmt::format("{}/{}/children", tasks, entry->d_name));
    if (!text) continue;
    if (!children) children.emplace();
    for (int child : read_pids(*text)) children->push_back(child);
  }
  closedir(dir);
  return children;
}

std::string command_name(int pid) {
  auto text = read_text(fmt::format("/proc/{}/comm", pid));
  if (!text) return {};
  while (!text->empty() && text->back() == '\n') text->pop_back();
  return std::move(*text);
}

// Every process that descends from this one, by its command name, read from
// all of /proc: for a kernel that keeps no children lists.
std::vector<std::pair<int, std::string>> descendants_by_scan() {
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
  std::vector<std::pair<int, std::string>> found;
  for (const auto& [pid, stat] : table) {
    int up = stat.parent;
    for (int hops = 0; up > 1 && up != self && hops < 16; ++hops) {
      auto it = table.find(up);
      up = it == table.end() ? 0 : it->second.parent;
    }
    if (up == self) found.emplace_back(pid, stat.name);
  }
  return found;
}

// The processes below this one, a few levels down, by their command names: a
// few small files per process, where a scan of /proc opens one for every
// process of the machine.
std::vector<std::pair<int, std::string>> descendants() {
  std::vector<std::pair<int, std::string>> found;
  auto level = children_of(getpid());
  if (!level) return descendants_by_scan();
  std::set<int> seen;
  for (int depth = 0; depth < kMostLevels && !level->empty(); ++depth) {
    std::vector<int> next;
    for (int pid : *level) {
      if (!seen.insert(pid).second) continue;
      found.emplace_back(pid, command_name(pid));
      if (auto children = children_of(pid)) next.insert(next.end(), children->begin(), children->end());
    }
    *level = std::move(next);
  }
  return found;
}

// What the ceiling counts of a process found earlier; none when it is gone
// (or its number now names another process).
std::optional<std::uint64_t> memory_of(int pid, std::string_view name) {
  auto text = read_text(fmt::format("/proc/{}/status", pid));
  auto status = text ? parse_process_status(*text) : std::nullopt;
  if (!status || status->name != name) return std::nullopt;
  return status->counted;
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
  shell->look_for_processes = true;
  // Channels of the page that is gone stop at once.
  ++entry->document;
  if (entry == shell->main_window()) {
    shell->main_document.store(entry->document);
    shell->page_memory.page_ended(reason);
  }

  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> lived;
  if (watch.loaded_at) lived = std::chrono::duration_cast<std::chrono::milliseconds>(now - *watch.loaded_at);
  watch.reload_delay = reload_delay_after(shell->bound, watch.reload_delay, lived);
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
  // A load may start a new web process: it is looked for once it has a
  // document, and read from then on as often as the bound asks.
  if (event == WEBKIT_LOAD_COMMITTED) {
    shell->web_pids.clear();
    shell->look_for_processes = true;
    shell->schedule_guard(shell->bound.memory_poll);
    // The page answers from the moment its document exists.
    entry->watch.page_live = true;
    entry->watch.ping_sent.reset();
    entry->watch.ending.reset();
  }
}

gboolean on_tick(gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  shell->guard_source = 0;
  shell->schedule_guard(shell->check_web_processes());
  return G_SOURCE_REMOVE;
}

}  // namespace

void ShellImpl::install_guard(WindowEntry& entry) {
  g_signal_connect(entry.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), this);
  if (!guard_source) schedule_guard(bound.memory_poll);
}

void ShellImpl::schedule_guard(std::chrono::milliseconds delay) {
  if (quitting) return;
  if (guard_source) g_source_remove(guard_source);
  guard_delay = delay;
  guard_source = g_timeout_add(static_cast<guint>(delay.count()), on_tick, this);
}

void ShellImpl::stop_guard() {
  if (guard_source) g_source_remove(guard_source);
  guard_source = 0;
  if (network_pidfd >= 0) close(network_pidfd);
  network_pidfd = -1;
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

void ShellImpl::find_page_processes() {
  web_pids.clear();
  network_pid = 0;
  if (network_pidfd >= 0) close(network_pidfd);
  network_pidfd = -1;
  for (const auto& [pid, name] : descendants()) {
    if (name == kWebProcessName) web_pids.push_back(pid);
    if (name == kNetworkProcessName && !network_pid) {
      network_pid = pid;
      // Held so that the process can be ended by this handle: its number
      // alone may by then name another process.
      network_pidfd = open_pidfd(pid);
    }
  }
  look_for_processes = web_pids.empty() || !network_pid;
}

void ShellImpl::end_network_process(std::string_view detail) {
  if (network_pidfd < 0) return;
  log::warn(kTarget, "ending the network process", {{"reason", "memory"}, {"detail", detail}});
  // WebKit starts another at the next load; the pages are loaded again.
  kill_by_pidfd(network_pidfd);
  close(network_pidfd);
  network_pidfd = -1;
  network_pid = 0;
  look_for_processes = true;
}

std::chrono::milliseconds ShellImpl::check_web_processes() {
  if (quitting || windows.empty()) return bound.answer_poll;
  const auto now = std::chrono::steady_clock::now();
  // When this loop itself was held up, answers that came meanwhile wait
  // behind this tick: the wait is not the page's.
  const bool stalled = now - last_tick > guard_delay + std::chrono::seconds(1);
  last_tick = now;
  if (stalled) {
    for (auto& entry : windows) {
      if (entry->watch.ping_sent) entry->watch.ping_sent = now;
    }
  }

  // Memory. The processes are looked for once each starts (a load commits, a
  // process is gone), at most once a second while one is missing.
  if (look_for_processes && now - last_look >= std::chrono::seconds(1)) {
    last_look = now;
    find_page_processes();
  }
  std::uint64_t counted = 0;
  for (auto it = web_pids.begin(); it != web_pids.end();) {
    if (auto memory = memory_of(*it, kWebProcessName)) {
      counted += *memory;
      ++it;
    } else {
      it = web_pids.erase(it);
      look_for_processes = true;
    }
  }
  if (network_pid) {
    if (auto memory = memory_of(network_pid, kNetworkProcessName)) {
      counted += *memory;
    } else {
      network_pid = 0;
      look_for_processes = true;
    }
  }
  if (counted > bound.ceiling_bytes) {
    const auto detail = fmt::format("{} MiB held, ceiling {} MiB", counted >> 20, bound.ceiling_bytes >> 20);
    for (auto& entry : windows) end_web_process(*entry, PageEndReason::Memory, detail);
    end_network_process(detail);
    return bound.memory_poll;
  }
  auto next = memory_poll_after(bound, counted);
  // While a process is missing, its memory is not known.
  if (web_pids.empty() || !network_pid) next = std::min(next, bound.answer_poll);

  // Answers: one ping at a time, at most one each answer_poll. A page showing a
  // script dialog is waiting for its user, not stuck.
  if (now - last_answer_check < bound.answer_poll) {
    return std::min(next, std::chrono::ceil<std::chrono::milliseconds>(bound.answer_poll - (now - last_answer_check)));
  }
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
  return std::min(next, bound.answer_poll);
}

}  // namespace orvane::shell

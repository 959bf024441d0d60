// The GTK main thread: asking whether the caller is on it, and running work
// there from any thread. Everything that touches GTK or a web view goes
// through these.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <functional>
#include <optional>
#include <utility>

namespace orvane::shell {

// True on the thread that runs the GTK main loop.
bool on_main_thread();

// Runs `task` on the GTK main thread: at once when called there, otherwise
// queued to the main loop. Never blocks.
void dispatch_to_ui(std::function<void()> task);

// Runs `task` on the main thread and waits for its result. REQUIRES: not
// called on the main thread while the loop runs (it would deadlock); when
// called on the main thread it runs `task` inline.
template <class T>
T run_on_ui(std::function<T()> task);

// Implementation detail of run_on_ui.
void run_on_ui_and_wait(const std::function<void()>& task);

template <class T>
T run_on_ui(std::function<T()> task) {
  std::optional<T> result;
  run_on_ui_and_wait([&] { result.emplace(task()); });
  return std::move(*result);
}

template <>
inline void run_on_ui<void>(std::function<void()> task) {
  run_on_ui_and_wait(task);
}

}  // namespace orvane::shell

/*
 * Moves work onto the thread that owns GLib's default main context; the waiting variant queues
 * through dispatch_to_ui and blocks until the task has run.
 */
#include "platform/shell/main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvane::shell {

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

void dispatch_to_ui(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run_on_ui_and_wait(const std::function<void()>& task) {
  if (on_main_thread()) {
    task();
    return;
  }
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the queued task, because the waiting thread can wake and return while the lambda
  // is still finishing with the mutex. `task` can be captured by reference, as the caller blocks
  // until it has run.
  auto wait = std::make_shared<Wait>();
  dispatch_to_ui([wait, &task] {
    task();
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->cv.notify_all();
  });
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->done; });
}

}  // namespace orvane::shell

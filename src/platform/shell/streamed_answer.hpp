// Private to the shell: the answer to one request for
// "orvane://localhost/stream/<command>", fed by the command's task and read by
// WebKit as a GInputStream, so the bytes go to the page as they come and the
// shell holds at most a small backlog of them (kBacklogBytes).
//
// How the call settles decides the response: the first chunk or a success
// starts a 200 body (a success ends it); a rejection before any chunk becomes
// a 500 whose JSON body is the rejection value (the AppError the page shows);
// one after a chunk breaks the body off. The page that drops the request
// (its fetch aborted, the stream closed or cancelled) abandons the answer:
// writes fail from then on and the abandon callbacks run, once.
//
// Thread-safety: write, on_abandoned, resolve and reject may be called from
// any thread; everything else runs on the main thread.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/invoke.hpp"

namespace orvane::shell {

class StreamedAnswer final : public BodyWriter, public Resolver, public std::enable_shared_from_this<StreamedAnswer> {
 public:
  // The most bytes handed over and not yet read by the page.
  static constexpr std::size_t kBacklogBytes = 1 << 20;

  // Takes a reference on `request`, released once it is answered. Main thread.
  explicit StreamedAnswer(WebKitURISchemeRequest* request);
  ~StreamedAnswer() override;

  bool write(std::string_view chunk) override;
  void on_abandoned(std::function<void()> callback) override;
  void resolve(const nlohmann::ordered_json& value) override;
  void resolve_bytes(std::vector<std::uint8_t> bytes) override;
  void reject(const nlohmann::json& value) override;

  // Main thread: the stream's side.
  void read(GTask* task, void* buffer, std::size_t count);
  void abandon();

 private:
  enum class End { Open, Finished, Refused, BrokenOff };
  // Schedules pump on the main thread.
  void wake();
  // Main thread: answers the request once there is something to answer
  // with, and completes a waiting read.
  void pump();
  void settle(End end, std::string refusal);

  std::mutex mutex_;
  std::condition_variable room_;
  // Guarded by mutex_.
  std::deque<std::string> chunks_;
  std::size_t front_offset_ = 0;
  std::size_t queued_ = 0;
  bool started_ = false;  // a chunk came or the call settled
  End end_ = End::Open;
  std::string refusal_;  // the JSON body of a refused call
  bool abandoned_ = false;
  std::vector<std::function<void()>> abandon_callbacks_;

  // Main thread only.
  WebKitURISchemeRequest* request_ = nullptr;
  GTask* pending_ = nullptr;
  void* pending_buffer_ = nullptr;
  std::size_t pending_count_ = 0;
  GCancellable* pending_cancellable_ = nullptr;
  gulong pending_cancel_handler_ = 0;
};

}  // namespace orvane::shell

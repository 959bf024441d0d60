// One command call from the page as the shell hands it to the dispatcher,
// and the way back.
//
// Thread-safety: a Resolver is answered exactly once, from any thread; the
// shell posts the answer to the main loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Resolves with a JSON result (key order as the command wrote it).
  virtual void resolve(const nlohmann::ordered_json& value) = 0;
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
  // Rejects with a JSON value: an AppError object or a plain string.
  virtual void reject(const nlohmann::json& value) = 0;
};

// The body of an answer the page fetches as a stream instead of receiving it
// whole: the bytes go to the page as they come, and the page may drop the
// request at any time (its selection moved on). The call's resolver still
// settles the call: success ends the body, a rejection before the first
// chunk becomes the page's error, one after it breaks the body off.
//
// Thread-safety: every member may be called from any thread.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Hands one chunk to the page. Blocks while the page has not yet taken
  // what was handed before (a bounded backlog); false once the page has
  // dropped the request, after which nothing more is sent.
  virtual bool write(std::string_view chunk) = 0;
  // Runs `callback` once when the page drops the request (at once, on the
  // calling thread, if it already has). Not run for a body read to its end.
  virtual void on_abandoned(std::function<void()> callback) = 0;
};

struct InvokeCall {
  std::string command;
  // The argument object. When `bytes_payload` is set the page sent raw bytes
  // instead of JSON and `payload` is null.
  nlohmann::json payload;
  bool bytes_payload = false;
  std::shared_ptr<Resolver> resolver;
  // Set when the page fetches the answer as a stream (only commands marked
  // as streaming are dispatched so); none for an ordinary call.
  std::shared_ptr<BodyWriter> body;
};

}  // namespace orvane

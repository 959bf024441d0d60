// One command call from the page as the shell hands it to the dispatcher,
// and the way back.
//
// Thread-safety: a Resolver is answered exactly once, from any thread; the
// shell posts the answer to the main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

struct InvokeCall {
  std::string command;
  // The argument object. When `bytes_payload` is set the page sent raw bytes
  // instead of JSON and `payload` is null.
  nlohmann::json payload;
  bool bytes_payload = false;
  std::shared_ptr<Resolver> resolver;
};

}  // namespace orvane

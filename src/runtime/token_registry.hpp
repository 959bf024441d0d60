// TokenRegistry: the cancellation tokens of running operations, under ids
// their callers choose, so that a later call can cancel one by its id.
//
// Thread-safety: every member may be called from any thread. The mutex is
// held only for one map operation; tokens are cancelled after it is
// released, so their callbacks never run under it.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "runtime/cancellation.hpp"

namespace orvane::rt {

class TokenRegistry {
 public:
  // Registers a fresh token under `id` and cancels every token registered
  // before it, under any id. Answers the fresh token.
  CancellationToken replace_all(const std::string& id);
  // Registers a fresh token under `id`; a token it replaces is cancelled (it
  // could no longer be reached by its id). Answers the fresh token.
  CancellationToken replace(const std::string& id);
  // Removes the entry of `id` only while it still holds `token`: a newer
  // operation registered under the same id keeps its entry.
  void remove_own(const std::string& id, const CancellationToken& token);
  // Takes the entry of `id` out and cancels its token; nothing for an
  // unknown id.
  void cancel(const std::string& id);

  bool contains(const std::string& id) const;
  bool empty() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CancellationToken> tokens_;  // guarded by mutex_
};

}  // namespace orvane::rt

/*
 * Keeps at most one token per id, changing the map under the mutex and cancelling displaced tokens
 * once it is released. The caller's token and the stored one share their state, so cancelling
 * through the registry reaches the running operation.
 */
#include "runtime/token_registry.hpp"

#include <optional>
#include <utility>

namespace orvane::rt {

CancellationToken TokenRegistry::replace_all(const std::string& id) {
  CancellationToken token;
  std::map<std::string, CancellationToken> replaced;
  {
    std::lock_guard lock(mutex_);
    // One swap empties the map and keeps the old tokens alive for cancelling below.
    replaced.swap(tokens_);
    tokens_.emplace(id, token);
  }
  for (auto& [_, running] : replaced) running.cancel();
  return token;
}

CancellationToken TokenRegistry::replace(const std::string& id) {
  CancellationToken token;
  std::optional<CancellationToken> replaced;
  {
    std::lock_guard lock(mutex_);
    // On an existing id try_emplace changes nothing, so the old token can still be exchanged out.
    auto [it, inserted] = tokens_.try_emplace(id, token);
    if (!inserted) {
      replaced = std::exchange(it->second, token);
    }
  }
  if (replaced) replaced->cancel();
  return token;
}

void TokenRegistry::remove_own(const std::string& id, const CancellationToken& token) {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(id);
  if (it != tokens_.end() && it->second == token) tokens_.erase(it);
}

void TokenRegistry::cancel(const std::string& id) {
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(id);
    if (it == tokens_.end()) return;
    // Taken out first, because erase destroys the entry.
    token = std::move(it->second);
    tokens_.erase(it);
  }
  token->cancel();
}

bool TokenRegistry::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return tokens_.contains(id);
}

bool TokenRegistry::empty() const {
  std::lock_guard lock(mutex_);
  return tokens_.empty();
}

}  // namespace orvane::rt

/*
 * Keeps pending imports in one mutex-guarded map keyed by the token's text. add creates the token
 * that contains, take and put_back then use; take removes the entry, so of two callers holding the
 * same token only the first gets it, and put_back restores it under that token.
 */
#include "exchange/pending_imports.hpp"

#include <utility>

namespace orvane {

void PendingImports::sweep(std::chrono::steady_clock::time_point now) {
  // Declared outside the locked block, so the last references to expired entries are dropped after
  // the mutex is released.
  std::vector<std::shared_ptr<PendingImport>> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second->created <= now && now - it->second->created >= kPendingImportExpiry) {
        expired.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

Uuid PendingImports::add(std::shared_ptr<PendingImport> entry) {
  const Uuid token = Uuid::new_v4();
  std::lock_guard lock(mutex_);
  entries_[token.to_string()] = std::move(entry);
  return token;
}

std::shared_ptr<PendingImport> PendingImports::take(const Uuid& token) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(token.to_string());
  if (it == entries_.end()) return nullptr;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

void PendingImports::put_back(const Uuid& token, std::shared_ptr<PendingImport> entry) {
  std::lock_guard lock(mutex_);
  entries_[token.to_string()] = std::move(entry);
}

bool PendingImports::contains(const Uuid& token) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(token.to_string());
}

std::size_t PendingImports::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace orvane

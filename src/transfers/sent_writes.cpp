/*
 * A mutex-guarded map from job id to its latest write, shared process-wide through sent_writes().
 */
#include "transfers/sent_writes.hpp"

#include <utility>

namespace orvane {

void SentWrites::remember(const Uuid& job_id, SentWrite write) {
  std::lock_guard lock(mutex_);
  // Replacing a record adds no entry, so only a new id evicts.
  if (writes_.size() >= kMaxEntries && !writes_.contains(job_id)) writes_.erase(writes_.begin());
  writes_[job_id] = std::move(write);
}

std::optional<SentWrite> SentWrites::find(const Uuid& job_id) const {
  std::lock_guard lock(mutex_);
  auto it = writes_.find(job_id);
  if (it == writes_.end()) return std::nullopt;
  // Returns a copy, which outlives a concurrent forget.
  return it->second;
}

void SentWrites::forget(const Uuid& job_id) {
  std::lock_guard lock(mutex_);
  writes_.erase(job_id);
}

SentWrites& sent_writes() {
  static SentWrites writes;
  return writes;
}

}  // namespace orvane

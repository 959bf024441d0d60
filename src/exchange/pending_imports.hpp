// The imports between their three steps (pick a file, preview it, apply the
// user's decisions): each chosen file is held in memory under a random token
// until it is applied, cancelled or expired.
//
// Thread-safety: every member may be called from any thread. The mutex is
// held only for one map operation or for the caller's short work inside
// with_entry, never across key derivation, decryption or the database lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "exchange/import_reader.hpp"
#include "lib/uuid.hpp"

namespace orvane {

// Pending imports older than this are removed by the next pick.
inline constexpr std::chrono::seconds kPendingImportExpiry{900};

// One chosen import file between pick, preview and apply.
struct PendingImport {
  std::vector<std::uint8_t> bytes;  // the whole file as read
  std::string file_name;            // last path component, for display
  // Present from the start for a plain file; for a backup once unlocked.
  std::optional<PreparedImport> document;
  std::chrono::steady_clock::time_point created;
};

class PendingImports {
 public:
  // Removes the entries at least kPendingImportExpiry old at `now`.
  void sweep(std::chrono::steady_clock::time_point now);
  // Registers `entry` under a fresh token and answers the token.
  Uuid add(std::shared_ptr<PendingImport> entry);
  // Takes the entry of `token` out; none for an unknown token.
  std::shared_ptr<PendingImport> take(const Uuid& token);
  // Registers `entry` under `token` again (an apply that failed keeps it).
  void put_back(const Uuid& token, std::shared_ptr<PendingImport> entry);
  // Runs `work` on the entry of `token` (nullptr for an unknown token) with
  // the mutex held, and answers what it answers. `work` must be short.
  template <class Work>
  auto with_entry(const Uuid& token, Work&& work) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token.to_string());
    return work(it == entries_.end() ? static_cast<PendingImport*>(nullptr) : it->second.get());
  }

  bool contains(const Uuid& token) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<PendingImport>> entries_;  // guarded by mutex_
};

}  // namespace orvane

// Test support for the client cache and credential resolution: an in-memory
// credential store that counts its reads and can hold a read until
// released, and profile builders; the test database and key material of the
// profile tests.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "credentials/credential_store.hpp"
#include "profiles/profile.hpp"
#include "profiles/tests/profile_test_support.hpp"

namespace orvane::awstest {

using profiletest::bound;
using profiletest::keys;
using profiletest::TestDatabase;

class MemoryStore final : public CredentialStore {
 public:
  Result<std::optional<StoredSecret>> load_profile_secret(const Uuid& id) override {
    std::unique_lock lock(mutex_);
    ++loads_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    --waiting_;
    if (auto it = secrets_.find(id); it != secrets_.end()) return std::optional<StoredSecret>(it->second);
    return std::optional<StoredSecret>();
  }
  Result<void> save_profile_secret(const Uuid& id, const StoredSecret& secret) override {
    std::lock_guard lock(mutex_);
    secrets_.insert_or_assign(id, secret);
    return {};
  }
  Result<void> delete_profile_secret(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    secrets_.erase(id);
    return {};
  }
  std::string_view credential_store_name() const override { return "memory"; }

  int loads() {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  // While held, reads wait; wait_for_reader() returns once one is waiting.
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  void wait_for_reader() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Uuid, StoredSecret> secrets_;
  int loads_ = 0;
  int waiting_ = 0;
  bool hold_ = false;
};

inline Profile make_profile(AuthConfig auth, std::optional<std::string> endpoint = std::nullopt) {
  Profile p;
  p.id = Uuid::new_v4();
  p.name = "test";
  p.auth = std::move(auth);
  p.endpoint = std::move(endpoint);
  if (p.endpoint) {
    p.path_style = true;
    p.options.allow_insecure_http = true;
  }
  p.created_at = p.updated_at = now_utc();
  return p;
}

}  // namespace orvane::awstest

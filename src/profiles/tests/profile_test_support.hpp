// Test support shared by the tests of the stored profiles and of the layers
// above them: a database in a temporary folder with profile rows written
// through the repository, and key material.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "credentials/secret_material.hpp"
#include "lib/tests/temp_dir.hpp"
#include "profiles/profile.hpp"
#include "storage/database.hpp"
#include "storage/repository.hpp"

namespace orvane::profiletest {

inline SecretMaterial keys(std::string_view id, std::string_view secret = "secretsecret",
                           std::optional<std::string_view> token = std::nullopt) {
  SecretMaterial m{SecretString(id), SecretString(secret), std::nullopt};
  if (token) m.session_token = SecretString(*token);
  return m;
}

// Keys as the store keeps them for `profile`: bound to its endpoint.
inline StoredSecret bound(const Profile& profile, SecretMaterial keys) {
  return StoredSecret{std::move(keys), endpoint_binding(profile.endpoint)};
}

class TestDatabase {
 public:
  TestDatabase() {
    auto opened = open_database(dir_ / "orvane.db");
    if (!opened) throw std::runtime_error(opened.error().message);
    db_ = *opened;
  }
  const std::shared_ptr<Database>& db() const { return db_; }
  void insert(const Profile& p) {
    auto guard = db_->lock();
    auto r = insert_profile_row<ProfileJsonCodec>(guard, p);
    if (!r) throw std::runtime_error(r.error().message);
  }
  void update(const Profile& p) {
    auto guard = db_->lock();
    auto r = update_profile_row<ProfileJsonCodec>(guard, p);
    if (!r) throw std::runtime_error(r.error().message);
  }
  void remove(const Uuid& id) {
    auto guard = db_->lock();
    auto st = guard.prepare("DELETE FROM profiles WHERE id = ?1");
    if (!st) throw std::runtime_error(st.error().message);
    (void)st->bind_text(1, id.to_string());
    (void)st->step();
  }

 private:
  testing::TempDir dir_;
  std::shared_ptr<Database> db_;
};

}  // namespace orvane::profiletest

// The credential store of the desktop: the Secret Service (freedesktop.org)
// through libsecret, served by GNOME Keyring, KWallet, KeePassXC or another
// provider of the session. Entries are items of the default collection with
// the attributes "service" and "account"; values are stored as raw bytes,
// since a part may end inside a multi-byte character.
//
// Thread-safety: see credential_store.hpp. The initialisation runs once per
// process, whichever thread asks first.
#pragma once

#include <string>

#include "credentials/credential_store.hpp"

namespace orvane {

// The display name of the store really used.
inline constexpr std::string_view kSystemCredentialStoreName = "Secret Service";

// Connects to the Secret Service once per process and remembers the
// outcome; every later call returns the remembered outcome without trying
// again. Error: CredentialStore "Could not initialize the system credential
// store: ..." (no session bus, no Secret Service provider, ...). After a
// failure every entry operation fails with "Could not open the credential
// entry: no credential store is available."
[[nodiscard]] Result<void> init_system_credential_store();

class SystemCredentialStore final : public CredentialStore, public EntryStore {
 public:
  // Cannot fail; the connection is made by init_system_credential_store,
  // which every entry operation runs first when it has not run yet.
  SystemCredentialStore() = default;

  const std::string& service() const { return service_; }

  [[nodiscard]] Result<std::optional<SecretMaterial>> load_profile_secret(
      const Uuid& profile_id) override;
  [[nodiscard]] Result<void> save_profile_secret(const Uuid& profile_id,
                                                 const SecretMaterial& secret) override;
  [[nodiscard]] Result<void> delete_profile_secret(const Uuid& profile_id) override;
  std::string_view credential_store_name() const override { return kSystemCredentialStoreName; }

  [[nodiscard]] Result<std::optional<SecretString>> read_store_entry(
      std::string_view account) override;
  [[nodiscard]] Result<void> write_store_entry(std::string_view account,
                                               std::string_view bytes) override;
  [[nodiscard]] Result<bool> delete_store_entry(std::string_view account) override;

 private:
  std::string service_{kCredentialService};
};

}  // namespace orvane

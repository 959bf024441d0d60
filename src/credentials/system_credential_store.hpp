// The credential store of the desktop: the Secret Service (freedesktop.org)
// through libsecret, served by GNOME Keyring, KWallet, KeePassXC or another
// provider of the session. Entries are items of the default collection with
// the attributes "service", "account" and "folder"; values are stored as raw
// bytes, since a part may end inside a multi-byte character.
//
// "folder" is the id of the data folder whose database the keys belong to:
// a store sees, writes and removes only its own folder's entries, so data
// folders never share keys and one folder cannot remove another's. Entries
// written before folders were bound carry no "folder"; they are read only
// to adopt them (read_unbound_profile_secret) and removed only with their
// profile (delete_unbound_profile_secret).
//
// An entry is found by its service, account and folder alone, never by the
// schema name, so that it is found in a keyring loaded locked from disk;
// reads, writes and deletes then unlock the keyring (its prompt), and an
// item that stays locked fails them with the locked-store error.
//
// Thread-safety: see credential_store.hpp. The initialisation runs once per
// process, whichever thread asks first.
#pragma once

#include <string>
#include <utility>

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
  // `folder_id`: the data folder's id (data_folder_id), never empty.
  explicit SystemCredentialStore(std::string folder_id) : folder_(std::move(folder_id)) {}

  const std::string& service() const { return service_; }
  const std::string& folder() const { return folder_; }

  // The keys an entry written without a data folder holds for the profile,
  // or none. Such entries are never written or changed here.
  // Errors: as load_profile_secret.
  [[nodiscard]] Result<std::optional<SecretMaterial>> read_unbound_profile_secret(const Uuid& profile_id);
  // Removes that entry and its parts, leaving every folder's own entries.
  [[nodiscard]] Result<void> delete_unbound_profile_secret(const Uuid& profile_id) override;

  [[nodiscard]] Result<std::optional<StoredSecret>> load_profile_secret(
      const Uuid& profile_id) override;
  [[nodiscard]] Result<void> save_profile_secret(const Uuid& profile_id,
                                                 const StoredSecret& secret) override;
  [[nodiscard]] Result<void> delete_profile_secret(const Uuid& profile_id) override;
  std::string_view credential_store_name() const override { return kSystemCredentialStoreName; }

  [[nodiscard]] Result<std::optional<SecretString>> read_store_entry(
      std::string_view account) override;
  [[nodiscard]] Result<void> write_store_entry(std::string_view account,
                                               std::string_view bytes) override;
  [[nodiscard]] Result<bool> delete_store_entry(std::string_view account) override;

 private:
  std::string service_{kCredentialService};
  std::string folder_;
};

}  // namespace orvane

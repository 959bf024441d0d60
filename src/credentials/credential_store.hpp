// The credential store: where the access keys of a profile (SecretMaterial)
// are kept, one entry per profile, outside the database, each with the
// endpoint it was stored for (StoredSecret). The keys are read for signing
// only through load_signing_keys (credential resolution), which holds the
// rule that stored keys sign only for the endpoint they were stored for.
//
// Entries are addressed by a service (always "com.holvern.orvane") and an
// account ("profile:<id>"). A value longer than 2000 bytes is split into
// parts "profile:<id>:part0", ":part1", ... and the main entry then holds the
// header {"orvaneChunks":N}. The header never names a part that has not been
// written, and the parts of an older, longer value are removed only after
// the main entry holds the new value.
//
// Thread-safety: stores hold no mutable state after construction; any number
// of threads may use one at once. Every operation blocks on the OS store:
// call it from a task, never from the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/secret_material.hpp"
#include "lib/result.hpp"
#include "lib/uuid.hpp"

namespace orvane {

// The application identifier, the service of every entry.
inline constexpr std::string_view kCredentialService = "com.holvern.orvane";
// Values longer than this many bytes are split into parts of this size.
inline constexpr std::size_t kCredentialChunkBytes = 2000;
// The longest value the store keeps (real keys stay far below it), and so
// the most parts a header may name. A stored header that names more, as a
// planted {"orvaneChunks":18446744073709551615} would, is never followed
// that far.
inline constexpr std::size_t kMaxCredentialBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxCredentialParts =
    (kMaxCredentialBytes + kCredentialChunkBytes - 1) / kCredentialChunkBytes;

// "profile:" + the id in hyphenated lower-case form.
std::string profile_account(const Uuid& profile_id);
// `account` + ":part" + index.
std::string part_account(std::string_view account, std::uint64_t index);

// The interface the rest of the program uses; one shared instance.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored keys with their binding, or none when the profile has no
  // entry (not an error). Never use them to sign: load_signing_keys does.
  // Errors: CredentialStore (the store failed; "Part of the stored credential
  // is missing. Re-enter the keys for this profile."; "The stored credential
  // could not be read. Re-enter the keys for this profile.").
  [[nodiscard]] virtual Result<std::optional<StoredSecret>> load_profile_secret(
      const Uuid& profile_id) = 0;
  // Creates or replaces the profile's entry, keys and binding together.
  // Errors: CredentialStore.
  [[nodiscard]] virtual Result<void> save_profile_secret(const Uuid& profile_id,
                                                         const StoredSecret& secret) = 0;
  // Removes the entry and all its parts; nothing stored is success.
  // Errors: CredentialStore.
  [[nodiscard]] virtual Result<void> delete_profile_secret(const Uuid& profile_id) = 0;
  // Removes what an earlier version of the program stored for the profile
  // outside any data folder (see SystemCredentialStore), with the profile:
  // adoption copies such an entry and leaves it. A store without such
  // entries has nothing to remove. Errors: CredentialStore.
  [[nodiscard]] virtual Result<void> delete_unbound_profile_secret(const Uuid&) { return {}; }
  // The display name of the store really used.
  virtual std::string_view credential_store_name() const = 0;
};

// The entries of the one service in some store: the layer below the
// chunking. A missing entry reads as none and deletes as success.
class EntryStore {
 public:
  virtual ~EntryStore() = default;
  // Errors: CredentialStore ("open the credential entry", "read the credential").
  [[nodiscard]] virtual Result<std::optional<SecretString>> read_store_entry(
      std::string_view account) = 0;
  // Errors: CredentialStore ("open the credential entry", "save the credential").
  [[nodiscard]] virtual Result<void> write_store_entry(std::string_view account,
                                                       std::string_view bytes) = 0;
  // True when an entry was removed, false when there was none.
  // Errors: CredentialStore ("open the credential entry", "delete the credential").
  [[nodiscard]] virtual Result<bool> delete_store_entry(std::string_view account) = 0;
};

// Writes `value` under `account`, split into parts when it is longer than
// 2000 bytes, then removes the parts an older value left beyond the new
// count (up to the first one that is not there). The first failure is
// returned at once. Errors: those of the entries; CredentialStore "These
// keys are too long for the credential store." beyond kMaxCredentialBytes.
[[nodiscard]] Result<void> write_chunked_secret(EntryStore& entries, std::string_view account,
                                                std::string_view value);
// The value under `account` joined from its parts; none when there is no
// main entry. Errors: those of the entries; CredentialStore "Part of the
// stored credential is missing. Re-enter the keys for this profile.", and
// "The stored credential could not be read. Re-enter the keys for this
// profile." for a header naming more than kMaxCredentialParts parts or a
// value longer than kMaxCredentialBytes.
[[nodiscard]] Result<std::optional<SecretString>> read_chunked_secret(EntryStore& entries,
                                                                      std::string_view account);

// The keys of `profile_id` for signing requests to `endpoint` (a profile's
// endpoint, none for AWS): none when nothing is stored. Keys stored for
// another endpoint are never answered. Errors: the store's; MissingCredentials
// "The stored keys of this connection belong to another endpoint. Edit the
// connection and enter its keys again." when the binding does not match.
[[nodiscard]] Result<std::optional<SecretMaterial>> load_signing_keys(CredentialStore& store,
                                                                     const Uuid& profile_id,
                                                                     const std::optional<std::string>& endpoint);
inline constexpr std::string_view kKeysOfAnotherEndpoint =
    "The stored keys of this connection belong to another endpoint. Edit the connection and enter its keys again.";

// The profile operations over any EntryStore (SystemCredentialStore uses
// them over the Secret Service).
[[nodiscard]] Result<std::optional<StoredSecret>> load_profile_secret_from(
    EntryStore& entries, const Uuid& profile_id);
[[nodiscard]] Result<void> save_profile_secret_to(EntryStore& entries, const Uuid& profile_id,
                                                  const StoredSecret& secret);
[[nodiscard]] Result<void> delete_profile_secret_from(EntryStore& entries, const Uuid& profile_id);

}  // namespace orvane

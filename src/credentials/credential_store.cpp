/*
 * Stores a profile's keys in an entry store, splitting values too long for one entry into numbered
 * parts. The main entry holds either the value itself or a small header with the number of parts,
 * and reading, overwriting and deleting all begin by looking at it. Profile functions add JSON
 * conversion on top, and the signing path also checks that the keys belong to the endpoint in use.
 * Failures come back as results, with wording fit for the user.
 */
#include "credentials/credential_store.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lib/known_secrets.hpp"

namespace orvane {
namespace {

AppError store_error(std::string_view message) {
  return AppError::with_message(ErrorCode::CredentialStore, std::string(message));
}

AppError unreadable_error() {
  return store_error("The stored credential could not be read. Re-enter the keys for this profile.");
}

// Removes parts `from` up to `to` - 1 in increasing order and stops at the
// first part that is not there: parts are written in order, so none lies
// beyond it. The first failure is returned.
Result<void> delete_parts(EntryStore& entries, std::string_view account, std::uint64_t from,
                          std::uint64_t to) {
  for (std::uint64_t i = from; i < to; ++i) {
    // A part that is not there ends the loop without an error; a store failure leaves through TRY.
    if (!TRY(entries.delete_store_entry(part_account(account, i)))) break;
  }
  return {};
}

}  // namespace

std::string profile_account(const Uuid& profile_id) { return "profile:" + profile_id.to_string(); }

std::string part_account(std::string_view account, std::uint64_t index) {
  return fmt::format("{}:part{}", account, index);
}

Result<void> write_chunked_secret(EntryStore& entries, std::string_view account,
                                  std::string_view value) {
  // Tested before the store is touched, so a value that is too long leaves the old one intact.
  if (value.size() > kMaxCredentialBytes) {
    return fail(store_error("These keys are too long for the credential store."));
  }
  std::uint64_t old_count = 0;
  {
    auto old = TRY(entries.read_store_entry(account));
    // A plain value has no header and counts as 0 parts. The cap bounds the later cleanup even if
    // a damaged header claims a huge number.
    if (old) old_count = std::min(parse_chunk_header(old->view()).value_or(0), kMaxCredentialParts);
  }  // the old value is wiped here

  std::uint64_t new_count = 0;
  if (value.size() <= kCredentialChunkBytes) {
    TRY_VOID(entries.write_store_entry(account, value));
  } else {
    // Rounds up: with chunks of 1000 bytes, 2500 bytes give (2500 + 999) / 1000 = 3 parts of 1000,
    // 1000 and 500.
    new_count = (value.size() + kCredentialChunkBytes - 1) / kCredentialChunkBytes;
    for (std::uint64_t i = 0; i < new_count; ++i) {
      std::string_view part = value.substr(i * kCredentialChunkBytes, kCredentialChunkBytes);
      TRY_VOID(entries.write_store_entry(part_account(account, i), part));
    }
    // Written after the parts, so the new count is not announced before all of them are stored.
    // The doubled braces are format escapes; three parts give {"orvaneChunks":3}.
    TRY_VOID(entries.write_store_entry(account, fmt::format("{{\"orvaneChunks\":{}}}", new_count)));
  }
  // Removes what a longer old value left behind: going from 5 parts to 3 deletes parts 3 and 4.
  // For a value in one entry new_count is 0, so all old parts go; if the new count is not smaller,
  // nothing does.
  return delete_parts(entries, account, new_count, old_count);
}

Result<std::optional<SecretString>> read_chunked_secret(EntryStore& entries,
                                                        std::string_view account) {
  auto main = TRY(entries.read_store_entry(account));
  if (!main) return std::optional<SecretString>();
  if (main->size() > kMaxCredentialBytes) return fail(unreadable_error());
  auto count = parse_chunk_header(main->view());
  // Anything that does not parse as a header is the secret itself, stored whole.
  if (!count) return main;
  main->clear();
  // Refused here, not capped as in writing, because a shortened read would return a truncated
  // secret.
  if (*count > kMaxCredentialParts) return fail(unreadable_error());
  SecretString joined;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto part = TRY(entries.read_store_entry(part_account(account, i)));
    if (!part) {
      return fail(store_error(
          "Part of the stored credential is missing. Re-enter the keys for this profile."));
    }
    // Tested before appending, so the joined value never grows past the limit whatever the sizes
    // of the parts.
    if (joined.size() + part->size() > kMaxCredentialBytes) return fail(unreadable_error());
    joined.append(part->view());
  }  // each part is wiped as it goes out of scope; `joined` on every early return
  return std::optional<SecretString>(std::move(joined));
}

Result<std::optional<StoredSecret>> load_profile_secret_from(EntryStore& entries,
                                                             const Uuid& profile_id) {
  auto bytes = TRY(read_chunked_secret(entries, profile_account(profile_id)));
  // No entry is not an error: the empty optional means that the profile has no stored keys.
  if (!bytes) return std::optional<StoredSecret>();
  auto secret = stored_secret_from_json(bytes->view());
  if (!secret) return fail(unreadable_error());
  // Every read of stored keys, for signing, revealing or exporting them.
  remember_secret(secret->keys.secret_access_key.view());
  // The session token is optional, but when present it is registered like the secret key.
  if (secret->keys.session_token) remember_secret(secret->keys.session_token->view());
  return secret;
}

Result<void> save_profile_secret_to(EntryStore& entries, const Uuid& profile_id,
                                    const StoredSecret& secret) {
  SecretString json = stored_secret_to_json(secret);
  return write_chunked_secret(entries, profile_account(profile_id), json.view());
}

Result<std::optional<SecretMaterial>> load_signing_keys(CredentialStore& store, const Uuid& profile_id,
                                                       const std::optional<std::string>& endpoint) {
  auto stored = TRY(store.load_profile_secret(profile_id));
  if (!stored) return std::optional<SecretMaterial>();
  // Keys saved without an endpoint binding are refused as well, so an empty one never counts as a
  // match. The caller can tell this error from the empty result for a profile without keys.
  if (stored->endpoint.empty() || stored->endpoint != endpoint_binding(endpoint)) {
    return fail(AppError::make(ErrorCode::MissingCredentials, std::string(kKeysOfAnotherEndpoint)));
  }
  return std::optional<SecretMaterial>(std::move(stored->keys));
}

Result<void> delete_profile_secret_from(EntryStore& entries, const Uuid& profile_id) {
  std::string account = profile_account(profile_id);
  // The count has to be read before the main entry is deleted, since the number of parts is
  // recorded nowhere else.
  std::uint64_t count = 0;
  {
    auto main = TRY(entries.read_store_entry(account));
    if (main) count = std::min(parse_chunk_header(main->view()).value_or(0), kMaxCredentialParts);
  }
  TRY_VOID(delete_parts(entries, account, 0, count));
  TRY_VOID(entries.delete_store_entry(account));
  return {};
}

}  // namespace orvane

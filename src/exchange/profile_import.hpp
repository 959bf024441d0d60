// Profile import in three steps: pick a file, preview it with its conflicts,
// apply the user's decisions. The chosen file waits in PendingImports under
// a random token between the steps.
//
// Keys live in the credential store and rows in the database, which share no
// transaction: the keys are written first, each entry's previous value kept,
// and put back when a key write or the rows' transaction fails.
//
// A written profile's cached clients are not touched here: after a
// successful apply the caller evicts them.
//
// Thread-safety: every function may run on its own task. The registry's
// mutex is held only for short work and never together with the database
// lock; key derivation and decryption run on the blocking pool with no lock
// held; apply_import holds the database lock from loading the stored
// profiles to the end of its transaction, credential-store calls included.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/credential_store.hpp"
#include "credentials/secret_material.hpp"
#include "exchange/exchange_args.hpp"
#include "exchange/pending_imports.hpp"
#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "profiles/profile.hpp"
#include "storage/database.hpp"

namespace orvane {

class Dialogs;

// Reads at most kMaxImportFileBytes of a regular file. Errors: the I/O
// error; InvalidFormat "The file is too large to be an Orvane profile file.".
[[nodiscard]] Result<std::vector<std::uint8_t>> read_import_bytes(const std::filesystem::path& path);

// {"token","fileName","encrypted"} or null when no file was chosen. Entries
// at least kPendingImportExpiry old at `now` are removed first.
[[nodiscard]] Result<nlohmann::ordered_json> pick_import_file(PendingImports& imports, Dialogs& dialogs,
                                                              std::chrono::steady_clock::time_point now);
// Forgets the import of `token`; nothing for an unknown token.
void cancel_import(PendingImports& imports, const Uuid& token);

// "aws" or the endpoint without trailing "/" and ASCII letters lower-cased,
// then region, auth type, identity and default bucket, joined by "|".
std::string profile_equivalence_key(const std::optional<std::string>& endpoint,
                                    const std::optional<std::string>& region, const AuthConfig& auth,
                                    const std::optional<std::string>& default_bucket);

// Keys of the user's own machine that a connection would sign with at a
// custom endpoint: the AWS CLI configuration, SSO, the environment or the
// default chain, directly or as the source of an assumed role (the role's
// keys then sign there). An import file names the endpoint, so such a row is
// written only when its decision confirms it (allow_own_keys).
struct OwnKeysUse {
  std::string_view source;                  // "aws-cli-profile", "sso", "environment", "default-chain"
  std::optional<std::string> profile_name;  // the AWS CLI or SSO profile
  std::optional<std::string> role_arn;      // the role assumed with them
  std::string host;                         // the endpoint's host and port
};
// None when the connection signs only with stored keys or only at AWS's
// own endpoints (no endpoint).
std::optional<OwnKeysUse> own_keys_at_endpoint(const AuthConfig& auth, const std::optional<std::string>& endpoint);

// Whether an import that rewrites the stored `before` as a connection of
// `auth` at `endpoint` (without keys of its own) keeps the keys stored for
// it: only when both read stored keys in the same way (the same kind) and
// the endpoint stays. Anything else would make keys sign where, or as what,
// they were never stored for (for "assume-role", AssumeRole at AWS STS).
bool import_keeps_stored_keys(const Profile& before, const AuthConfig& auth,
                              const std::optional<std::string>& endpoint);

// The ImportPreview. Errors: NotFound "The import expired. Choose the file
// again."; WrongPassword "Enter the backup password."; the reader's errors.
[[nodiscard]] Result<nlohmann::ordered_json> preview_import(PendingImports& imports, Database& db, const Uuid& token,
                                                            std::optional<SecretString> password);

// A key write of an import: new keys bound to the written profile's
// endpoint, or none to remove the stored ones.
struct CredentialWrite {
  Uuid profile_id;
  std::optional<StoredSecret> keys;
};

struct ProfileWrite {
  Profile profile;
  bool insert = false;
};

struct ImportPlan {
  std::vector<ProfileGroup> new_groups;
  std::vector<ProfileWrite> profile_writes;
  std::vector<CredentialWrite> credential_writes;
  std::vector<std::pair<Uuid, Uuid>> id_map;  // incoming id -> stored id
  ImportOptions options;
  const PortableDocument* document = nullptr;
};

struct PreviousSecret {
  Uuid profile_id;
  std::optional<StoredSecret> previous;
};

// Writes the keys in order, remembering each entry's previous value; on a
// failure restores what it wrote and answers the error.
[[nodiscard]] Result<std::vector<PreviousSecret>> store_import_credentials(
    CredentialStore& store, const std::vector<CredentialWrite>& writes);
// Puts the previous values back, last first; a failed step does not stop the
// others. Answers the ids whose keys could not be put back (each is logged).
std::vector<Uuid> restore_previous_secrets(CredentialStore& store, const std::vector<PreviousSecret>& undo);

struct TransactionOutcome {
  std::uint64_t favorites_written = 0;
  bool preferences_imported = false;
};
// One transaction: the new groups that written profiles use, the profile
// rows, the favorites and the preferences; rolled back on any failure.
[[nodiscard]] Result<TransactionOutcome> apply_import_transaction(Database::Guard& db, const ImportPlan& plan);

struct AppliedImport {
  nlohmann::ordered_json summary;  // the ImportSummary
  std::vector<Uuid> written_ids;   // the stored profiles written, whose clients are stale
};
// Applies the decisions to the import of `token`, which it consumes; a
// failure keeps it for another try. Errors: NotFound "The import expired.
// Choose the file again."; InvalidInput "Unlock the backup before
// importing."; InvalidInput when two decisions name one stored profile
// ("Two connections in this file would replace or merge into "<name>".
// Choose another action for one of them."); InvalidInput when a written
// row would sign with the user's own keys at the file's endpoint and its
// decision does not allow it; those of planning, the key writes and the
// transaction.
[[nodiscard]] Result<AppliedImport> apply_import(PendingImports& imports, Database& db, CredentialStore& store,
                                                 const Uuid& token, const std::vector<ImportDecision>& decisions,
                                                 const ImportOptions& options);

}  // namespace orvane

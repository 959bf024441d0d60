// Update-package signatures: Ed25519 over the BLAKE2b-512 hash of the package,
// in the signify/minisign text formats, with the signed version carried in
// the signature's trusted comment.
//
// Key text (the updater configuration's `pubkey`): Base64 of a public-key
// file of two lines,
//   "untrusted comment: <text>\n"
//   Base64("Ed" || key id (8 bytes) || Ed25519 public key (32 bytes)) "\n"
// which is 152 characters for the comment this module writes.
//
// Signature text (the manifest's `signature`): Base64 of a signature file,
//   "untrusted comment: <text>\n"
//   Base64("ED" || key id || Ed25519(BLAKE2b-512(package))) "\n"
//   "trusted comment: <text>\n"
//   Base64(Ed25519(package signature || trusted comment text)) "\n"
// The trusted comment holds tab-separated "name:value" fields, each name at
// most once, among them "version:<the version the package was signed for>"
// and "file:<the package's file name>" (no spaces). Because the second
// signature covers both the package signature and the trusted comment,
// neither the version, the file nor the package can be swapped without the
// secret key.
//
// Every failure text of verification contains the word "signature".
//
// Thread-safety: plain functions; libsodium is initialised on first use.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvane::updater {

inline constexpr std::size_t kPackageHashBytes = 64;  // BLAKE2b-512
using PackageHash = std::array<std::uint8_t, kPackageHashBytes>;

struct UpdatePublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the configuration's key text. The error text names what is wrong.
std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view base64_text);

// Verifies the manifest's signature text for a package whose BLAKE2b-512
// hash is `package_hash` and that the feed offers as `expected_version`
// under the file name `expected_file`: the key id matches, both signatures
// verify, and the trusted comment names exactly that version and that file.
// The error text contains "signature".
std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key,
                                                         std::string_view signature_base64,
                                                         const PackageHash& package_hash,
                                                         std::string_view expected_version,
                                                         std::string_view expected_file);

// Streaming BLAKE2b-512 of a package.
class PackageHasher {
 public:
  PackageHasher();
  void update(const void* data, std::size_t size);
  PackageHash finish();

 private:
  alignas(64) std::array<std::uint8_t, 384> state_{};  // crypto_generichash_state
};

// Signing side, for the release tool and the tests.
struct UpdateKeyPair {
  // Base64 key text in the form that parse_update_public_key reads.
  std::string public_key_text;
  // Base64 of a secret-key file: "untrusted comment: ...\n" and
  // Base64("Ed" || key id || Ed25519 secret key (64 bytes)) "\n". Unencrypted:
  // keep it offline.
  std::string secret_key_text;
};

UpdateKeyPair generate_update_key_pair();

// Signs a package hash for `version` and the package's `file_name` (the
// last part of its address; no spaces). The result is the manifest's
// signature text. Errors: an unreadable secret key, a version or file name
// that cannot go into the trusted comment.
std::expected<std::string, std::string> sign_update_package(std::string_view secret_key_text,
                                                            const PackageHash& package_hash,
                                                            std::string_view version, std::string_view file_name);

std::string base64_encode(std::string_view bytes);
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace orvane::updater

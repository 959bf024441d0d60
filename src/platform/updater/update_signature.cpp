/*
 * Creates and checks the Base64 texts that sign update packages, using libsodium. A package is
 * streamed through PackageHasher, and signing and verifying work on the resulting hash. Key and
 * signature files are lines of text with Base64 data lines, and the whole file is Base64-encoded
 * once more, so readers decode twice. Signing produces two signatures: one over the hash, and one
 * over that signature plus a trusted comment naming file and version. Verification checks both
 * before it interprets the comment's fields, then compares them with what was offered.
 */
#include "platform/updater/update_signature.hpp"

#include <sodium.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace orvane::updater {
namespace {

// The hasher keeps libsodium's state in a raw buffer reached by casts, so a library whose state
// outgrows these limits must stop the build instead of overrunning memory.
static_assert(sizeof(crypto_generichash_state) <= 384, "hasher state buffer too small");
static_assert(alignof(crypto_generichash_state) <= 64, "hasher state buffer under-aligned");

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Concurrent first callers wait in call_once until sodium_init has returned, so none continues
// with a library still being set up.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init only fails when no entropy source exists; every later call
    // that needs randomness would then abort, which is the right outcome.
    [[maybe_unused]] int status = sodium_init();
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == '\n' || s.front() == '\r' || s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Splits a key or signature file into lines, without their line ends.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Empty lines in the middle are kept and count towards the line totals the callers demand; only
  // those at the end are dropped. The results are views, so the decoded text must outlive them.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string hex_key_id(const std::array<std::uint8_t, 8>& id) {
  // Little-endian number in upper-case hex, as the signify-style tools print it.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Starts at the last byte because the id is little-endian: bytes 01 02 03 04 05 06 07 08 print
  // as "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 0xf];
  }
  return out;
}

// The fields of a trusted comment: "name:value" pairs separated by tabs,
// each name at most once. None when the comment is not of that form.
std::optional<std::map<std::string, std::string, std::less<>>> trusted_fields(std::string_view comment) {
  std::map<std::string, std::string, std::less<>> fields;
  while (true) {
    std::size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    std::size_t colon = field.find(':');
    // Only the first colon separates name from value, so a value may contain more. An empty
    // comment or a trailing tab yields a field without a colon and is refused.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    // emplace does not overwrite, so a repeated name is detected here. Otherwise two "version"
    // fields would leave it unclear which one counts.
    if (!fields.emplace(std::string(field.substr(0, colon)), std::string(field.substr(colon + 1))).second) {
      return std::nullopt;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return fields;
}

// A package file name as the trusted comment may carry it: a plain name
// without spaces, tabs, line ends or folders.
bool valid_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(" \t\r\n/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  // The encoded length includes a terminating NUL, which the resize below cuts off.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Space and line ends around the text are trimmed, so a key file ending in a newline decodes.
// Inside the text nothing is ignored, and a line break there is an error.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  text = trim(text);
  // Three bytes per four characters, plus three for a remainder: 56 characters reserve 45 bytes,
  // enough for the 42 of a public key line.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can stop at the first foreign character and still report
  // success. Comparing end with the end of the text is what rejects trailing rubbish.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        /*ignore=*/nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string("not valid Base64"));
  }
  out.resize(len);
  return out;
}

PackageHasher::PackageHasher() {
  ensure_sodium();
  // No key is passed, so anyone can compute the same hash; the proof of origin comes from the
  // signature over it.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_.data()), nullptr, 0, kPackageHashBytes);
}

void PackageHasher::update(const void* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_.data()),
                            static_cast<const unsigned char*>(data), size);
}

// Ends the hash, so call it once, after the last update.
PackageHash PackageHasher::finish() {
  PackageHash hash{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_.data()), hash.data(), hash.size());
  return hash;
}

std::expected<UpdatePublicKey, std::string> parse_update_public_key(std::string_view base64_text) {
  auto file = base64_decode(base64_text);
  if (!file) return std::unexpected("the update public key is not valid Base64");
  auto lines = split_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected("the update public key is not a public-key file of a comment line and a key line");
  }
  auto raw = base64_decode(lines[1]);
  // 42 bytes are a 2-byte tag, an 8-byte key id and the 32-byte Ed25519 key, hence the offsets 2
  // and 10 below.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected("the update public key line does not hold an Ed25519 public key");
  }
  UpdatePublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Succeeds only if every check passes; the order matters, since the comment's fields are not used
// until its own signature has been verified.
std::expected<void, std::string> verify_update_signature(const UpdatePublicKey& key,
                                                         std::string_view signature_base64,
                                                         const PackageHash& package_hash,
                                                         std::string_view expected_version,
                                                         std::string_view expected_file) {
  ensure_sodium();
  auto file = base64_decode(signature_base64);
  if (!file) return std::unexpected("the update signature is not valid Base64");
  auto lines = split_lines(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("the update signature is not a signature file of four lines");
  }
  auto raw = base64_decode(lines[1]);
  // 74 bytes are tag, key id and a 64-byte signature. A secret key line has the same length but
  // carries the tag "Ed" instead of "ED".
  if (!raw || raw->size() != 74) return std::unexpected("the update signature line is malformed");
  if (raw->compare(0, 2, "ED") != 0) {
    return std::unexpected("the update signature uses an unsupported algorithm (a hashed Ed25519 signature is required)");
  }
  // The id is no proof, only a quick way to report a wrong key clearly; the signature check below
  // decides.
  if (std::memcmp(raw->data() + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected("the update signature was made with another key than the configured update key");
  }
  const auto* sig = reinterpret_cast<const unsigned char*>(raw->data() + 10);
  if (crypto_sign_verify_detached(sig, package_hash.data(), package_hash.size(), key.key.data()) != 0) {
    return std::unexpected("the update signature does not match the downloaded package");
  }
  std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("the update signature's trusted comment signature is malformed");
  }
  // Must rebuild exactly the bytes sign_update_package signed: the raw first signature, then the
  // comment without its prefix. This ties the comment to this package, so one taken from another
  // signature fails.
  std::string signed_part(raw->data() + 10, crypto_sign_BYTES);
  signed_part.append(comment);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the update signature's trusted comment does not verify");
  }
  auto fields = trusted_fields(comment);
  if (!fields) return std::unexpected("the update signature's trusted comment is not a list of tab-separated fields");
  auto version = fields->find("version");
  if (version == fields->end()) return std::unexpected("the update signature does not name the version it was signed for");
  // Compared as exact text, so a genuinely signed 1.3.0 package offered as 1.4.0 is refused
  // although both signatures verify.
  if (version->second != expected_version) {
    return std::unexpected("the update signature was made for version " + version->second +
                           ", not for the offered version " + std::string(expected_version));
  }
  auto signed_file = fields->find("file");
  if (signed_file == fields->end() || !valid_file_name(signed_file->second)) {
    return std::unexpected("the update signature does not name the package file it was made for");
  }
  if (signed_file->second != expected_file) {
    return std::unexpected("the update signature was made for the file " + signed_file->second +
                           ", not for the offered package " + std::string(expected_file));
  }
  return {};
}

UpdateKeyPair generate_update_key_pair() {
  ensure_sodium();
  std::array<std::uint8_t, 8> id{};
  // The id is random, not derived from the key, and goes into both files so that a signature can
  // be matched to its public key.
  randombytes_buf(id.data(), id.size());
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);

  std::string pub_raw = "Ed";
  pub_raw.append(reinterpret_cast<const char*>(id.data()), id.size());
  pub_raw.append(reinterpret_cast<const char*>(pk), sizeof pk);
  std::string pub_file = std::string(kUntrusted) + "minisign public key: " + hex_key_id(id) + "\n" +
                         base64_encode(pub_raw) + "\n";

  std::string sec_raw = "Ed";
  sec_raw.append(reinterpret_cast<const char*>(id.data()), id.size());
  sec_raw.append(reinterpret_cast<const char*>(sk), sizeof sk);
  // The raw key is wiped once copied into sec_raw, which is wiped in turn after encoding. The
  // returned secret_key_text still holds the key, so wiping that is up to the caller.
  sodium_memzero(sk, sizeof sk);
  std::string sec_file = std::string(kUntrusted) + "orvane update secret key " + hex_key_id(id) + "\n" +
                         base64_encode(sec_raw) + "\n";
  sodium_memzero(sec_raw.data(), sec_raw.size());

  // The outer encoding turns each multi-line file into a single line of text.
  UpdateKeyPair pair{base64_encode(pub_file), base64_encode(sec_file)};
  sodium_memzero(sec_file.data(), sec_file.size());
  return pair;
}

std::expected<std::string, std::string> sign_update_package(std::string_view secret_key_text,
                                                            const PackageHash& package_hash,
                                                            std::string_view version, std::string_view file_name) {
  ensure_sodium();
  auto file = base64_decode(secret_key_text);
  if (!file) return std::unexpected("the secret key is not valid Base64");
  auto lines = split_lines(*file);
  // Starts as an error, so a file of the wrong shape ends in the same "malformed" answer as a bad
  // key line.
  std::expected<std::string, std::string> raw = std::unexpected(std::string());
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) raw = base64_decode(lines[1]);
  // Wipes the decoded file only after lines[1] has been decoded, because lines points into it and
  // reads zeros from here on.
  sodium_memzero(file->data(), file->size());
  if (!raw || raw->size() != 2 + 8 + crypto_sign_SECRETKEYBYTES || raw->compare(0, 2, "Ed") != 0) {
    return std::unexpected("the secret key file is malformed");
  }
  // A tab would start a new field and a line end a new line of the signature file, so
  // "1.4.0\tfile:x" as a version could pose as two fields.
  if (version.empty() || version.find_first_of(" \t\r\n") != std::string_view::npos || !valid_file_name(file_name)) {
    return std::unexpected("the version or file name cannot go into a trusted comment");
  }
  // Points into raw, so raw must stay untouched until both signatures are made.
  const auto* sk = reinterpret_cast<const unsigned char*>(raw->data() + 10);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, package_hash.data(), package_hash.size(), sk);
  std::string comment = "timestamp:" + std::to_string(static_cast<long long>(time(nullptr))) +
                        "\tfile:" + std::string(file_name) + "\tversion:" + std::string(version);
  // The second signature covers the 64 bytes of the first followed by the comment, matching
  // signed_part in verify_update_signature.
  std::string global_msg(reinterpret_cast<const char*>(sig), sizeof sig);
  global_msg += comment;
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                       sk);
  std::string sig_raw = "ED";
  sig_raw.append(raw->data() + 2, 8);
  sig_raw.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // The key id has been copied and both signatures exist, so the secret key is no longer needed.
  sodium_memzero(raw->data(), raw->size());
  std::string sig_file = std::string(kUntrusted) + "signature from orvane update secret key\n" +
                         base64_encode(sig_raw) + "\n" + std::string(kTrusted) + comment + "\n" +
                         base64_encode(std::string_view(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  return base64_encode(sig_file);
}

}  // namespace orvane::updater

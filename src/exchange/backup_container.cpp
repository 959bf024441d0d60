/*
 * Writes and reads password-encrypted backup containers, and routes an import file to the right
 * document reader. Sealing checks the password, draws a salt and a nonce, lays out the header,
 * derives a key and encrypts with that header as associated data. Opening runs the other way: it
 * checks the clear header fields, derives the key from the salt and costs stored in the file, then
 * decrypts. Both directions share derive_backup_key, which enforces the cost bounds and holds one
 * of the two process-wide derivation slots while it works.
 */
#include "exchange/backup_container.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <semaphore>

#include <fmt/format.h>

#ifdef ORVANE_HAVE_ARGON2
#include <argon2.h>
#endif

#include "lib/known_secrets.hpp"
#include "lib/utf8.hpp"

namespace orvane {

namespace {

// Upper cost bounds that derive_backup_key applies before any Argon2 work starts, since the costs
// may come straight from a file. With two slots, the memory bound of 1048576 KiB caps concurrent
// derivations at 2 GiB together.
constexpr std::uint32_t kMaxKdfLanes = 16;
constexpr std::uint32_t kMaxKdfIterations = 16;
constexpr std::uint32_t kMaxKdfMemoryKib = 1048576;
// 2^38 - 64: the most a single ChaCha20-Poly1305 message may hold.
constexpr std::uint64_t kMaxSealedPlaintext = (std::uint64_t{1} << 38) - 64;

// A crafted file can demand 1 GiB per derivation; at most two run at once.
std::counting_semaphore<2> g_derivations{2};

// Holds one semaphore permit for its own lifetime, so every return path of the derivation gives
// the permit back. A third caller blocks in the constructor until one of the two running
// derivations ends.
struct DerivationSlot {
  DerivationSlot() { g_derivations.acquire(); }
  ~DerivationSlot() { g_derivations.release(); }
};

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// Least significant byte first, whatever the host's byte order: 65536 (0x00010000) is stored as 00
// 00 01 00, and get_u32 turns it back.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Loops because getrandom may deliver fewer bytes than asked or be interrupted by a signal. On
// false, errno still holds the cause, which seal_backup puts in its message, so nothing that
// changes errno may come in between.
bool fill_from_os(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Reports a derivation that could not be carried out, such as for lack of memory; kdf_refused is
// for costs that the library or this build does not accept.
AppError kdf_failed() { return AppError::make(ErrorCode::Crypto, "Key derivation failed."); }
AppError kdf_refused() { return AppError::make(ErrorCode::Crypto, "Invalid key-derivation parameters."); }

}  // namespace

std::uint16_t BackupHeader::version() const {
  return static_cast<std::uint16_t>(bytes[8] | bytes[9] << 8);
}

// Returns the stored numbers unchecked; derive_backup_key is where they are held to the bounds.
KdfParams BackupHeader::kdf_params() const {
  return KdfParams{get_u32(bytes.data() + 11), get_u32(bytes.data() + 15), get_u32(bytes.data() + 19)};
}

// Writes at the fixed offsets that the accessors read, so a moved field must change in both
// places. The costs are stored as passed, without a range check.
BackupHeader BackupHeader::make(const KdfParams& params, std::span<const std::uint8_t, kBackupSaltBytes> salt,
                                std::span<const std::uint8_t, kBackupNonceBytes> nonce) {
  BackupHeader h;
  std::uint8_t* p = h.bytes.data();
  std::memcpy(p, kBackupMagic.data(), kBackupMagic.size());
  put_u16(p + 8, kBackupContainerVersion);
  p[10] = 1;
  put_u32(p + 11, params.memory_kib);
  put_u32(p + 15, params.iterations);
  put_u32(p + 19, params.lanes);
  p[23] = static_cast<std::uint8_t>(kBackupSaltBytes);
  std::memcpy(p + 24, salt.data(), kBackupSaltBytes);
  p[40] = 1;
  std::memcpy(p + 41, nonce.data(), kBackupNonceBytes);
  return h;
}

// Moving an array only copies it, so the source has to be zeroed explicitly or the key would exist
// twice.
BackupKey::BackupKey(BackupKey&& other) noexcept {
  bytes_ = other.bytes_;
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

BackupKey& BackupKey::operator=(BackupKey&& other) noexcept {
  // Without this test, a self-assignment would zero the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    sodium_memzero(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

BackupKey::~BackupKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// Counts decoded characters, not bytes: nine two-byte letters take 18 bytes but are still too
// short. Length is judged first, so three spaces get the length message and ten spaces the blank
// one.
Result<void> validate_backup_password(std::string_view password) {
  std::size_t chars = 0;
  bool blank = true;
  std::size_t pos = 0;
  while (pos < password.size()) {
    const Utf8Char c = decode_utf8_at(password, pos);
    if (!is_unicode_white_space(c.cp)) blank = false;
    ++chars;
    pos += c.size;
  }
  if (chars < kMinBackupPasswordChars) {
    return fail(AppError::make(ErrorCode::InvalidInput,
                               fmt::format("Use a password of at least {} characters.", kMinBackupPasswordChars)));
  }
  if (blank) return fail(AppError::make(ErrorCode::InvalidInput, "The password must not be blank."));
  return {};
}

Result<BackupKey> derive_backup_key(std::string_view password, std::span<const std::uint8_t, kBackupSaltBytes> salt,
                                    const KdfParams& params) {
  // Lanes first: the memory bound depends on them.
  if (params.lanes < 1 || params.lanes > kMaxKdfLanes || params.memory_kib > kMaxKdfMemoryKib ||
      params.memory_kib < 8 * params.lanes || params.iterations < 1 || params.iterations > kMaxKdfIterations) {
    // For example, 4 lanes with 16 KiB stop here because 4 lanes need at least 32 KiB. The product
    // 8 x lanes cannot overflow, as lanes is already known to be at most 16.
    return fail(AppError::make(ErrorCode::InvalidFormat,
                               "The backup file uses unsupported key-derivation parameters."));
  }
  // Argon2 limits the password length to 2^32 - 1 bytes.
  if (password.size() > 0xFFFFFFFFull) return fail(kdf_failed());
  // Sealing and opening both derive here: from now on the password is
  // masked wherever a log line or an error would quote it.
  remember_secret(password);
  // Taken only after the cheap checks, so refused parameters never wait for a slot. It stays held
  // until the function returns, whichever library does the work.
  DerivationSlot slot;
  BackupKey key;
  if (params.lanes == 1) {
    // libsodium takes its memory limit in bytes: 65536 KiB becomes 67108864.
    const std::size_t memlimit = std::size_t{params.memory_kib} * 1024;
    if (params.iterations < crypto_pwhash_argon2id_OPSLIMIT_MIN || memlimit < crypto_pwhash_argon2id_MEMLIMIT_MIN ||
        memlimit > crypto_pwhash_argon2id_MEMLIMIT_MAX) {
      return fail(kdf_refused());
    }
    // libsodium's Argon2id always uses a single lane, which is why other lane counts cannot take
    // this branch.
    if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(), params.iterations,
                      memlimit, crypto_pwhash_ALG_ARGON2ID13) != 0) {
      sodium_memzero(key.data(), key.size());
      return fail(kdf_failed());
    }
    return key;
  }
#ifdef ORVANE_HAVE_ARGON2
  // The reference library takes memory in KiB, so the parameter goes in unconverted, unlike above.
  int rc = argon2id_hash_raw(params.iterations, params.memory_kib, params.lanes, password.data(), password.size(),
                             salt.data(), salt.size(), key.data(), key.size());
  if (rc == ARGON2_OK) return key;
  sodium_memzero(key.data(), key.size());
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_THREAD_FAIL || rc == ARGON2_PWD_TOO_LONG) {
    return fail(kdf_failed());
  }
  return fail(kdf_refused());
#else
  // A build without the reference library refuses more than one lane, even when the bounds above
  // accept the count.
  return fail(kdf_refused());
#endif
}

Result<std::vector<std::uint8_t>> seal_backup(std::span<const std::uint8_t> plaintext, std::string_view password,
                                              const KdfParams& params) {
  // The password rule applies to sealing only. open_backup does not repeat it, so a short password
  // simply fails to decrypt.
  TRY_VOID(validate_backup_password(password));
  std::array<std::uint8_t, kBackupSaltBytes> salt;
  randombytes_buf(salt.data(), salt.size());
  std::array<std::uint8_t, kBackupNonceBytes> nonce;
  if (!fill_from_os(nonce.data(), nonce.size())) {
    return fail(AppError::make(ErrorCode::Internal,
                               fmt::format("The system's random source failed: {}", std::strerror(errno))));
  }
  BackupHeader header = BackupHeader::make(params, salt, nonce);
  // Comes before the derivation, so that an oversized input does not cost a slow Argon2 run first.
  if (plaintext.size() >= kMaxSealedPlaintext) return fail(AppError::make(ErrorCode::Crypto, "Encryption failed."));
  BackupKey key = TRY(derive_backup_key(password, salt, params));

  // Header, ciphertext and tag: 100 bytes of plaintext give 65 + 100 + 16 = 181.
  std::vector<std::uint8_t> out(kBackupHeaderBytes + plaintext.size() + kBackupTagBytes);
  std::memcpy(out.data(), header.bytes.data(), kBackupHeaderBytes);
  unsigned long long sealed_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kBackupHeaderBytes, &sealed_len, plaintext.data(),
                                                 plaintext.size(), header.bytes.data(), kBackupHeaderBytes, nullptr,
                                                 nonce.data(), key.data()) != 0 ||
      sealed_len != plaintext.size() + kBackupTagBytes) {
    return fail(AppError::make(ErrorCode::Crypto, "Encryption failed."));
  }
  return out;
}

// The size test must come first; it keeps the comparison inside a shorter or empty input.
bool is_backup_container(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kBackupMagic.size() && std::memcmp(bytes.data(), kBackupMagic.data(), kBackupMagic.size()) == 0;
}

Result<SecretString> open_backup(std::span<const std::uint8_t> bytes, std::optional<std::string_view> password) {
  if (!password) return fail(AppError::make(ErrorCode::WrongPassword, "This backup is encrypted. Enter its password."));
  // Also keeps the header copy and the subtraction of header and tag sizes below from running past
  // the input. Exactly 81 bytes pass and mean an empty plaintext.
  if (bytes.size() < kMinBackupBytes) return fail(AppError::make(ErrorCode::InvalidFormat, "The backup file is truncated."));
  BackupHeader header;
  std::memcpy(header.bytes.data(), bytes.data(), kBackupHeaderBytes);
  if (header.version() != kBackupContainerVersion) {
    return fail(AppError::make(ErrorCode::UnsupportedVersion,
                               fmt::format("This backup uses container version {}, which this version of Orvane "
                                           "cannot read. Update Orvane and try again.",
                                           header.version())));
  }
  // The salt accessor always returns 16 bytes and the later offsets are fixed, so another stored
  // salt length could not be read correctly.
  if (header.kdf_id() != 1 || header.salt_length() != kBackupSaltBytes || header.cipher_id() != 1) {
    return fail(AppError::make(ErrorCode::InvalidFormat, "The backup file uses an unsupported encryption scheme."));
  }
  BackupKey key = TRY(derive_backup_key(*password, header.salt(), header.kdf_params()));

  // Ciphertext plus tag: a 181-byte container leaves 116 here, hence a 100-byte plaintext buffer.
  const std::size_t sealed = bytes.size() - kBackupHeaderBytes;
  SecretString plaintext;
  // SecretString grows through its wiping allocator; size it once.
  plaintext.append(std::string(sealed - kBackupTagBytes, '\0'));
  unsigned long long plain_len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(const_cast<char*>(plaintext.data())), &plain_len, nullptr,
      bytes.data() + kBackupHeaderBytes, sealed, bytes.data(), kBackupHeaderBytes, header.nonce().data(), key.data());
  // The move assignment overwrites the key with zeros as soon as decryption is done, before the
  // result is looked at.
  key = BackupKey();
  // A wrong password and a changed byte both show up as the same tag mismatch, so one message has
  // to cover both.
  if (rc != 0) {
    return fail(AppError::make(ErrorCode::WrongPassword,
                               "The password is incorrect, or the backup file has been modified or corrupted."));
  }
  return plaintext;
}

// The size limit comes before any parsing or derivation. For a plain file the password is ignored,
// even when one was given.
Result<PreparedImport> read_import_file(std::span<const std::uint8_t> bytes, std::optional<std::string_view> password) {
  if (bytes.size() > kMaxImportFileBytes) {
    return fail(AppError::make(ErrorCode::InvalidFormat, "The file is too large to be an Orvane profile file."));
  }
  if (!is_backup_container(bytes)) {
    return read_portable_document(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  SecretString plaintext = TRY(open_backup(bytes, password));
  // The move selects the SecretString overload, which marks the import as encrypted and clears the
  // text after parsing.
  return read_portable_document(std::move(plaintext));
}

}  // namespace orvane

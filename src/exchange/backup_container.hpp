// The encrypted backup container (".orvane.enc"): a 65-byte clear header,
// then the XChaCha20-Poly1305 ciphertext of a portable document and its
// 16-byte tag, under a 32-byte key that Argon2id derives from the password.
//
//   offset size field
//   0      8    magic "ORVNBAK\0"
//   8      2    container version (u16 LE) = 1
//   10     1    key-derivation id = 1 (Argon2id v0x13)
//   11     4    memory_kib (u32 LE)
//   15     4    iterations (u32 LE)
//   19     4    lanes (u32 LE)
//   23     1    salt length = 16
//   24     16   salt
//   40     1    cipher id = 1 (XChaCha20-Poly1305)
//   41     24   nonce
//   65     n    ciphertext
//   65+n   16   tag
//
// The header, exactly as stored, is the cipher's associated data: changing
// any header byte to another accepted value makes decryption fail.
//
// Thread-safety: no shared state apart from a process-wide limit on how many
// key derivations run at once (each may take up to 1 GiB). Derivation,
// sealing and opening are slow: run them on the blocking pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "credentials/secret_material.hpp"
#include "exchange/import_reader.hpp"
#include "lib/result.hpp"

namespace orvane {

inline constexpr std::array<std::uint8_t, 8> kBackupMagic{'O', 'R', 'V', 'N', 'B', 'A', 'K', 0};
inline constexpr std::uint16_t kBackupContainerVersion = 1;
inline constexpr std::size_t kBackupHeaderBytes = 65;
inline constexpr std::size_t kBackupTagBytes = 16;
inline constexpr std::size_t kMinBackupBytes = kBackupHeaderBytes + kBackupTagBytes;  // 81
inline constexpr std::size_t kBackupSaltBytes = 16;
inline constexpr std::size_t kBackupNonceBytes = 24;
inline constexpr std::size_t kBackupKeyBytes = 32;
// Largest import file, plain or encrypted; a file of exactly this size is read.
inline constexpr std::size_t kMaxImportFileBytes = 10485760;
// Fewest characters (Unicode scalar values) of a backup password.
inline constexpr std::size_t kMinBackupPasswordChars = 10;

// Argon2id cost parameters, stored at offsets 11, 15 and 19.
struct KdfParams {
  std::uint32_t memory_kib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t lanes = 1;

  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};
// What the program writes: 64 MiB, three passes, one lane.
inline constexpr KdfParams kWriterKdfParams{65536, 3, 1};

// The 65 header bytes and the fields read from them.
struct BackupHeader {
  std::array<std::uint8_t, kBackupHeaderBytes> bytes{};

  std::uint16_t version() const;
  std::uint8_t kdf_id() const { return bytes[10]; }
  KdfParams kdf_params() const;
  std::uint8_t salt_length() const { return bytes[23]; }
  std::span<const std::uint8_t, kBackupSaltBytes> salt() const {
    return std::span<const std::uint8_t, kBackupSaltBytes>(bytes.data() + 24, kBackupSaltBytes);
  }
  std::uint8_t cipher_id() const { return bytes[40]; }
  std::span<const std::uint8_t, kBackupNonceBytes> nonce() const {
    return std::span<const std::uint8_t, kBackupNonceBytes>(bytes.data() + 41, kBackupNonceBytes);
  }

  // The header the writer produces for these values.
  static BackupHeader make(const KdfParams& params,
                           std::span<const std::uint8_t, kBackupSaltBytes> salt,
                           std::span<const std::uint8_t, kBackupNonceBytes> nonce);
};

// A derived key; its bytes are overwritten with zeros when it goes away.
class BackupKey {
 public:
  BackupKey() = default;
  BackupKey(const BackupKey&) = delete;
  BackupKey& operator=(const BackupKey&) = delete;
  BackupKey(BackupKey&& other) noexcept;
  BackupKey& operator=(BackupKey&& other) noexcept;
  ~BackupKey();

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kBackupKeyBytes; }

 private:
  std::array<std::uint8_t, kBackupKeyBytes> bytes_{};
};

// The password rule of every backup: at least 10 characters, and not only
// white space (Unicode White_Space). The password is never trimmed.
// Errors: InvalidInput "Use a password of at least 10 characters.",
// "The password must not be blank.".
[[nodiscard]] Result<void> validate_backup_password(std::string_view password);

// Argon2id (version 0x13, 32-byte output, no secret, no associated data)
// over the password bytes exactly as given. Bounds: lanes 1..16, memory
// 8 x lanes .. 1048576 KiB, iterations 1..16. One lane runs in libsodium,
// more lanes in the reference library.
// Errors: InvalidFormat "The backup file uses unsupported key-derivation
// parameters."; Crypto "Invalid key-derivation parameters.", "Key derivation
// failed.".
[[nodiscard]] Result<BackupKey> derive_backup_key(std::string_view password,
                                                  std::span<const std::uint8_t, kBackupSaltBytes> salt,
                                                  const KdfParams& params);

// Seals `plaintext` into a container under `password` with a fresh salt
// (libsodium's generator) and a fresh nonce (read from getrandom). The
// caller owns and wipes the plaintext and the password.
// Errors: those of validate_backup_password and derive_backup_key; Crypto
// "Encryption failed."; Internal when the system's random source fails.
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_backup(std::span<const std::uint8_t> plaintext,
                                                            std::string_view password,
                                                            const KdfParams& params);

// True when `bytes` has at least 8 bytes and starts with the magic.
bool is_backup_container(std::span<const std::uint8_t> bytes);

// Checks the header of a container (the magic already matched), derives the
// key and decrypts. The key is wiped before this returns; the plaintext
// lives in wiping memory. Errors, in the order checked: WrongPassword
// "This backup is encrypted. Enter its password." (no password, even when the
// container is truncated); InvalidFormat "The backup file is truncated.";
// UnsupportedVersion "This backup uses container version {}, ...";
// InvalidFormat "The backup file uses an unsupported encryption scheme.";
// those of derive_backup_key; WrongPassword "The password is incorrect, or
// the backup file has been modified or corrupted.".
[[nodiscard]] Result<SecretString> open_backup(std::span<const std::uint8_t> bytes,
                                               std::optional<std::string_view> password);

// The one reader of import files. More than 10485760 bytes: InvalidFormat
// "The file is too large to be an Orvane profile file."; a plain file goes to
// read_portable_document as not encrypted; a container is opened (see
// open_backup) and its plaintext read as encrypted, then wiped. The password
// is only read; an empty one is used as given.
[[nodiscard]] Result<PreparedImport> read_import_file(std::span<const std::uint8_t> bytes,
                                                      std::optional<std::string_view> password);

}  // namespace orvane

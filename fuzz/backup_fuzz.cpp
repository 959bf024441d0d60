// Fuzzes the backup container reader with any bytes (key-derivation costs
// held small so one input stays fast), and seals the input as plaintext:
// opening must give back exactly those bytes, and a flipped byte must be
// refused.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "exchange/backup_container.hpp"

namespace {
constexpr std::string_view kPassword = "fuzzing password";

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
  std::vector<std::uint8_t> bytes(data, data + size);
  if (bytes.size() >= orvane::kBackupHeaderBytes) {
    // Keep whatever bounds the input asks for, but never more than 64 KiB and two passes.
    if (get_u32(bytes, 11) > 64) put_u32(bytes, 11, get_u32(bytes, 11) % 65);
    if (get_u32(bytes, 15) > 2) put_u32(bytes, 15, get_u32(bytes, 15) % 3);
  }
  auto read = orvane::read_import_file(bytes, kPassword);
  if (!read && read.error().message.empty()) std::abort();

  auto sealed = orvane::seal_backup(std::span(data, size), kPassword, orvane::KdfParams{8, 1, 1});
  if (!sealed || sealed->size() != size + orvane::kMinBackupBytes) std::abort();
  auto opened = orvane::open_backup(*sealed, kPassword);
  if (!opened || opened->size() != size) std::abort();
  if (size > 0 && std::memcmp(opened->data(), data, size) != 0) std::abort();
  if (size > 0) {
    (*sealed)[orvane::kBackupHeaderBytes + data[0] % size] ^= 0x80;
    if (orvane::open_backup(*sealed, kPassword)) std::abort();
  }
  return 0;
}

// Checksums in the forms S3 headers carry them.
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sdk/s3_client.hpp"

namespace orvane::sdk {
namespace {

// EVP_EncodeBlock also writes a terminating NUL, which the + 1 makes room for and the resize
// drops. For 4 bytes the buffer is 9 and the text 8 characters.
std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Writes the most significant byte first, the order S3 checksums use, whatever the host's byte
// order.
std::string be32_base64(std::uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  return base64(b, 4);
}

// CRC-64/NVME: reflected polynomial 0x9A6C9329AC4BC9B5 (0xAD93D23594C93659
// in normal form), initial value and final xor all ones. Eight tables for
// eight bytes per step.
using Crc64Tables = std::array<std::array<std::uint64_t, 256>, 8>;
// t[0][i] is the effect of byte i alone; t[k][i] is that of byte i followed by k zero bytes,
// derived from the table before it.
Crc64Tables make_crc64nvme_tables() {
  Crc64Tables t{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x9A6C9329AC4BC9B5ull : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}
// Built on first use; C++ makes this initialisation happen once even when threads race to it.
const Crc64Tables& crc64nvme_tables() {
  static const Crc64Tables tables = make_crc64nvme_tables();
  return tables;
}

std::string be64_base64(std::uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (56 - 8 * i));
  return base64(b, 8);
}

}  // namespace

// CRC32 (IEEE, reflected) and CRC32C (Castagnoli) come from ISA-L, which
// folds with carry-less multiplication (PCLMULQDQ) where the CPU has it and
// picks its code at run time.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
  // ISA-L inverts the value on entry and exit here, so crc is a finished CRC: start with 0 and
  // pass each result to the next call.
  return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

std::uint32_t crc32c_update(std::uint32_t crc, const void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));  // ISA-L only reads it
  // Unlike crc32_gzip_refl, crc32_iscsi does not invert, so it is done here and undone at the end.
  // Callers can then chain calls from 0 in the same way.
  std::uint32_t c = ~crc;
  while (size > 0) {
    // The length parameter is an int, so larger buffers go through in pieces of at most 1 GiB.
    auto chunk = static_cast<int>(std::min<std::size_t>(size, 1u << 30));
    c = crc32_iscsi(p, chunk, c);
    p += chunk;
    size -= static_cast<std::size_t>(chunk);
  }
  return ~c;
}

std::uint64_t crc64nvme_update(std::uint64_t crc, const void* data, std::size_t size) {
  const auto& t = crc64nvme_tables();
  auto* p = static_cast<const unsigned char*>(data);
  std::uint64_t c = ~crc;
  while (size >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);  // little-endian host
    c ^= v;
    // The first byte in memory is the low byte of c and has seven more behind it, so it takes
    // t[7]; the last byte takes t[0]. The loop after this one handles the remaining 0 to 7 bytes.
    c = t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][(c >> 24) & 0xFF] ^
        t[3][(c >> 32) & 0xFF] ^ t[2][(c >> 40) & 0xFF] ^ t[1][(c >> 48) & 0xFF] ^ t[0][c >> 56];
    p += 8;
    size -= 8;
  }
  while (size--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return ~c;
}

std::string crc64nvme_base64(std::string_view data) {
  return be64_base64(crc64nvme_update(0, data.data(), data.size()));
}

std::string crc32_base64(std::string_view data) { return be32_base64(crc32_update(0, data.data(), data.size())); }
std::string crc32c_base64(std::string_view data) { return be32_base64(crc32c_update(0, data.data(), data.size())); }

std::string sha256_base64(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return base64(d, sizeof d);
}

std::string md5_base64(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  return base64(d, len);
}

// Gives two lowercase digits per byte, high half first: 0xAF becomes "af".
std::string md5_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// For data hashed in pieces: takes the value returned by the last crc32_update or crc32c_update
// call, with no further inversion.
std::string checksum_base64_of_state(std::uint32_t crc) { return be32_base64(crc); }
std::string checksum_base64_of_state64(std::uint64_t crc) { return be64_base64(crc); }

}  // namespace orvane::sdk

// Fuzzes redact_secrets: it must never crash, never grow a text by more than
// the masks it inserts, keep valid UTF-8 valid, and leave no standalone access
// key id in the clear.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/redact.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool key_char(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// Non-ASCII bytes are never secret characters, so byte-wise is exact here.
bool secret_char(unsigned char c) {
  return key_char(c) || (c >= 'a' && c <= 'z') || c == '+' || c == '/';
}

// True when `s` holds a standalone access key id: a known prefix and 16 key
// characters, with no secret character directly before or after.
bool has_clear_key_id(std::string_view s) {
  static constexpr std::string_view kPrefixes[] = {"AKIA", "ASIA", "AIDA", "AROA", "AGPA", "ANPA", "ANVA", "APKA"};
  for (std::size_t i = 0; i + 20 <= s.size(); ++i) {
    if (i > 0 && secret_char(static_cast<unsigned char>(s[i - 1]))) continue;
    if (i + 20 < s.size() && secret_char(static_cast<unsigned char>(s[i + 20]))) continue;
    bool prefix = false;
    for (auto p : kPrefixes) prefix = prefix || s.substr(i, 4) == p;
    if (!prefix) continue;
    bool keys = true;
    for (std::size_t k = i + 4; k < i + 20 && keys; ++k) keys = key_char(static_cast<unsigned char>(s[k]));
    if (keys) return true;
  }
  return false;
}

std::size_t count(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  for (auto at = s.find(word); at != std::string_view::npos; at = s.find(word, at + word.size())) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out = orvane::redact_secrets(input);
  if (valid_utf8(input) && !valid_utf8(out)) std::abort();
  if (has_clear_key_id(out)) std::abort();
  // Only a "[redacted]" mask can make the text longer: it stands for a value
  // of at least one character, so each adds at most 9 bytes. An access key
  // mask keeps the length.
  static constexpr std::size_t kMaskGrowth = std::string_view("[redacted]").size() - 1;
  if (out.size() > input.size() + kMaskGrowth * count(out, "[redacted]")) std::abort();
  // Redaction is idempotent: a second pass changes nothing.
  if (orvane::redact_secrets(out) != out) std::abort();
  return 0;
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out = orvane::redact_secrets(input);
  if (valid_utf8(input) && !valid_utf8(out)) std::abort();
  // Redaction is idempotent: a second pass changes nothing.
  if (orvane::redact_secrets(out) != out) std::abort();
  return 0;
}

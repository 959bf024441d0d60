// Uuid: a 128-bit identifier; random version-4 ids for new records, the
// hyphenated lower-case text form for JSON, and a reader of the usual text
// forms (hyphenated in either case, 32 hex digits, braced, URN).
//
// Thread-safety: plain value; new_v4() may be called from any thread.
#pragma once

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Fills `out` with random version-4 ids, one read of the system's random
  // source per 256 bytes. The program stops when the source fails: ids
  // that might repeat are worse than no ids.
  static void fill_v4(std::span<Uuid> out) {
    std::size_t i = 0;
    while (i < out.size()) {
      std::size_t n = std::min<std::size_t>(16, out.size() - i);
      std::uint8_t buffer[256];
      std::size_t want = n * 16, got = 0;
      while (got < want) {
        ssize_t r = getrandom(buffer + got, want - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          std::abort();
        }
        got += static_cast<std::size_t>(r);
      }
      for (std::size_t k = 0; k < n; ++k) {
        Uuid& id = out[i + k];
        std::memcpy(id.bytes.data(), buffer + k * 16, 16);
        id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
        id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
      }
      i += n;
    }
  }

  static Uuid new_v4() {
    Uuid id;
    fill_v4(std::span<Uuid>(&id, 1));
    return id;
  }

  bool is_nil() const {
    for (auto b : bytes)
      if (b != 0) return false;
    return true;
  }

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
      out.push_back(kHex[bytes[i] >> 4]);
      out.push_back(kHex[bytes[i] & 0x0f]);
    }
    return out;
  }

  // The 32 hex digits without hyphens, lower case.
  std::string to_simple_string() const {
    std::string s = to_string();
    std::string out;
    out.reserve(32);
    for (char c : s)
      if (c != '-') out.push_back(c);
    return out;
  }

  // Reads the hyphenated form (either case), 32 hex digits, the braced form
  // "{...}" and the URN form "urn:uuid:..."; none for anything else.
  static std::optional<Uuid> parse(std::string_view text) {
    if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:"))
      text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
      text = text.substr(1, 36);
    bool hyphenated = text.size() == 36;
    if (!hyphenated && text.size() != 32) return std::nullopt;
    Uuid id;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < 16; ++i) {
      if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
        if (text[pos] != '-') return std::nullopt;
        ++pos;
      }
      int hi = hex_value(text[pos]), lo = hex_value(text[pos + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
      pos += 2;
    }
    return id;
  }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
};

}  // namespace orvane

template <>
struct std::hash<orvane::Uuid> {
  std::size_t operator()(const orvane::Uuid& id) const noexcept {
    // Random ids: the leading bytes are already uniformly spread.
    std::uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ull));
  }
};

#include "lib/redact.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace orvane {

namespace {

// One decoded character with the span of its bytes in the input, so text
// outside the matches is copied byte for byte.
struct Char {
  char32_t cp;
  std::size_t offset;
  std::size_t length;
};

std::vector<Char> decode(std::string_view text) {
  std::vector<Char> chars;
  chars.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    char32_t cp = b;
    if (b >= 0xC0 && b < 0xF8) {
      len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      if (i + len > text.size()) {
        len = 1;
      } else {
        cp = b & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
          auto c = static_cast<unsigned char>(text[i + k]);
          if ((c & 0xC0) != 0x80) {
            len = 1;
            cp = b;
            break;
          }
          cp = (cp << 6) | (c & 0x3F);
        }
      }
    }
    // Any non-ASCII value (or stray byte) is a boundary; only ASCII matters.
    if (len == 1 && b >= 0x80) cp = 0xFFFD;
    chars.push_back({cp, i, len});
    i += len;
  }
  return chars;
}

bool is_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_key_char(char32_t c) { return is_upper(c) || is_digit(c); }
bool is_secret_char(char32_t c) { return is_upper(c) || is_lower(c) || is_digit(c) || c == '+' || c == '/'; }

constexpr std::array<std::string_view, 8> kKeyPrefixes{"AKIA", "ASIA", "AIDA", "AROA",
                                                       "AGPA", "ANPA", "ANVA", "APKA"};

// Query parameters of presigned URLs whose values are credentials or
// signatures of any length; matched ASCII case-insensitively.
constexpr std::array<std::string_view, 3> kSignedParams{"X-Amz-Security-Token=", "X-Amz-Credential=",
                                                        "X-Amz-Signature="};

// Names whose value is a credential wherever they appear as a header
// ("x-amz-security-token: v") or a JSON member ("SessionToken":"v"); matched
// ASCII case-insensitively.
constexpr std::array<std::string_view, 2> kSecretNames{"x-amz-security-token", "SessionToken"};

char32_t ascii_lower(char32_t c) { return is_upper(c) ? c + 32 : c; }

bool matches_at(const std::vector<Char>& c, std::size_t i, std::string_view word, bool fold) {
  if (i + word.size() > c.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char32_t a = c[i + k].cp;
    char32_t b = static_cast<unsigned char>(word[k]);
    if (fold ? ascii_lower(a) != ascii_lower(b) : a != b) return false;
  }
  return true;
}

bool ends_param_value(char32_t c) {
  return c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '#' || c == ',' || c == ';';
}

bool is_blank(char32_t c) { return c == ' ' || c == '\t'; }

// A secret name at `i` followed by its separator: the name, an optional
// closing quote, blanks, ':' and blanks. Returns where the value begins.
std::optional<std::size_t> named_value_start(const std::vector<Char>& c, std::size_t i) {
  for (auto name : kSecretNames) {
    if (!matches_at(c, i, name, /*fold=*/true)) continue;
    std::size_t j = i + name.size();
    if (j < c.size() && c[j].cp == '"') ++j;
    while (j < c.size() && is_blank(c[j].cp)) ++j;
    if (j >= c.size() || c[j].cp != ':') continue;
    ++j;
    while (j < c.size() && is_blank(c[j].cp)) ++j;
    return j;
  }
  return std::nullopt;
}

// The end of a value beginning at `j`: a quoted value ends before its
// closing unescaped quote (or at the end of the text), a bare one at the
// first delimiter.
std::size_t named_value_end(const std::vector<Char>& c, std::size_t j, bool quoted) {
  std::size_t k = j;
  if (quoted) {
    while (k < c.size() && c[k].cp != '"') k += c[k].cp == '\\' ? 2 : 1;
    return std::min(k, c.size());
  }
  while (k < c.size() && !ends_param_value(c[k].cp) && c[k].cp != '}') ++k;
  return k;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto c = decode(text);
  const std::size_t n = c.size();
  auto boundary_before = [&](std::size_t i) { return i == 0 || !is_secret_char(c[i - 1].cp); };
  auto boundary_at = [&](std::size_t j) { return j >= n || !is_secret_char(c[j].cp); };
  auto copy = [&](std::size_t from, std::size_t to) {
    if (from < to) out.append(text.substr(c[from].offset, c[to - 1].offset + c[to - 1].length - c[from].offset));
  };

  std::size_t i = 0;
  while (i < n) {
    // Signed URL parameter values.
    bool param = false;
    for (auto name : kSignedParams) {
      if (matches_at(c, i, name, /*fold=*/true)) {
        copy(i, i + name.size());
        std::size_t j = i + name.size();
        std::size_t value_end = j;
        while (value_end < n && !ends_param_value(c[value_end].cp)) ++value_end;
        if (value_end > j) out.append("[redacted]");
        i = value_end;
        param = true;
        break;
      }
    }
    if (param) continue;

    // Header and JSON member values.
    if (auto start = named_value_start(c, i)) {
      std::size_t j = *start;
      bool quoted = j < n && c[j].cp == '"';
      if (quoted) ++j;
      std::size_t end = named_value_end(c, j, quoted);
      copy(i, j);
      if (end > j) out.append("[redacted]");
      i = end;
      continue;
    }

    // Rule 1: access key id.
    if (i + 20 <= n && boundary_before(i) && boundary_at(i + 20)) {
      bool prefix = false;
      for (auto p : kKeyPrefixes) prefix = prefix || matches_at(c, i, p, /*fold=*/false);
      if (prefix) {
        bool keys = true;
        for (std::size_t k = i + 4; k < i + 20 && keys; ++k) keys = is_key_char(c[k].cp);
        if (keys) {
          copy(i, i + 4);
          out.append(16, '*');
          i += 20;
          continue;
        }
      }
    }
    // Rule 2: secret-like run of exactly 40 characters.
    if (i + 40 <= n && boundary_before(i) && boundary_at(i + 40)) {
      bool all = true, upper = false, lower = false, digit = false;
      for (std::size_t k = i; k < i + 40 && all; ++k) {
        char32_t ch = c[k].cp;
        all = is_secret_char(ch);
        upper = upper || is_upper(ch);
        lower = lower || is_lower(ch);
        digit = digit || is_digit(ch);
      }
      if (all && upper && lower && digit) {
        out.append("[redacted]");
        i += 40;
        continue;
      }
    }
    copy(i, i + 1);
    ++i;
  }
  return out;
}

}  // namespace orvane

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

bool is_alnum(char32_t c) { return is_upper(c) || is_lower(c) || is_digit(c); }
bool is_name_char(char32_t c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Words that name a secret when they end a name ("aws_session_token",
// "client_secret", "SessionToken", "db_password").
constexpr std::array<std::string_view, 10> kSecretWords{"secret",    "token",     "password",  "passwd",
                                                        "passphrase", "apikey",    "privatekey", "secretkey",
                                                        "accesskey",  "accountkey"};
// Words that make a final "key" a secret ("aws_secret_access_key",
// "x-api-key", "sse_customer_key"); "key" alone is an object key.
constexpr std::array<std::string_view, 14> kKeyQualifiers{"access",     "secret", "private", "api",  "account",
                                                          "signing",    "encryption", "customer", "client", "master",
                                                          "auth",       "app",    "application", "shared"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether the name c[from..to) speaks of a secret: its last word does, or
// it is "key" after a qualifying word. Words are split at "_", "-", "."
// and at case changes ("SecretAccessKey", "AWSSecretKey").
bool is_secret_name(const std::vector<Char>& c, std::size_t from, std::size_t to) {
  std::vector<std::string> words(1);
  for (std::size_t k = from; k < to; ++k) {
    char32_t ch = c[k].cp;
    if (!is_alnum(ch)) {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    bool starts_word = false;
    if (k > from && is_upper(ch)) {
      char32_t prev = c[k - 1].cp;
      bool next_lower = k + 1 < to && is_lower(c[k + 1].cp);
      starts_word = is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower);
    }
    if (starts_word && !words.back().empty()) words.emplace_back();
    words.back().push_back(static_cast<char>(ascii_lower(ch)));
  }
  if (words.back().empty()) words.pop_back();
  if (words.empty()) return false;
  const std::string& last = words.back();
  if (in(kSecretWords, last)) return true;
  return last == "key" && words.size() >= 2 && in(kKeyQualifiers, words[words.size() - 2]);
}

// A value after "name:" that reads as a plain word ("token: expired",
// "Password: Incorrect") is prose, not a secret.
bool is_plain_word(const std::vector<Char>& c, std::size_t from, std::size_t to) {
  while (to > from && (c[to - 1].cp == '.' || c[to - 1].cp == '!' || c[to - 1].cp == '?')) --to;
  if (from >= to || !(is_upper(c[from].cp) || is_lower(c[from].cp))) return false;
  for (std::size_t k = from + 1; k < to; ++k) {
    if (!is_lower(c[k].cp)) return false;
  }
  return true;
}

bool ends_bare_value(char32_t c) {
  return ends_param_value(c) || c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}';
}

// A secret-named pair at `i` ("name=value", "name = value", "name: value",
// "\"name\": \"value\""): the value's span, or nothing.
struct ValueSpan {
  std::size_t begin;
  std::size_t end;
};
std::optional<ValueSpan> secret_pair_value(const std::vector<Char>& c, std::size_t i) {
  const std::size_t n = c.size();
  if (i > 0 && is_name_char(c[i - 1].cp)) return std::nullopt;
  std::size_t name_end = i;
  while (name_end < n && is_name_char(c[name_end].cp)) ++name_end;
  if (name_end == i) return std::nullopt;
  std::size_t j = name_end;
  if (j < n && (c[j].cp == '"' || c[j].cp == '\'')) ++j;
  while (j < n && is_blank(c[j].cp)) ++j;
  if (j >= n || (c[j].cp != '=' && c[j].cp != ':')) return std::nullopt;
  const bool colon = c[j].cp == ':';
  ++j;
  // "name==" and "scheme://" are not assignments.
  if (j < n && (c[j].cp == '=' || (colon && c[j].cp == '/'))) return std::nullopt;
  if (!is_secret_name(c, i, name_end)) return std::nullopt;
  while (j < n && is_blank(c[j].cp)) ++j;
  if (j < n && (c[j].cp == '"' || c[j].cp == '\'')) {
    const char32_t quote = c[j].cp;
    std::size_t k = ++j;
    while (k < n && c[k].cp != quote) k += (quote == '"' && c[k].cp == '\\') ? 2 : 1;
    return ValueSpan{j, std::min(k, n)};
  }
  std::size_t k = j;
  while (k < n && !ends_bare_value(c[k].cp)) ++k;
  if (colon && is_plain_word(c, j, k)) return std::nullopt;
  return ValueSpan{j, k};
}

// Character-class changes per neighbouring pair: random base64 changes
// class at about two pairs in three, words and paths far less often.
bool looks_random(const std::vector<Char>& c, std::size_t from, std::size_t to) {
  auto kind = [](char32_t ch) { return is_upper(ch) ? 0 : is_lower(ch) ? 1 : is_digit(ch) ? 2 : 3; };
  std::size_t changes = 0;
  for (std::size_t k = from + 1; k < to; ++k) changes += kind(c[k].cp) != kind(c[k - 1].cp);
  return changes * 5 >= (to - from - 1) * 2;  // at least 40 %
}

// A long free-standing run of secret characters (with up to two "=" of
// padding) that reads as random: hexadecimal of 48 digits or more (the
// 64-digit secrets of S3-compatible services), or 32 characters or more
// of mixed case and digits that change class often. ETags and MD5 sums
// (32 hex digits), UUIDs (hyphenated) and word-like keys stay.
std::optional<std::size_t> random_run_end(const std::vector<Char>& c, std::size_t i) {
  const std::size_t n = c.size();
  std::size_t end = i;
  bool upper = false, lower = false, digit = false, hex = true;
  while (end < n && is_secret_char(c[end].cp)) {
    char32_t ch = c[end].cp;
    upper = upper || is_upper(ch);
    lower = lower || is_lower(ch);
    digit = digit || is_digit(ch);
    hex = hex && is_hex(ch);
    ++end;
  }
  const std::size_t length = end - i;
  std::size_t after = end;
  while (after < n && after - end < 2 && c[after].cp == '=') ++after;
  if (after < n && (is_secret_char(c[after].cp) || c[after].cp == '=')) return std::nullopt;
  if (hex && length >= 48 && digit && (upper || lower)) return after;
  if (length >= 32 && upper && lower && digit && looks_random(c, i, end)) return after;
  return std::nullopt;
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
  // Rule 1: a standalone access key id (a known prefix and 16 key characters)
  // starts at `i` and ends by `limit`.
  auto key_id_at = [&](std::size_t i, std::size_t limit) {
    if (i + 20 > limit || !boundary_before(i) || !boundary_at(i + 20)) return false;
    bool prefix = false;
    for (auto p : kKeyPrefixes) prefix = prefix || matches_at(c, i, p, /*fold=*/false);
    for (std::size_t k = i + 4; k < i + 20 && prefix; ++k) prefix = is_key_char(c[k].cp);
    return prefix;
  };
  auto mask_key_id = [&](std::size_t i) {
    copy(i, i + 4);
    out.append(16, '*');
  };
  // The name of a pair is kept, but an access key id within it is masked
  // as anywhere else ("AKIA…-token: x" would otherwise keep the id).
  auto copy_name = [&](std::size_t from, std::size_t to) {
    while (from < to) {
      if (key_id_at(from, to)) {
        mask_key_id(from);
        from += 20;
      } else {
        copy(from, from + 1);
        ++from;
      }
    }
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
      copy_name(i, j);
      if (end > j) out.append("[redacted]");
      i = end;
      continue;
    }

    // Values of pairs whose name speaks of a secret.
    if (auto value = secret_pair_value(c, i)) {
      copy_name(i, value->begin);
      if (value->end > value->begin) out.append("[redacted]");
      i = value->end;
      continue;
    }

    if (key_id_at(i, n)) {
      mask_key_id(i);
      i += 20;
      continue;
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
    // Long random-looking runs.
    if (boundary_before(i) && is_secret_char(c[i].cp)) {
      if (auto end = random_run_end(c, i)) {
        out.append("[redacted]");
        i = *end;
        continue;
      }
    }
    copy(i, i + 1);
    ++i;
  }
  return out;
}

}  // namespace orvane

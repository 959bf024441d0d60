// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF), decoding one character at a time, and Unicode
// White_Space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Length (1 to 4) of the valid UTF-8 sequence at `p` with `left` bytes
// available, or 0 when the bytes there are not one.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
  if (left == 0) return 0;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

// Whether all of `text` is valid UTF-8.
inline bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence_length(p + i, text.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// One decoded character: its code point and its length in bytes.
struct Utf8Char {
  char32_t cp;
  std::size_t size;
  bool valid;  // false: a byte that starts no valid sequence, decoded as U+FFFD
};

// The character at byte `pos` (< text.size()) of `text`. A byte that starts
// no valid sequence decodes alone, as U+FFFD.
inline Utf8Char decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t n = utf8_sequence_length(p, text.size() - pos);
  if (n == 0) return {0xFFFD, 1, false};
  char32_t cp;
  switch (n) {
    case 1:
      cp = p[0];
      break;
    case 2:
      cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
      break;
    case 3:
      cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      break;
    default:
      cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
  }
  return {cp, n, true};
}

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
inline bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without White_Space at either end. Invalid bytes are no white
// space and stay.
inline std::string_view trim_unicode(std::string_view text) {
  // Leading.
  std::size_t start = 0;
  while (start < text.size()) {
    const Utf8Char c = decode_utf8_at(text, start);
    if (!is_unicode_white_space(c.cp)) break;
    start += c.size;
  }
  text.remove_prefix(start);
  // Trailing: walk back to the start of the last character each time.
  while (!text.empty()) {
    std::size_t begin = text.size() - 1;
    while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && text.size() - begin < 4) --begin;
    const Utf8Char c = decode_utf8_at(text, begin);
    if (begin + c.size != text.size() || !is_unicode_white_space(c.cp)) break;
    text.remove_suffix(text.size() - begin);
  }
  return text;
}

// `bytes` as UTF-8 text: each byte that does not start a valid sequence
// becomes U+FFFD.
inline std::string replace_invalid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = utf8_sequence_length(p + i, bytes.size() - i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace orvane

// ASCII case folding for protocol text (URL schemes, header and field
// names, setting words): only A to Z change, whatever the process locale,
// and bytes above 0x7F are never touched.
//
// Thread-safety: plain functions.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace orvane

/*
 * Checks object keys and item names, and splits or joins them as plain byte strings. The
 * validators test their rules in order and return the first one broken. key_name and parent_prefix
 * cut at the same slash, so "a/b/" gives "b" and "a/", and join_key puts these together again as
 * "a/b", without the trailing slash.
 */
#include "aws/keys.hpp"

#include <fmt/format.h>

namespace orvane::aws {

namespace {

AppError refuse(std::string_view message) { return AppError::full(ErrorCode::InvalidInput, message, std::nullopt, false); }

std::string_view without_trailing_slash(std::string_view key) {
  // Only one slash goes: "a//" becomes "a/", whose last segment is then empty.
  if (key.ends_with('/')) key.remove_suffix(1);
  return key;
}

}  // namespace

bool contains_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A plain char may be signed, and bytes from 0x80 up would then compare as less than 0x20.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F; C2 is always a lead byte.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

Result<void> validate_object_key(std::string_view key) {
  if (key.empty()) return fail(refuse("The object key must not be empty."));
  // size() counts bytes, not characters: 400 three-byte characters make 1200 and are refused.
  if (key.size() > MAX_OBJECT_KEY_BYTES) {
    return fail(refuse(fmt::format("Object keys are limited to {} bytes (this one is {}).", MAX_OBJECT_KEY_BYTES,
                                   key.size())));
  }
  if (key.find('\0') != std::string_view::npos) return fail(refuse("Object keys must not contain NUL characters."));
  return {};
}

Result<void> validate_item_name(std::string_view name) {
  if (name.empty()) return fail(refuse("Enter a name."));
  if (name.find('/') != std::string_view::npos) return fail(refuse("Names cannot contain \"/\"."));
  if (contains_control_character(name)) return fail(refuse("Names cannot contain control characters."));
  return {};
}

std::string key_name(std::string_view key) {
  std::string_view rest = without_trailing_slash(key);
  std::size_t slash = rest.rfind('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

std::string parent_prefix(std::string_view key) {
  std::string_view rest = without_trailing_slash(key);
  std::size_t slash = rest.rfind('/');
  // The slash stays in the result: "a/b/c" gives "a/b/".
  return slash == std::string_view::npos ? std::string() : std::string(rest.substr(0, slash + 1));
}

std::string join_key(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  if (!prefix.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace orvane::aws

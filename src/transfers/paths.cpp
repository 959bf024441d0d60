#include "transfers/paths.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "lib/utf8.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// One decoded character: its code point and its bytes in the source. Invalid
// bytes decode one at a time as U+FFFD.
struct Char {
  char32_t cp;
  std::string_view bytes;
  bool valid;
};

Char next_char(std::string_view s, std::size_t pos) {
  const Utf8Char c = decode_utf8_at(s, pos);
  return {c.cp, s.substr(pos, c.size), c.valid};
}

bool is_replaced(char32_t cp) {
  switch (cp) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

// Start of the last character of non-empty valid UTF-8 text.
std::size_t last_char_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

bool is_reserved(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  // Trim trailing White_Space characters.
  while (!stem.empty()) {
    const std::size_t start = last_char_start(stem);
    if (!is_unicode_white_space(next_char(stem, start).cp)) break;
    stem = stem.substr(0, start);
  }
  if (stem.size() < 3 || stem.size() > 4) return false;
  std::string upper(stem);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto reserved : kReservedNames)
    if (upper == reserved) return true;
  return false;
}

// The longest prefix of valid UTF-8 `s` of at most `limit` bytes that ends on
// a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t limit) {
  if (s.size() <= limit) return s;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

AppError unsafe_path_error() {
  return AppError::make(ErrorCode::InvalidInput, "The key cannot be mapped to a safe local path.");
}

}  // namespace

std::optional<std::string> safe_file_name(std::string_view segment) {
  if (segment.empty()) return std::nullopt;
  if (segment == ".") return "_";
  if (segment == "..") return "__";

  std::string name;
  name.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size();) {
    const Char c = next_char(segment, i);
    i += c.bytes.size();
    if (!c.valid) {
      name.append(kReplacement);  // keys are UTF-8; a stray byte still yields valid text
    } else if (is_replaced(c.cp)) {
      name.push_back('_');
    } else {
      name.append(c.bytes);
    }
  }

  if (name.back() == ' ' || name.back() == '.') name.back() = '_';

  if (is_reserved(name)) name.insert(name.begin(), '_');

  if (name.size() > kMaxFileNameBytes) {
    std::string_view extension;
    if (const auto dot = name.rfind('.'); dot != std::string::npos && name.size() - dot <= kMaxKeptExtensionBytes)
      extension = std::string_view(name).substr(dot);
    std::string shortened(utf8_prefix(name, kMaxFileNameBytes - extension.size()));
    shortened.append(extension);
    name = std::move(shortened);
    // The cut may end the name in a space or dot (without a kept
    // extension), which some file systems drop or refuse.
    if (name.back() == ' ' || name.back() == '.') name.back() = '_';
  }
  return name;
}

Result<fs::path> key_to_local_path(const fs::path& destination, std::string_view relative_key) {
  fs::path relative;
  bool any = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative_key.find('/', start);
    const std::string_view segment =
        relative_key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (auto name = safe_file_name(segment)) {
      relative /= fs::path(*name);
      any = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!any) {
    return fail(AppError::make(ErrorCode::InvalidInput,
                               fmt::format("The key \"{}\" has no usable file name.", relative_key)));
  }

  // Guards that hold by construction; they keep the containment promise
  // independent of the sanitizer above.
  for (const auto& component : relative) {
    const auto& text = component.native();
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
        text.find('\0') != std::string::npos || component.has_root_directory()) {
      return fail(unsafe_path_error());
    }
  }
  fs::path joined = destination / relative;
  auto joined_it = joined.begin();
  for (const auto& component : destination) {
    if (component.empty()) continue;  // a trailing separator of the destination
    if (joined_it == joined.end() || *joined_it != component) return fail(unsafe_path_error());
    ++joined_it;
  }
  return joined;
}

Result<std::string> relative_path_to_key(const fs::path& relative) {
  std::string key;
  bool first = true;
  for (const auto& component : relative) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;  // "." and the empty name a trailing "/" leaves
    if (text == ".." || component.has_root_directory() || component.has_root_name()) {
      return fail(AppError::make(ErrorCode::InvalidInput, "Unexpected path component while uploading."));
    }
    for (std::size_t i = 0; i < text.size();) {
      const Char c = next_char(text, i);
      if (!c.valid) {
        return fail(AppError::make(
            ErrorCode::InvalidInput,
            fmt::format("\"{}\" is not valid UTF-8 and cannot be used as an S3 key.", replace_invalid_utf8(text))));
      }
      i += c.bytes.size();
    }
    if (!first) key.push_back('/');
    key.append(text);
    first = false;
  }
  return key;
}

fs::path partial_download_path(const fs::path& target, const Uuid& job_id) {
  const std::string id = job_id.to_string();  // hyphenated: the first 8 characters are the first 8 digits
  const std::string digits = id.substr(0, 8);
  const std::size_t overhead = 1 + 1 + digits.size() + kPartialSuffix.size();
  std::string name = replace_invalid_utf8(target.filename().native());
  // A target name close to the limit would give a partial name the file
  // system refuses, and the object could never be downloaded.
  name = std::string(utf8_prefix(name, kMaxFileNameBytes - overhead));
  std::string partial = fmt::format(".{}.{}{}", name, digits, kPartialSuffix);
  fs::path result = target;
  result.replace_filename(partial);
  return result;
}

}  // namespace orvane

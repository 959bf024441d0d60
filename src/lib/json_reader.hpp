// A JSON reader for text from outside the process (command arguments, stored
// documents) that keeps what nlohmann's DOM parser hides or risks:
// - a key given twice in one object is remembered, and its value is replaced
//   by a discarded value, which no reader accepts; the first such key is
//   reported so strict readers can refuse the text;
// - nesting deeper than a limit and text longer than a limit are refused
//   before any DOM is built, so no later recursive walk (dump, compare,
//   destroy) can run out of stack.
//
// Thread-safety: pure function, no state.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

struct JsonLimits {
  std::size_t max_depth = 128;
  std::size_t max_bytes = std::size_t{64} << 20;
};

struct ParsedJson {
  nlohmann::json root;
  // "duplicate field `{key}`" for the first key given twice, if any.
  std::optional<std::string> duplicate_error;
};

// Parses one JSON value (whitespace around it allowed). Fails with the
// parser's description (without the library's "[json.exception...]" tag),
// "recursion limit exceeded" or "the text is longer than {} bytes".
std::expected<ParsedJson, std::string> parse_json_checked(std::string_view text, JsonLimits limits = {});

// True for the value of a key that was given twice.
inline bool is_repeated_key_value(const nlohmann::json& value) { return value.is_discarded(); }

}  // namespace orvane

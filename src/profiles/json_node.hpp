// A small JSON tree for the strict record readers: objects keep every member
// in text order (a key given twice stays twice, so the reader can refuse it),
// numbers keep their kind (integer or not), and every value remembers where
// it ended in the text, for the " at line L column C" of reader errors.
//
// Thread-safety: plain values; the functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvane {

struct JsonNode {
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Kind::Int (negative integers)
  std::uint64_t uint_value = 0;  // Kind::UInt (integers from 0)
  double float_value = 0;        // Kind::Float
  std::string text;              // Kind::String
  std::vector<JsonNode> items;   // Kind::Array
  std::vector<std::pair<std::string, JsonNode>> members;  // Kind::Object, in text order
  // Where the value ends (1-based); 0 when it came from a tree without
  // positions (command arguments).
  std::size_t line = 0;
  std::size_t column = 0;
  // The member's key was given more than once (the value is unknown); readers
  // refuse it as a duplicate field when they know the key.
  bool repeated_key = false;

  bool is_null() const { return kind == Kind::Null; }
};

// A reader failure: the message and the place it refers to (0 = none).
struct JsonReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  // "message at line L column C", or the message alone without a place.
  std::string text() const;
};

// Parses one JSON text (RFC 8259): white space may surround the value,
// nothing else may follow it; strings must be valid UTF-8.
std::expected<JsonNode, JsonReadError> parse_json_node(std::string_view text);

// The same tree from an nlohmann value (no positions; an object's members in
// the order nlohmann iterates them). A member whose value is discarded (the
// command-argument reader's mark of a key given twice) gets `repeated_key`.
JsonNode json_node_from(const nlohmann::json& value);

// The reader's description of a value of the wrong kind: "null", "boolean
// `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "map",
// "sequence".
std::string describe_json_node(const JsonNode& node);

// Appends `text` as a JSON string: quotation mark and backslash escaped,
// \b \f \n \r \t, other characters below U+0020 as \u00xx (lower-case hex),
// everything else as UTF-8 unchanged ("/" not escaped). Bytes that are not
// valid UTF-8 are written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace orvane

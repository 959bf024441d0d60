/*
 * A recursive-descent parser turns JSON text into a JsonNode tree, and two helpers convert
 * nlohmann values to the same tree and write strings back as JSON. Parsing is a single forward
 * pass: value() looks at one byte, picks the method for it, and the container methods call value()
 * again for their contents. The methods share the read position, the line and column counters and
 * one error slot. A method that returns false has filled that slot, and its caller passes the
 * false straight up until run() hands the error out.
 */
#include "profiles/json_node.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "lib/utf8.hpp"

namespace orvane {
namespace {

// Nesting deeper than this is refused instead of exhausting the stack.
constexpr int kMaxDepth = 128;

// Holds the state of one parse and is meant for a single run(), since the position and counters
// are never reset. Bytes must be consumed through advance(), or the positions in nodes and errors
// drift from the text.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<JsonNode, JsonReadError> run() {
    skip_ws();
    JsonNode root;
    if (!value(root, 0)) return std::unexpected(error_);
    skip_ws();
    if (pos_ < text_.size()) {
      advance();
      return std::unexpected(fail("trailing characters"));
    }
    return root;
  }

 private:
  // Stamps the error with the place of the last byte consumed. This is why many callers advance()
  // over an offending byte before failing; at the end of the text the place stays on the final
  // byte.
  JsonReadError fail(std::string message) {
    error_ = JsonReadError{std::move(message), line_, column_};
    return error_;
  }
  // Lets a parsing method record an error and return false in one statement.
  bool failed(std::string message) {
    fail(std::move(message));
    return false;
  }
  bool at_end() const { return pos_ >= text_.size(); }
  // Does no bounds check, so callers test at_end() first.
  char peek() const { return text_[pos_]; }
  // Consumes one byte, keeping line and column of the last byte consumed.
  char advance() {
    // Needs a byte left to read. Columns count bytes, not characters, so a two-byte UTF-8
    // character moves the column by two. A newline counts as column 0 of the line it opens, which
    // makes the byte after it column 1.
    char c = text_[pos_++];
    if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
    return c;
  }
  // Skips just the four white-space bytes JSON allows; other blanks, such as a form feed, are left
  // for the caller to reject.
  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      advance();
    }
  }
  // Call it after the value's last byte has been consumed, because it copies the current counters.
  // For "[1, 2]" the array node gets column 6 and the item 2 gets column 5.
  void mark(JsonNode& node) {
    node.line = line_;
    node.column = column_;
  }

  // Dispatches on the first byte without consuming it, so each called method sees its own opening
  // byte. The root has depth 0 and each container adds one; a value at depth 128 is still read and
  // one at 129 is refused, scalars included.
  bool value(JsonNode& out, int depth) {
    if (at_end()) return failed("EOF while parsing a value");
    if (depth > kMaxDepth) return failed("recursion limit exceeded");
    char c = peek();
    switch (c) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out.kind = JsonNode::Kind::String;
        if (!string(out.text)) return false;
        mark(out);
        return true;
      case 't':
        return literal("true", out, JsonNode::Kind::Bool, true);
      case 'f':
        return literal("false", out, JsonNode::Kind::Bool, false);
      case 'n':
        return literal("null", out, JsonNode::Kind::Null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        // Consumes the unexpected byte so that the error names its column.
        advance();
        return failed("expected value");
    }
  }

  // Compares byte by byte, so a failure points at the first wrong byte: "trux" fails at column 4,
  // while "tru" reports the end of the text. What follows the word is left to the caller, which
  // then rejects the x of "truex".
  bool literal(std::string_view word, JsonNode& out, JsonNode::Kind kind, bool b) {
    for (char w : word) {
      if (at_end()) return failed("EOF while parsing a value");
      if (advance() != w) return failed("expected ident");
    }
    out.kind = kind;
    out.boolean = b;
    mark(out);
    return true;
  }

  // Checks the JSON number grammar first and converts afterwards, because strtod alone would also
  // take forms JSON forbids, such as hexadecimal or "inf". The digits are only scanned here; the
  // kind depends on whether a fraction or exponent was seen and whether the integer fits 64 bits.
  bool number(JsonNode& out) {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (at_end()) return failed("EOF while parsing a value");
    if (peek() == '0') {
      advance();
      // JSON allows no leading zeros: "01" fails at its second digit, while "0", "0.5" and "0e1"
      // pass.
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        advance();
        return failed("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return failed("invalid number");
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      // At least one digit must follow the point, so "1." and "1.e5" are refused.
      if (at_end() || peek() < '0' || peek() > '9') return failed("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || peek() < '0' || peek() > '9') return failed("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string_view digits = text_.substr(start, pos_ - start);
    mark(out);
    if (!is_float) {
      if (negative) {
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec == std::errc() && p == digits.data() + digits.size()) {
          // Int is kept for values below zero. The text "-0" therefore becomes UInt 0, and readers
          // of unsigned fields accept it.
          out.kind = v < 0 ? JsonNode::Kind::Int : JsonNode::Kind::UInt;
          out.int_value = v;
          out.uint_value = v < 0 ? 0 : static_cast<std::uint64_t>(v);
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        // When the conversion overflows, control drops to the float branch below:
        // 18446744073709551615 stays UInt, and one more becomes a Float.
        if (ec == std::errc() && p == digits.data() + digits.size()) {
          out.kind = JsonNode::Kind::UInt;
          out.uint_value = v;
          return true;
        }
      }
    }
    // A fraction, an exponent or an integer beyond 64 bits: a float.
    out.kind = JsonNode::Kind::Float;
    // The copy gives strtod the terminating null that a view into the text lacks.
    out.float_value = std::strtod(std::string(digits).c_str(), nullptr);
    // A value too large for a double, such as 1e999, comes back as infinity and is refused.
    if (!std::isfinite(out.float_value)) return failed("number out of range");
    return true;
  }

  // Reads exactly four hexadecimal digits of either case, most significant first: "00e9" gives
  // 0xE9. The caller has already consumed the backslash and the u.
  bool hex4(std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return failed("EOF while parsing a string");
      char c = advance();
      int v;
      if (c >= '0' && c <= '9') v = c - '0';
      else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      else return failed("invalid escape");
      out = out * 16 + static_cast<std::uint32_t>(v);
    }
    return true;
  }

  // Encodes one code point in one to four bytes; 0xE9 becomes C3 A9. It does not check for
  // surrogates, so string() must reject or combine them before calling.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Used for both values and member keys, and starts on the opening quotation mark. The result is
  // the decoded text, so an escaped character and its literal form compare equal afterwards.
  bool string(std::string& out) {
    advance();  // the opening quotation mark
    out.clear();
    while (true) {
      if (at_end()) return failed("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return true;
      }
      // JSON requires control characters to be escaped, so a raw newline or tab inside a string is
      // an error.
      if (c < 0x20) {
        advance();
        return failed("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c == '\\') {
        advance();
        if (at_end()) return failed("EOF while parsing a string");
        char e = advance();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp;
            if (!hex4(cp)) return false;
            // A low surrogate has no meaning without a high one before it.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return failed("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (text_.substr(pos_, 2) != "\\u") return failed("unexpected end of hex escape");
              advance();
              advance();
              std::uint32_t low;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return failed("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
          }
          default:
            return failed("invalid escape");
        }
        continue;
      }
      std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(text_.data() + pos_),
                                           text_.size() - pos_);
      // Zero means the bytes at this position do not form valid UTF-8. Otherwise the whole
      // sequence is copied below, byte by byte through advance() to keep the column right.
      if (n == 0) {
        advance();
        return failed("invalid unicode code point");
      }
      for (std::size_t i = 0; i < n; ++i) out.push_back(advance());
    }
  }

  // The empty array is handled before the loop, because inside it a value must follow each comma.
  // That is what rejects "[1,]": value() meets the bracket and fails with "expected value" at
  // column 4.
  bool array(JsonNode& out, int depth) {
    advance();
    out.kind = JsonNode::Kind::Array;
    skip_ws();
    if (!at_end() && peek() == ']') {
      advance();
      mark(out);
      return true;
    }
    while (true) {
      skip_ws();
      JsonNode item;
      if (!value(item, depth + 1)) return false;
      out.items.push_back(std::move(item));
      skip_ws();
      if (at_end()) return failed("EOF while parsing a list");
      char c = advance();
      if (c == ']') break;
      if (c != ',') return failed("expected `,` or `]`");
    }
    mark(out);
    return true;
  }

  // Works like array(), but reads a key and a colon before each value. After a comma another key
  // is required, so a trailing comma fails with "key must be a string". Members are appended
  // without looking for an equal key, leaving duplicates for the record reader to judge.
  bool object(JsonNode& out, int depth) {
    advance();
    out.kind = JsonNode::Kind::Object;
    skip_ws();
    if (!at_end() && peek() == '}') {
      advance();
      mark(out);
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return failed("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return failed("key must be a string");
      }
      std::string key;
      if (!string(key)) return false;
      skip_ws();
      if (at_end()) return failed("EOF while parsing an object");
      if (advance() != ':') return failed("expected `:`");
      skip_ws();
      JsonNode member;
      if (!value(member, depth + 1)) return false;
      out.members.emplace_back(std::move(key), std::move(member));
      skip_ws();
      if (at_end()) return failed("EOF while parsing an object");
      char c = advance();
      if (c == '}') break;
      if (c != ',') return failed("expected `,` or `}`");
    }
    mark(out);
    return true;
  }

  // A view into the caller's text, which must stay alive while the parser runs; the nodes hold
  // their own copies.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
  JsonReadError error_;
};

}  // namespace

std::string JsonReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<JsonNode, JsonReadError> parse_json_node(std::string_view text) {
  return Parser(text).run();
}

// Converts recursively and fills in the same kinds the parser would choose, so one set of readers
// serves both sources. Line and column keep their zeros.
JsonNode json_node_from(const nlohmann::json& value) {
  JsonNode node;
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      node.kind = JsonNode::Kind::Null;
      break;
    case T::boolean:
      node.kind = JsonNode::Kind::Bool;
      node.boolean = value.get<bool>();
      break;
    case T::number_integer: {
      auto v = value.get<std::int64_t>();
      // nlohmann may store a non-negative number as signed. It is moved to UInt here to keep the
      // rule that Int means below zero.
      node.kind = v < 0 ? JsonNode::Kind::Int : JsonNode::Kind::UInt;
      node.int_value = v;
      node.uint_value = v < 0 ? 0 : static_cast<std::uint64_t>(v);
      break;
    }
    case T::number_unsigned:
      node.kind = JsonNode::Kind::UInt;
      node.uint_value = value.get<std::uint64_t>();
      break;
    case T::number_float:
      node.kind = JsonNode::Kind::Float;
      node.float_value = value.get<double>();
      break;
    case T::string:
      node.kind = JsonNode::Kind::String;
      node.text = value.get<std::string>();
      break;
    case T::array:
    case T::binary:
      node.kind = JsonNode::Kind::Array;
      // Binary data has no JSON form and ends up as an array without items.
      if (value.is_array()) {
        for (const auto& item : value) node.items.push_back(json_node_from(item));
      }
      break;
    case T::object:
      node.kind = JsonNode::Kind::Object;
      for (auto it = value.begin(); it != value.end(); ++it) {
        node.members.emplace_back(it.key(), json_node_from(it.value()));
        // The argument reader marks a key given twice with a discarded value.
        if (it.value().is_discarded()) node.members.back().second.repeated_key = true;
      }
      break;
  }
  return node;
}

// The text goes into "invalid type" messages. Strings are quoted in full with JSON escapes, so
// control characters cannot break up the message.
std::string describe_json_node(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Bool:
      return fmt::format("boolean `{}`", node.boolean);
    case JsonNode::Kind::Int:
      return fmt::format("integer `{}`", node.int_value);
    case JsonNode::Kind::UInt:
      return fmt::format("integer `{}`", node.uint_value);
    case JsonNode::Kind::Float:
      return fmt::format("floating point `{}`", node.float_value);
    case JsonNode::Kind::String: {
      std::string quoted;
      append_json_string(quoted, node.text);
      return "string " + quoted;
    }
    case JsonNode::Kind::Array:
      return "sequence";
    case JsonNode::Kind::Object:
      return "map";
  }
  return "value";
}

// Adds to what is already in the buffer, which lets the record writers build a whole document in
// one string.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(text.data() + i),
                                           text.size() - i);
      if (n == 0) {
        // These bytes are U+FFFD in UTF-8. Only one input byte is skipped, so each bad byte gets
        // its own replacement and the scan picks up again at the next valid sequence.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace orvane

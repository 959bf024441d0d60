/*
 * Turns access keys into the JSON text kept in the credential store and reads that text back,
 * together with the endpoint binding and the chunk header. All reading runs through read_object,
 * which moves one JsonScanner over the text and hands each member name to a callback; the callback
 * must consume exactly that member's value before it returns. A false from any step abandons the
 * whole text, so the scanner never backs up to recover and callers learn only that the text was
 * unreadable. Writing appends to SecretStrings, and the bound form is built by reopening the plain
 * one.
 */
#include "credentials/secret_material.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "lib/ascii.hpp"
#include "lib/utf8.hpp"

namespace orvane {

namespace {

// A strict reader of one JSON text, just large enough for the flat objects
// kept in the credential store. Strings are decoded straight into
// SecretStrings; nothing else of the input is copied.
class JsonScanner {
 public:
  // Keeps only a view, so the text must outlive the scanner.
  explicit JsonScanner(std::string_view in) : in_(in) {}

  void skip_ws() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ == in_.size(); }
  // Whitespace stays skipped even when `c` is not there, so a caller can go on to try another
  // token at the same place.
  bool consume(char c) {
    skip_ws();
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skip_ws();
    return pos_ < in_.size() && in_[pos_] == c;
  }
  // What follows the word is not looked at: in "nullx" the word matches, and the stray "x" is
  // refused when the caller next wants a comma or a closing bracket.
  bool consume_literal(std::string_view word) {
    skip_ws();
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A JSON string into `out` (escapes decoded, UTF-8 checked).
  bool string(SecretString& out) {
    // Appends to `out` without clearing it, and a refused text leaves the part decoded so far.
    // Callers therefore pass an empty string and drop it on failure.
    if (!consume('"')) return false;
    while (pos_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        // escape() moves past the whole sequence, backslash included, so nothing is left to
        // advance here.
        if (!escape(out)) return false;
        continue;
      }
      // Copies one whole UTF-8 sequence at a time; a length of 0 means refusal, and would
      // otherwise keep the loop on the same byte forever.
      std::size_t n = utf8_length(pos_);
      if (n == 0) return false;
      out.append(in_.substr(pos_, n));
      pos_ += n;
    }
    return false;
  }

  // A non-negative integer without fraction or exponent; false for anything
  // else (a fraction, an exponent, a sign, a value beyond 64 bits).
  bool unsigned_integer(std::uint64_t& out) {
    skip_ws();
    std::size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') return false;
    std::uint64_t value = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      std::uint64_t digit = static_cast<std::uint64_t>(in_[pos_] - '0');
      // Tests before multiplying, since the product could wrap. With value 1844674407370955161 the
      // digit 5 still fits (exactly UINT64_MAX), while for 6 the bound drops to
      // 1844674407370955160 and the number is refused.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++pos_;
    }
    std::size_t digits = pos_ - start;
    // "0" passes, but "007" does not: JSON allows no leading zeros.
    if (digits == 0 || (digits > 1 && in_[start] == '0')) return false;
    if (pos_ < in_.size() && (in_[pos_] == '.' || in_[pos_] == 'e' || in_[pos_] == 'E'))
      return false;
    out = value;
    return true;
  }

  // Any JSON value, checked and dropped (into wiped scratch for strings).
  bool skip_value(int depth = 0) {
    // Bounds the recursion, so deeply nested text cannot exhaust the stack: 65 nested arrays pass,
    // the 66th is refused.
    if (depth > 64) return false;
    skip_ws();
    if (pos_ >= in_.size()) return false;
    char c = in_[pos_];
    if (c == '"') {
      SecretString scratch;
      return string(scratch);
    }
    if (c == '{') {
      ++pos_;
      if (consume('}')) return true;
      // Names repeated inside a skipped object are not noticed; read_object checks only the top
      // level. A comma must be followed by another member, so a trailing one is refused.
      do {
        SecretString key;
        if (!string(key) || !consume(':') || !skip_value(depth + 1)) return false;
      } while (consume(','));
      return consume('}');
    }
    if (c == '[') {
      ++pos_;
      if (consume(']')) return true;
      do {
        if (!skip_value(depth + 1)) return false;
      } while (consume(','));
      return consume(']');
    }
    if (consume_literal("true") || consume_literal("false") || consume_literal("null")) return true;
    return number();
  }

 private:
  // Checks the spelling only and converts nothing, so a number of any size, such as 1e999, can be
  // skipped without overflow.
  bool number() {
    std::size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    std::size_t int_start = pos_;
    while (pos_ < in_.size() && isdigit(in_[pos_])) ++pos_;
    std::size_t int_digits = pos_ - int_start;
    if (int_digits == 0 || (int_digits > 1 && in_[int_start] == '0')) return false;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      std::size_t f = pos_;
      while (pos_ < in_.size() && isdigit(in_[pos_])) ++pos_;
      if (pos_ == f) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      std::size_t e = pos_;
      while (pos_ < in_.size() && isdigit(in_[pos_])) ++pos_;
      if (pos_ == e) return false;
    }
    return pos_ > start;
  }
  static bool isdigit(char c) { return c >= '0' && c <= '9'; }

  std::size_t utf8_length(std::size_t at) const {
    return utf8_sequence_length(reinterpret_cast<const unsigned char*>(in_.data()) + at, in_.size() - at);
  }

  // One length check covers all four reads. A bad digit leaves the position past it, which does no
  // harm because the text is then given up.
  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > in_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = in_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9')
        out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  bool escape(SecretString& out) {
    ++pos_;  // the backslash
    if (pos_ >= in_.size()) return false;
    char c = in_[pos_++];
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, which the next branch consumes
    // itself.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (pos_ + 2 > in_.size() || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') return false;
      pos_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (cp >> 6));
      buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (cp >> 18));
      buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    out.append(std::string_view(buf, n));
    // The buffer held a character of what may be a key, and a SecretString wipes only its own
    // memory.
    wipe_bytes(buf, sizeof buf);
    return true;
  }

  std::string_view in_;
  // Never passes in_.size(); substr(pos_, ...) would throw beyond it.
  std::size_t pos_ = 0;
};

// Walks the members of one top-level object, refusing a member name given
// twice. `member(name, scanner)` reads the value and returns false to refuse
// the text.
template <class F>
bool read_object(std::string_view bytes, F&& member) {
  JsonScanner in(bytes);
  if (!in.consume('{')) return false;
  std::set<std::string> seen;
  // An empty object is accepted without a call to `member`, so callers must check for required
  // members themselves.
  if (!in.consume('}')) {
    do {
      SecretString name;
      if (!in.string(name) || !in.consume(':')) return false;
      // Member names are not secret; only values are.
      if (!seen.emplace(name.view()).second) return false;
      if (!member(name.view(), in)) return false;
    } while (in.consume(','));
    if (!in.consume('}')) return false;
  }
  in.skip_ws();
  return in.at_end();
}

// Bytes from 0x80 up pass unchanged, so `text` must already be valid UTF-8 for JsonScanner::string
// to accept it again.
void append_json_string(SecretString& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly take the control
    // character branch below.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(std::string_view(esc, 6));
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

// The text must keep ending in the closing brace: stored_secret_to_json cuts off the last byte to
// add its member. A session token that is present but empty is written as "" and reads back as
// present.
SecretString secret_material_to_json(const SecretMaterial& secret) {
  SecretString out;
  out.append("{\"accessKeyId\":");
  append_json_string(out, secret.access_key_id.view());
  out.append(",\"secretAccessKey\":");
  append_json_string(out, secret.secret_access_key.view());
  if (secret.session_token) {
    out.append(",\"sessionToken\":");
    append_json_string(out, secret.session_token->view());
  }
  out.push_back('}');
  return out;
}

namespace {

// Reads the keys and, when `endpoint` is given, the binding member.
std::optional<SecretMaterial> read_secret_material(std::string_view bytes, std::string* endpoint) {
  SecretMaterial secret;
  // These flags tell a missing member from one holding an empty string, which is accepted.
  bool has_key = false;
  bool has_secret = false;
  bool ok = read_object(bytes, [&](std::string_view name, JsonScanner& in) {
    if (name == "accessKeyId") {
      has_key = true;
      return in.string(secret.access_key_id);
    }
    if (name == "secretAccessKey") {
      has_secret = true;
      return in.string(secret.secret_access_key);
    }
    if (name == "sessionToken") {
      // When the word is not null the position stays at the value, so the string read below starts
      // in the right place.
      if (in.consume_literal("null")) {
        secret.session_token.reset();
        return true;
      }
      secret.session_token.emplace();
      return in.string(*secret.session_token);
    }
    // Without `endpoint` this member falls through to skip_value, where a value of any JSON type
    // passes; with it, anything but a string makes the text unreadable.
    if (endpoint != nullptr && name == "orvaneEndpoint") {
      SecretString text;  // not secret, but read like the rest
      if (!in.string(text)) return false;
      endpoint->assign(text.view());
      return true;
    }
    return in.skip_value();
  });
  if (!ok || !has_key || !has_secret) return std::nullopt;
  return secret;
}

}  // namespace

std::optional<SecretMaterial> secret_material_from_json(std::string_view bytes) {
  return read_secret_material(bytes, nullptr);
}

std::string endpoint_binding(const std::optional<std::string>& endpoint) {
  if (!endpoint) return "aws";
  std::string_view e = *endpoint;
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  // Only the scheme and the host are read without case: a path (a tenant,
  // a path-style bucket) in another case may be another place.
  const std::size_t scheme = e.find("://");
  // The explicit 0 matters because npos + 3 would wrap round to 2. "Box:90/Dir/" has no scheme: it
  // loses its last slash, the path starts at 6, and the result is "box:90/Dir".
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  // Searching from the host keeps the slashes of "://" from counting as the path. With no path the
  // search gives npos, which min cuts to the length so that the loop stays in range.
  const std::size_t path = std::min(e.find_first_of("/?#", host), e.size());
  std::string out(e);
  for (std::size_t i = 0; i < path; ++i) out[i] = ascii_lower(out[i]);
  return out;
}

SecretString stored_secret_to_json(const StoredSecret& secret) {
  SecretString out = secret_material_to_json(secret.keys);
  SecretString closed;
  // The object always has its two key members by now, so the comma added next is always right.
  closed.append(out.view().substr(0, out.size() - 1));  // without the closing brace
  closed.append(",\"orvaneEndpoint\":");
  append_json_string(closed, secret.endpoint);
  closed.push_back('}');
  return closed;
}

std::optional<StoredSecret> stored_secret_from_json(std::string_view bytes) {
  StoredSecret out;
  // Without a binding member out.endpoint simply stays empty.
  auto keys = read_secret_material(bytes, &out.endpoint);
  if (!keys) return std::nullopt;
  out.keys = std::move(*keys);
  return out;
}

std::optional<std::uint64_t> parse_chunk_header(std::string_view bytes) {
  // A key value may contain this word too: such text is parsed in full and still answers none, as
  // no top-level member bears the name.
  if (bytes.find("orvaneChunks") == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> count;
  bool ok = read_object(bytes, [&](std::string_view name, JsonScanner& in) {
    if (name == "orvaneChunks") {
      std::uint64_t n = 0;
      // A count such as "3" in quotes or 3.0 refuses the whole text, so it is not taken for a
      // header. Zero and very large counts are returned as they stand; limiting them is up to the
      // caller.
      if (!in.unsigned_integer(n)) return false;
      count = n;
      return true;
    }
    return in.skip_value();
  });
  if (!ok) return std::nullopt;
  return count;
}

}  // namespace orvane

/*
 * Builds a JSON tree from parser events instead of the library's own DOM parse, so that depth and
 * repeated keys can be checked while reading. The text's length is tested first, then the parser
 * drives the builder, which places each value at the root, in an open array or under the latest
 * key. A callback that returns false stops the parse and leaves its reason in `error_text`. A
 * repeated key does not stop it: the tree is returned together with the duplicate's description.
 */
#include "lib/json_reader.hpp"

#include <list>
#include <vector>

#include <fmt/format.h>

namespace orvane {

namespace {

using nlohmann::json;

class CheckedBuilder : public nlohmann::json_sax<json> {
 public:
  explicit CheckedBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  json root;
  std::optional<std::string> duplicate_error;
  std::optional<std::string> error_text;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool val) override { return put(json(val)); }
  bool number_integer(number_integer_t val) override { return put(json(val)); }
  bool number_unsigned(number_unsigned_t val) override { return put(json(val)); }
  bool number_float(number_float_t val, const string_t&) override { return put(json(val)); }
  bool string(string_t& val) override { return put(json(std::move(val))); }
  bool binary(binary_t& val) override { return put(json::binary(std::move(val))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  // For {"a":1,"a":2} the first key stores 1; the second replaces it with a discarded value and
  // sends 2 to the scratch list. A third "a" still counts as present, and the first duplicate's
  // message is kept.
  bool key(string_t& val) override {
    json& object = *stack_.back();
    if (object.contains(val)) {
      if (!duplicate_error) duplicate_error = fmt::format("duplicate field `{}`", val);
      object[val] = json(json::value_t::discarded);
      // The repeated value is still parsed, into a slot that nobody reads.
      scratch_.emplace_back();
      next_slot_ = &scratch_.back();
    } else {
      next_slot_ = &object[val];
    }
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    error_text = std::move(what);
    return false;
  }

 private:
  bool open(json value) {
    // Checked before the container is stored: with a limit of 2, `[[1]]` passes and the third
    // bracket of `[[[1]]]` is refused.
    if (stack_.size() >= max_depth_) {
      error_text = "recursion limit exceeded";
      return false;
    }
    stack_.push_back(slot_for(std::move(value)));
    return true;
  }
  // Where the next value goes: the root, the slot chosen by key(), or the
  // end of the open array.
  json* slot_for(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *next_slot_ = std::move(value);
    return next_slot_;
  }
  bool put(json value) {
    slot_for(std::move(value));
    return true;
  }

  std::size_t max_depth_;
  // Open containers, innermost last. The pointers stay valid because an array grows only after its
  // previous child has been closed and popped, and adding a key to an object does not move its
  // other values.
  std::vector<json*> stack_;
  json* next_slot_ = nullptr;
  std::list<json> scratch_;  // stable addresses for repeated keys' values
};

}  // namespace

std::expected<ParsedJson, std::string> parse_json_checked(std::string_view text, JsonLimits limits) {
  // A text of exactly `max_bytes` is still accepted.
  if (text.size() > limits.max_bytes) {
    return std::unexpected(fmt::format("the text is longer than {} bytes", limits.max_bytes));
  }
  CheckedBuilder builder(limits.max_depth);
  bool ok = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true);
  if (!ok) return std::unexpected(builder.error_text.value_or("invalid JSON"));
  return ParsedJson{std::move(builder.root), std::move(builder.duplicate_error)};
}

}  // namespace orvane

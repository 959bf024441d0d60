/*
 * Fetches command arguments from a call's JSON payload and words the failures when one is absent,
 * malformed or of the wrong type. A lookup separates an unusable payload from a key that is merely
 * absent, and leaves the second for the caller to judge. Failures carry the key and an inner text,
 * and the command name is wrapped around them at the end. The one piece of shared state is an
 * optional process-wide observer that sees each lookup.
 */
#include "lib/command_args.hpp"

#include <atomic>
#include <cctype>

#include "lib/json_reader.hpp"

namespace orvane {

// Explains why a text is no UUID; it does not decide whether it is one, and returns a failure text
// even for a well-formed input. Checks run from the outside in: wrapper, length, then characters,
// and the first problem found is reported.
std::string uuid_parse_failure(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with("urn:uuid:")) body.remove_prefix(9);
  // 38 is the hyphenated length of 36 plus two braces. Lengths and positions reported below refer
  // to the text left after stripping, so "urn:uuid:abc" is reported as length 3.
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  if (body.size() != 36 && body.size() != 32) {
    return fmt::format(
        "UUID parsing failed: invalid length: expected length 32 for simple format or 36 for hyphenated, found {}",
        body.size());
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // Hyphens belong only in the 36-character form, after 8, 12, 16 and 20 digits. In a
    // 32-character text a hyphen therefore counts as an invalid character. Positions are reported
    // from 1: a missing first hyphen, at index 8, is "at 9".
    bool dash_position = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash_position && c != '-') return fmt::format("UUID parsing failed: invalid group separator at {}", i + 1);
    // The cast matters because isxdigit is undefined for negative values, which bytes above 0x7F
    // can be where char is signed.
    if (!dash_position && !std::isxdigit(static_cast<unsigned char>(c))) {
      return fmt::format("UUID parsing failed: invalid character: expected [0-9a-fA-F-], found `{}` at {}", c, i + 1);
    }
  }
  return "UUID parsing failed: invalid format";
}

std::string_view json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer";
    case nlohmann::json::value_t::number_float:
      return "floating point";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "bytes";
    case nlohmann::json::value_t::discarded:
      return "a key given twice";
  }
  return "value";
}

// Like json_type_name, but scalars other than strings also show their value: -1 where "a string"
// is expected gives "invalid type: integer `-1`, expected a string".
std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      found = "null";
      break;
    case nlohmann::json::value_t::boolean:
      found = fmt::format("boolean `{}`", value.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      found = fmt::format("integer `{}`", value.get<std::int64_t>());
      break;
    // Kept apart from the signed case so that values above the int64 range, such as
    // 18446744073709551615, print unchanged.
    case nlohmann::json::value_t::number_unsigned:
      found = fmt::format("integer `{}`", value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      found = fmt::format("floating point `{}`", value.get<double>());
      break;
    case nlohmann::json::value_t::string:
      // Never the text itself: it may be long, hold a secret or forge a log line.
      found = "string";
      break;
    case nlohmann::json::value_t::array:
      found = "sequence";
      break;
    case nlohmann::json::value_t::object:
      found = "map";
      break;
    case nlohmann::json::value_t::binary:
      found = "bytes";
      break;
    case nlohmann::json::value_t::discarded:
      found = "a key given twice";
      break;
    default:
      found = "value";
      break;
  }
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string arg_failure_text(std::string_view command, const ArgFailure& failure) {
  return fmt::format("invalid args `{}` for command `{}`: {}", failure.key, command, failure.inner);
}

namespace {
// Null means no observer. It is atomic so that it can be set while other threads look up
// arguments.
std::atomic<ArgLookupObserver> lookup_observer{nullptr};
}  // namespace

void set_arg_lookup_observer(ArgLookupObserver observer) { lookup_observer.store(observer); }

namespace detail {

// Three outcomes: a failure, a null pointer when the key is absent, or a pointer to the value. An
// explicit JSON null is present, so it gives a non-null pointer. The pointer refers into the
// call's payload and is valid only while that lives unchanged.
std::expected<const nlohmann::json*, ArgFailure> lookup(const CommandContext& ctx, std::string_view key) {
  // Runs before the checks, so failed lookups are observed too. One load serves both test and
  // call, so clearing the observer meanwhile cannot cause a null call. The relaxed load orders
  // nothing else: data the observer relies on must be published by other means.
  if (auto observer = lookup_observer.load(std::memory_order_relaxed)) observer(ctx.call.command, key);
  if (ctx.call.bytes_payload) {
    return std::unexpected(ArgFailure{
        std::string(key), fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      ctx.call.command, key)});
  }
  if (!ctx.call.payload.is_object()) {
    return std::unexpected(
        ArgFailure{std::string(key), fmt::format("command {} missing required key {}", ctx.call.command, key)});
  }
  auto it = ctx.call.payload.find(key);
  if (it == ctx.call.payload.end()) return nullptr;
  // Must come before the value is handed out, or a key given twice would reach the caller as an
  // ordinary argument.
  if (is_repeated_key_value(*it)) {
    return std::unexpected(ArgFailure{std::string(key), fmt::format("duplicate field `{}`", key)});
  }
  return &*it;
}

std::expected<ChannelArg, ArgFailure> channel(const CommandContext& ctx, std::string_view key,
                                              const nlohmann::json& value) {
  if (value.is_object()) {
    auto it = value.find("__orvaneChannel");
    // The range test precedes the narrowing cast, which would otherwise wrap 4294967296 to 0 and
    // pick another channel. Negative ids fail the unsigned test.
    if (it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu) {
      // A null channel falls through to the failure below, so an unknown id reads the same as a
      // missing or malformed one.
      if (auto ch = ctx.app.channel(static_cast<std::uint32_t>(it->get<std::uint64_t>()))) return ChannelArg{ch};
    }
  }
  // The value is named by its type only: it is the page's, of any size or depth.
  return std::unexpected(ArgFailure{
      std::string(key), fmt::format("invalid channel value: expected a channel reference, found {}",
                                    value.is_object() ? "a map without a known channel id" : json_type_name(value))});
}

}  // namespace detail

}  // namespace orvane

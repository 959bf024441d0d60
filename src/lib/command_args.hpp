// Decoding of a command's JSON arguments, with the dispatcher's texts.
//
// Each argument is read from the payload object under its key, in the order
// the command declares them; the first failure ends the call with the plain
// text "invalid args `{key}` for command `{name}`: {inner}".
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/app_error.hpp"
#include "lib/app_handle.hpp"
#include "lib/invoke.hpp"
#include "lib/uuid.hpp"

namespace orvane {

// A failed argument: the key and the inner text.
struct ArgFailure {
  std::string key;
  std::string inner;
};

// What a command's task ends with: a JSON result, raw bytes, or a failure.
using Reply = std::variant<nlohmann::ordered_json, std::vector<std::uint8_t>>;
using Failure = std::variant<AppError, ArgFailure>;
using Outcome = std::expected<Reply, Failure>;

// What an argument decoder sees of a call.
struct CommandContext {
  AppHandle& app;
  const InvokeCall& call;
};

// The reader's description of text that is not a UUID.
std::string uuid_parse_failure(std::string_view text);

// A channel handle that the page created, {"__orvaneChannel": id}.
struct ChannelArg {
  std::shared_ptr<Channel> channel;
};

// The name of a value's JSON type ("string", "map", ...), never its content.
std::string_view json_type_name(const nlohmann::json& value);
// The JSON reader's description of a value of the wrong type. Strings,
// sequences and maps are named by their type only; their content is never
// written into a rejection text.
std::string json_type_mismatch(const nlohmann::json& value, std::string_view expected);

// Decoders. A type of the program's own is decoded through its static
// `from_arg(const nlohmann::json&) -> std::expected<T, std::string>`.
template <class T>
struct ArgDecoder {
  static std::expected<T, std::string> decode(const nlohmann::json& v) { return T::from_arg(v); }
};

template <>
struct ArgDecoder<bool> {
  static std::expected<bool, std::string> decode(const nlohmann::json& v) {
    if (!v.is_boolean()) return std::unexpected(json_type_mismatch(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct ArgDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(json_type_mismatch(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ArgDecoder<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> decode(const nlohmann::json& v) { return v; }
};

template <>
struct ArgDecoder<Uuid> {
  static std::expected<Uuid, std::string> decode(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(json_type_mismatch(v, "a UUID string"));
    const auto& text = v.get_ref<const std::string&>();
    if (auto id = Uuid::parse(text)) return *id;
    return std::unexpected(uuid_parse_failure(text));
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ArgDecoder<T> {
  static std::expected<T, std::string> decode(const nlohmann::json& v) {
    constexpr std::string_view kind = std::is_signed_v<T> ? "i" : "u";
    std::string expected = fmt::format("{}{}", kind, sizeof(T) * 8);
    if (v.is_number_unsigned()) {
      auto n = v.get<std::uint64_t>();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
      }
      return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
      auto n = v.get<std::int64_t>();
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
      }
      return static_cast<T>(n);
    }
    return std::unexpected(json_type_mismatch(v, expected));
  }
};

template <>
struct ArgDecoder<double> {
  static std::expected<double, std::string> decode(const nlohmann::json& v) {
    if (!v.is_number()) return std::unexpected(json_type_mismatch(v, "f64"));
    return v.get<double>();
  }
};

template <class T>
struct ArgDecoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(json_type_mismatch(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto decoded = ArgDecoder<T>::decode(item);
      if (!decoded) return std::unexpected(std::move(decoded).error());
      out.push_back(std::move(*decoded));
    }
    return out;
  }
};

template <class T>
struct ArgDecoder<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto decoded = ArgDecoder<T>::decode(v);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    return std::optional<T>(std::move(*decoded));
  }
};

namespace detail {
// Looks the key up; fails with the bytes-payload or missing-key text. Returns
// nullptr when the key is absent (the caller decides whether that is a failure).
std::expected<const nlohmann::json*, ArgFailure> lookup(const CommandContext& ctx, std::string_view key);
std::expected<ChannelArg, ArgFailure> channel(const CommandContext& ctx, std::string_view key,
                                              const nlohmann::json& value);
}  // namespace detail

// A required argument.
template <class T>
std::expected<T, ArgFailure> arg(const CommandContext& ctx, std::string_view key) {
  auto found = detail::lookup(ctx, key);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found == nullptr) {
    return std::unexpected(
        ArgFailure{std::string(key), fmt::format("command {} missing required key {}", ctx.call.command, key)});
  }
  if constexpr (std::is_same_v<T, ChannelArg>) {
    return detail::channel(ctx, key, **found);
  } else {
    auto decoded = ArgDecoder<T>::decode(**found);
    if (!decoded) return std::unexpected(ArgFailure{std::string(key), std::move(decoded).error()});
    return std::move(*decoded);
  }
}

// An optional argument: missing or null gives no value.
template <class T>
std::expected<std::optional<T>, ArgFailure> optional_arg(const CommandContext& ctx, std::string_view key) {
  auto found = detail::lookup(ctx, key);
  if (!found) return std::unexpected(std::move(found).error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
  auto decoded = ArgDecoder<T>::decode(**found);
  if (!decoded) return std::unexpected(ArgFailure{std::string(key), std::move(decoded).error()});
  return std::optional<T>(std::move(*decoded));
}

// Unwraps an argument inside a command entry, or ends the entry with the
// argument's failure.
#define ARG(T, key) ORVANE_TRY_ARG(::orvane::arg<T>(ctx, key))
#define OPT_ARG(T, key) ORVANE_TRY_ARG(::orvane::optional_arg<T>(ctx, key))
#define ORVANE_TRY_ARG(expr)                                                             \
  ({                                                                                     \
    auto _arg = (expr);                                                                  \
    if (!_arg) return std::unexpected(::orvane::Failure(std::move(_arg).error()));       \
    std::move(*_arg);                                                                    \
  })

// Turns a command's result into the task's outcome.
template <class T>
Outcome reply(std::expected<T, AppError> result) {
  if (!result) return std::unexpected(Failure(std::move(result).error()));
  if constexpr (std::is_same_v<T, void>) {
    return Reply(nlohmann::ordered_json(nullptr));
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return Reply(std::move(*result));
  } else {
    return Reply(nlohmann::ordered_json(std::move(*result)));
  }
}

// Observer of every argument look-up (command name, key), installed before the
// first call; used by the automation build to record which keys each command
// reads. Must be thread-safe: commands decode on pool threads.
using ArgLookupObserver = void (*)(std::string_view command, std::string_view key);
void set_arg_lookup_observer(ArgLookupObserver observer);

// The rejection text of an argument failure.
std::string arg_failure_text(std::string_view command, const ArgFailure& failure);

}  // namespace orvane

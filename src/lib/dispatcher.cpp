#include "lib/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "lib/command_args.hpp"
#include "lib/command_table.hpp"
#include "lib/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace orvane {

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  // Accepts the hyphenated, simple, braced and URN forms; keeps hyphenated
  // lower case.
  std::string_view body = text;
  if (body.size() >= 9 && (body.starts_with("urn:uuid:") || body.starts_with("URN:UUID:"))) body.remove_prefix(9);
  if (body.size() == 38 && body.front() == '{' && body.back() == '}') body = body.substr(1, 36);
  std::string hex;
  hex.reserve(32);
  auto invalid = [&](std::string_view why) {
    return std::unexpected(fmt::format("UUID parsing failed: {}", why));
  };
  if (body.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      char c = body[i];
      bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_position) {
        if (c != '-') return invalid(fmt::format("invalid group separator at {}", i + 1));
        continue;
      }
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        return invalid(fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}", c, i + 1));
      }
      hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  } else if (body.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      char c = body[i];
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        return invalid(fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}", c, i + 1));
      }
      hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  } else {
    return invalid(fmt::format("invalid length: expected length 32 for simple format or 36 for hyphenated, found {}",
                               body.size()));
  }
  return Uuid{fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                          hex.substr(20))};
}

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
    case nlohmann::json::value_t::number_unsigned:
      found = fmt::format("integer `{}`", value.get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      found = fmt::format("floating point `{}`", value.get<double>());
      break;
    case nlohmann::json::value_t::string:
      found = fmt::format("string {}", value.dump());
      break;
    case nlohmann::json::value_t::array:
      found = "sequence";
      break;
    case nlohmann::json::value_t::object:
      found = "map";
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

namespace detail {

std::expected<const nlohmann::json*, ArgFailure> lookup(const CommandContext& ctx, std::string_view key) {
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
  return &*it;
}

std::expected<ChannelArg, ArgFailure> channel(const CommandContext& ctx, std::string_view key,
                                              const nlohmann::json& value) {
  if (value.is_object()) {
    auto it = value.find("__orvaneChannel");
    if (it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu) {
      if (auto ch = ctx.app.channel(static_cast<std::uint32_t>(it->get<std::uint64_t>()))) return ChannelArg{ch};
    }
  }
  return std::unexpected(ArgFailure{std::string(key), fmt::format("invalid channel value {}", value.dump())});
}

}  // namespace detail

namespace {

const CommandEntry* find_command(std::string_view name) {
  const auto& table = command_table();
  for (const auto& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

void answer(InvokeCall& call, Outcome outcome) {
  if (outcome) {
    if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&*outcome)) {
      call.resolver->resolve_bytes(std::move(*bytes));
    } else {
      call.resolver->resolve(std::get<nlohmann::ordered_json>(*outcome));
    }
    return;
  }
  auto& failure = outcome.error();
  if (auto* error = std::get_if<AppError>(&failure)) {
    call.resolver->reject(app_error_to_value(*error));
  } else {
    call.resolver->reject(nlohmann::json(arg_failure_text(call.command, std::get<ArgFailure>(failure))));
  }
}

}  // namespace

bool dispatch_command(AppHandle& app, InvokeCall& call) {
  const CommandEntry* entry = find_command(call.command);
  if (entry == nullptr) return false;
  if (call.command == "restart_app") {
    app.restart();
  }
  auto owned = std::make_shared<InvokeCall>(std::move(call));
  AppHandle* app_ptr = &app;
  rt::spawn([entry, owned, app_ptr] {
    CommandContext ctx{app_state(), *app_ptr, *owned};
    Outcome outcome;
    try {
      outcome = entry->run(ctx);
    } catch (const std::exception& e) {
      outcome = std::unexpected(Failure(AppError::with_message(ErrorCode::Internal, e.what())));
    } catch (...) {
      outcome = std::unexpected(Failure(AppError::with_message(ErrorCode::Internal, "The command failed unexpectedly.")));
    }
    answer(*owned, std::move(outcome));
  });
  return true;
}

}  // namespace orvane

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
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"

namespace orvane {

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

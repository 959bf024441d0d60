#include "lib/dispatcher.hpp"

#include <string.h>

#include <memory>

#include "runtime/runtime.hpp"

namespace orvane {

namespace {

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

constexpr std::string_view kUnexpectedFailure = "The command failed unexpectedly.";

// Overwrites every string of the argument document: some commands take
// passwords (an encrypted backup's), and the decoders have taken their own
// copies by the time the command returns. Depth is capped by the reader.
void wipe_strings(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    explicit_bzero(text.data(), text.capacity());
    text.clear();
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_strings(item);
  }
}

}  // namespace

void run_command_task(AppHandle& app, InvokeCall& call, std::function<Outcome(CommandContext&)> run) {
  auto owned = std::make_shared<InvokeCall>(std::move(call));
  AppHandle* app_ptr = &app;
  rt::spawn([run = std::move(run), owned, app_ptr] {
    CommandContext ctx{*app_ptr, *owned};
    Outcome outcome;
    try {
      outcome = run(ctx);
    } catch (const std::exception& e) {
      outcome = std::unexpected(Failure(AppError::full(ErrorCode::Internal, kUnexpectedFailure, e.what(), false)));
    } catch (...) {
      outcome = std::unexpected(Failure(AppError::with_message(ErrorCode::Internal, std::string(kUnexpectedFailure))));
    }
    wipe_strings(owned->payload);
    answer(*owned, std::move(outcome));
  });
}

}  // namespace orvane

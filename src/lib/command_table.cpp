#include "lib/command_table.hpp"

#include <cstdlib>

#include "state/app_state.hpp"

namespace orvane {

namespace {

// Unwraps an argument or ends the command with its failure.
#define ARG(T, key) TRY_ARG(arg<T>(ctx, key))
#define OPT_ARG(T, key) TRY_ARG(optional_arg<T>(ctx, key))
#define TRY_ARG(expr)                                                          \
  ({                                                                           \
    auto _arg = (expr);                                                        \
    if (!_arg) return std::unexpected(Failure(std::move(_arg).error()));       \
    std::move(*_arg);                                                          \
  })

Outcome restart_app_entry(CommandContext& ctx) {
  // Never reached: the dispatcher restarts before spawning a task.
  ctx.app.restart();
  std::abort();
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = {
      {"restart_app", restart_app_entry},
  };
  return table;
}

}  // namespace orvane

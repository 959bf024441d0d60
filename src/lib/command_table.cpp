/*
 * Binds command names to entry functions that decode arguments from the call's context, run the
 * command and turn its result into an Outcome through reply(). Entries with arguments read them
 * one at a time, so a failed argument returns before the command has run. The table at the end is
 * the one way out of this unit, since the entries have internal linkage.
 */
#include "lib/command_table.hpp"

#include <cstdlib>

#include "commands/app.hpp"
#include "commands/app_update.hpp"
#include "state/app_state.hpp"

namespace orvane {

namespace {

// Unwraps an argument or ends the command with its failure.
#define ARG(T, key) TRY_ARG(arg<T>(ctx, key))
#define OPT_ARG(T, key) TRY_ARG(optional_arg<T>(ctx, key))
// A statement expression: its last line is the value, while the `return` inside leaves the
// enclosing entry function. It therefore works only in a function returning Outcome, and ARG also
// needs a variable called `ctx` there.
#define TRY_ARG(expr)                                                          \
  ({                                                                           \
    auto _arg = (expr);                                                        \
    if (!_arg) return std::unexpected(Failure(std::move(_arg).error()));       \
    std::move(*_arg);                                                          \
  })

Outcome get_settings_entry(CommandContext& ctx) { return reply(get_settings(ctx.state)); }

Outcome update_settings_entry(CommandContext& ctx) {
  auto settings = ARG(AppSettingsArg, "settings");
  return reply(update_settings(ctx.state, ctx.app, std::move(settings.value)));
}

Outcome clear_recent_activity_entry(CommandContext& ctx) { return reply(clear_recent_activity(ctx.state)); }

Outcome app_info_entry(CommandContext& ctx) { return reply(app_info(ctx.state, ctx.app)); }

Outcome open_external_entry(CommandContext& ctx) {
  auto target = ARG(std::string, "target");
  return reply(open_external(ctx.app, target));
}

Outcome check_for_update_entry(CommandContext& ctx) { return reply(check_for_update(ctx.state)); }

Outcome install_update_entry(CommandContext& ctx) {
  // Separate statements fix the decoding order. If both keys are missing, the failure names
  // `cancelActiveTransfers` and no channel is looked up.
  auto cancel = ARG(bool, "cancelActiveTransfers");
  auto channel = ARG(ChannelArg, "onEvent");
  return reply(install_update(ctx.state, cancel, channel.channel));
}

Outcome request_quit_entry(CommandContext& ctx) {
  auto force = ARG(bool, "force");
  return reply(request_quit(ctx.state, ctx.app, force));
}

Outcome copy_sensitive_entry(CommandContext& ctx) {
  auto text = ARG(std::string, "text");
  // Decoding as 32-bit unsigned rejects -1, 1.5 and 4294967296 before the text reaches the
  // command.
  auto clear_after = ARG(std::uint32_t, "clearAfterSecs");
  return reply(copy_sensitive(ctx.app, std::move(text), clear_after));
}

Outcome restart_app_entry(CommandContext& ctx) {
  // Never reached: the dispatcher restarts before spawning a task.
  ctx.app.restart();
  std::abort();
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  // Built on the first call, which the language makes safe across threads, and kept until exit, so
  // the returned reference stays valid.
  static const std::vector<CommandEntry> table = {
      {"get_settings", get_settings_entry},
      {"update_settings", update_settings_entry},
      {"clear_recent_activity", clear_recent_activity_entry},
      {"app_info", app_info_entry},
      {"open_external", open_external_entry},
      {"check_for_update", check_for_update_entry},
      {"install_update", install_update_entry},
      {"restart_app", restart_app_entry},
      {"request_quit", request_quit_entry},
      {"copy_sensitive", copy_sensitive_entry},
  };
  return table;
}

}  // namespace orvane

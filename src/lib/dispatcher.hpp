// The command dispatcher: matches the page's command name against a command
// table, and runs the matching entry as a detached task that decodes the JSON
// arguments in the entry's order, answering through the call's resolver.
//
// The dispatcher knows no command and no application state: the table and
// the state it runs on are handed in by the layer that owns both.
//
// Thread-safety: dispatch_command may be called from any thread; it never
// blocks on a command's work. The table and the state must outlive every
// task it starts.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "lib/command_args.hpp"
#include "lib/invoke.hpp"

namespace orvane {

class AppHandle;

template <class State>
struct CommandEntry {
  std::string_view name;
  // Decodes the arguments in the command's order and runs the command.
  Outcome (*run)(State& state, CommandContext& ctx);
  // Runs on the calling thread before the task is started (restart_app).
  void (*before_task)(AppHandle& app) = nullptr;
  // The command may answer through a streamed body (InvokeCall::body).
  bool streams = false;
};

// Starts `run` as a detached task answering `call` (taken over). An
// exception escaping `run` answers `internal` with a generic message; its
// text goes into the detail. The strings of the call's arguments are
// overwritten once `run` returns, before the answer is sent.
void run_command_task(AppHandle& app, InvokeCall& call, std::function<Outcome(CommandContext&)> run);

// Returns true when the name is in `table` and the call was taken over;
// false (call untouched) otherwise: the shell then rejects it with
// "Command {} not found".
template <class State>
bool dispatch_command(std::span<const CommandEntry<State>> table, State& state, AppHandle& app, InvokeCall& call) {
  for (const auto& entry : table) {
    if (entry.name != call.command) continue;
    if (entry.before_task != nullptr) entry.before_task(app);
    run_command_task(app, call, [run = entry.run, &state](CommandContext& ctx) { return run(state, ctx); });
    return true;
  }
  return false;
}

// As dispatch_command for a call whose answer the page fetches as a stream:
// only entries marked `streams` are found.
template <class State>
bool dispatch_stream(std::span<const CommandEntry<State>> table, State& state, AppHandle& app, InvokeCall& call) {
  for (const auto& entry : table) {
    if (entry.name != call.command || !entry.streams) continue;
    run_command_task(app, call, [run = entry.run, &state](CommandContext& ctx) { return run(state, ctx); });
    return true;
  }
  return false;
}

}  // namespace orvane

// The command dispatcher: matches the page's command name against the fixed
// table of commands, decodes the JSON arguments in the table's order and runs
// the command as a detached task, answering through the call's resolver.
//
// Thread-safety: dispatch_command may be called from any thread; it never
// blocks on a command's work.
#pragma once

#include "lib/invoke.hpp"

namespace orvane {

class AppHandle;

// Returns true when the name is a known command and the call was taken over;
// false (call untouched) otherwise: the shell then rejects it with
// "Command {} not found".
bool dispatch_command(AppHandle& app, InvokeCall& call);

}  // namespace orvane

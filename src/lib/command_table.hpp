// The fixed table of commands, in registration order. A command that is not
// built is absent (the page then gets "Command {} not found").
#pragma once

#include <string_view>
#include <vector>

#include "lib/command_args.hpp"

namespace orvane {

struct CommandEntry {
  std::string_view name;
  // Decodes the arguments in the table's order and runs the command.
  Outcome (*run)(CommandContext& ctx);
};

const std::vector<CommandEntry>& command_table();

}  // namespace orvane

// The command table: every command the page can call, assembled from the
// command areas (one file per area, each declaring its own entries).
//
// Adding an area: define `std::span<const Command> <area>_commands()` in the
// area's file and add one line to the area list in command_table.cpp.
#pragma once

#include <span>

#include "lib/dispatcher.hpp"

namespace orvane {

struct AppState;

using Command = CommandEntry<AppState>;

// The whole table, areas in the list's order; names are unique.
std::span<const Command> command_table();

}  // namespace orvane

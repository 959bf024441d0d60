/*
 * Expands one list of command areas twice, first to declare each area's function and then to
 * append its entries to a single table built once.
 */
#include "commands/command_table.hpp"

#include <vector>

namespace orvane {

// The command areas, in registration order: one line each.
#define ORVANE_COMMAND_AREAS(AREA) \
  AREA(app)                        \
  AREA(app_update)                 \
  AREA(buckets)                    \
  AREA(import_export)              \
  AREA(objects)                    \
  AREA(locations)                  \
  AREA(object_tools)               \
  AREA(uploads)                    \
  AREA(pickers)                    \
  AREA(profiles)                   \
  AREA(transfers)                  \
  AREA(transfer_planning)

// Declared by macro, so an area listed without a matching definition fails at link time.
#define ORVANE_DECLARE_AREA(area) std::span<const Command> area##_commands();
ORVANE_COMMAND_AREAS(ORVANE_DECLARE_AREA)
#undef ORVANE_DECLARE_AREA

std::span<const Command> command_table() {
  // Built on the first call; C++ makes this initialization thread-safe, and the returned span
  // points into it.
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
#define ORVANE_APPEND_AREA(area)             \
  for (const auto& entry : area##_commands()) \
    all.push_back(entry);
    ORVANE_COMMAND_AREAS(ORVANE_APPEND_AREA)
#undef ORVANE_APPEND_AREA
    return all;
  }();
  return table;
}

}  // namespace orvane

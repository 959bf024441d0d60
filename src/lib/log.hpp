// Structured log: events with a level, a target (the emitting module's path,
// "orvane_lib::..." for the program's own code) and named fields, written as
// one text line each to the standard output. The filter comes from
// ORVANE_LOG (see init_logging).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::log {

enum class Level { Trace, Debug, Info, Warn, Error };

using Field = std::pair<std::string_view, std::string_view>;

// True when an event of `level` and `target` passes the installed filter.
bool enabled(Level level, std::string_view target);

// Writes one event when it passes the filter. Never log secrets.
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}

}  // namespace orvane::log

// Structured log: events with a level, a target (the emitting module's path,
// "orvane_lib::..." for the program's own code) and named fields, written as
// one text line each to the standard output. The filter comes from
// ORVANE_LOG (see init_logging).
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::log {

enum class Level { Trace, Debug, Info, Warn, Error };

using Field = std::pair<std::string_view, std::string_view>;

// One filter directive: the targets beginning with `target` (every target
// when empty) pass at `level` and more severe; none stands for "off".
struct Directive {
  std::string target;
  std::optional<Level> level;
  friend bool operator==(const Directive&, const Directive&) = default;
};

// The event filter: an event passes when the directive with the longest
// target that matches its target allows its level; an event that no
// directive matches does not pass.
struct Filter {
  std::vector<Directive> directives;
  bool passes(Level level, std::string_view target) const;
};

// The filter used when ORVANE_LOG gives none.
inline constexpr std::string_view kDefaultFilter = "orvane_lib=info,warn";

// Parses a directive list: split at commas, empty items dropped, each item
// "target=level" or a bare level (trace, debug, info, warn, error, off; any
// case). None when any item does not parse.
std::optional<Filter> parse_filter(std::string_view text);

// The filter for a value of ORVANE_LOG (`value` null when it is absent):
// absent, not UTF-8 or holding an item that does not parse gives the default
// filter; an empty value gives a filter with no directives (nothing passes).
Filter filter_from_env(const char* value);
// Whether lines written to `fd` carry colour, from the values of NO_COLOR and
// CLICOLOR_FORCE (null when absent). NO_COLOR set to a non-empty UTF-8 value
// turns colour off. Otherwise colour goes only to a terminal, so a pipe or a
// file gets plain lines, unless CLICOLOR_FORCE asks for it (set to anything
// but empty or "0").
bool color_for_output(const char* no_color, const char* force_color, int fd);

// Installs the process-wide log from ORVANE_LOG, NO_COLOR and CLICOLOR_FORCE
// for the standard output. Returns false,
// changing nothing, when a log is installed already. Until one is installed,
// warn and error events are written without colour.
bool init_logging();
// Installs the process-wide log with the given filter; false when one is
// installed already.
bool install(Filter filter, bool color);

// Longest message and field value kept in a line, in bytes.
inline constexpr std::size_t kMaxMessageBytes = 4096;
inline constexpr std::size_t kMaxFieldBytes = 1024;

// One event as a text line (no newline): time, level, target, message, then
// the fields as name=value. Message and values may come from outside (a
// page's command name, a server's text): their control characters and bytes
// that are not UTF-8 are escaped, so they can neither start a line nor drive
// a terminal, and each is cut at its limit above.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color);

// True when an event of `level` and `target` passes the installed filter.
bool enabled(Level level, std::string_view target);

// Writes one event when it passes the filter. Every secret the program
// holds (lib/known_secrets.hpp) is masked in the message and the values;
// still, never log secrets.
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

#include "lib/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <unistd.h>

#include "lib/ascii.hpp"
#include "lib/known_secrets.hpp"

namespace orvane::log {
namespace {

struct Installed {
  Filter filter;
  bool color = false;
};

std::atomic<const Installed*> installed{nullptr};
std::mutex install_mutex;
std::mutex write_mutex;

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    std::uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A level name, or "off". The outer optional is empty when `text` is no level.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "trace") return std::optional<Level>(Level::Trace);
  if (lower == "debug") return std::optional<Level>(Level::Debug);
  if (lower == "info") return std::optional<Level>(Level::Info);
  if (lower == "warn") return std::optional<Level>(Level::Warn);
  if (lower == "error") return std::optional<Level>(Level::Error);
  if (lower == "off") return std::optional<Level>();
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    if (c == ' ' || c == '\t' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == ',') return false;
  }
  return true;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    case Level::Error: return "ERROR";
  }
  return "";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Appends `text` so that it cannot end the line or drive a terminal: C0 and
// C1 control characters, DEL and bytes that are not UTF-8 are written as
// escapes (\n, \r, \t, \xNN, \u{NN}); at most `limit` bytes of the text are
// kept, cut at a character, and a cut is marked with the text's full size.
void append_escaped(std::string& line, std::string_view text, std::size_t limit) {
  std::size_t end = text.size();
  if (end > limit) {
    end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  }
  std::size_t i = 0;
  while (i < end) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line.append("\\n");
    } else if (c == '\r') {
      line.append("\\r");
    } else if (c == '\t') {
      line.append("\\t");
    } else if (c < 0x20 || c == 0x7F) {
      line.append(fmt::format("\\x{:02x}", c));
    } else if (c < 0x80) {
      line.push_back(static_cast<char>(c));
    } else {
      std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      if (len == 0 || i + len > text.size() || !valid_utf8(text.substr(i, len))) {
        line.append(fmt::format("\\x{:02x}", c));
        ++i;
        continue;
      }
      // U+0080..U+009F: C1 controls (CSI among them).
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (c == 0xC2 && next < 0xA0) {
        line.append(fmt::format("\\u{{{:x}}}", next));
      } else {
        line.append(text.substr(i, len));
      }
      i += len;
      continue;
    }
    ++i;
  }
  if (end < text.size()) line.append(fmt::format("…[{} bytes]", text.size()));
}

}  // namespace

bool Filter::passes(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives) {
    if (!target.starts_with(directive.target)) continue;
    // Later directives win ties, as a later setting overrides an earlier one.
    if (!best || directive.target.size() >= best->target.size()) best = &directive;
  }
  return best && best->level && level >= *best->level;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter filter;
  while (true) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    if (!item.empty()) {
      auto equals = item.find('=');
      if (equals == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.directives.push_back(Directive{"", *level});
      } else {
        auto target = trim(item.substr(0, equals));
        auto level = parse_level(trim(item.substr(equals + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives.push_back(Directive{std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

Filter filter_from_env(const char* value) {
  auto fallback = [] { return *parse_filter(kDefaultFilter); };
  if (!value || !valid_utf8(value)) return fallback();
  std::string_view text(value);
  if (text.empty()) return Filter{};
  auto parsed = parse_filter(text);
  return parsed ? *parsed : fallback();
}

bool color_for_output(const char* no_color, const char* force_color, int fd) {
  if (no_color && *no_color != '\0' && valid_utf8(no_color)) return false;
  if (force_color && *force_color != '\0' && std::string_view(force_color) != "0") return true;
  return ::isatty(fd) == 1;
}

bool install(Filter filter, bool color) {
  std::lock_guard lock(install_mutex);
  if (installed.load()) return false;
  // Never freed: the log lives for the rest of the process.
  installed.store(new Installed{std::move(filter), color});
  return true;
}

bool init_logging() {
  return install(filter_from_env(std::getenv("ORVANE_LOG")),
                 color_for_output(std::getenv("NO_COLOR"), std::getenv("CLICOLOR_FORCE"), STDOUT_FILENO));
}

bool enabled(Level level, std::string_view target) {
  const Installed* log = installed.load(std::memory_order_acquire);
  if (!log) return level >= Level::Warn;
  return log->filter.passes(level, target);
}

namespace {

std::string format_fields(Level level, std::string_view target, std::string_view message,
                          std::span<const Field> fields, bool color) {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
  // fmt 9 writes a system_clock time point in the local zone; the line says
  // "Z", so the fields come from the UTC calendar.
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z ",
                                 fmt::gmtime(std::chrono::system_clock::to_time_t(now)), micros);
  if (color) {
    line.append(level_color(level)).append(level_name(level)).append("\x1b[0m ");
    line.append("\x1b[2m").append(target).append(":\x1b[0m ");
  } else {
    line.append(level_name(level)).append(" ").append(target).append(": ");
  }
  append_escaped(line, message, kMaxMessageBytes);
  for (const auto& [name, value] : fields) {
    line.push_back(' ');
    if (color) line.append("\x1b[3m").append(name).append("\x1b[0m");
    else line.append(name);
    line.push_back('=');
    append_escaped(line, value, kMaxFieldBytes);
  }
  return line;
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, bool color) {
  return format_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()), color);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  const Installed* log = installed.load(std::memory_order_acquire);
  const bool color = log && log->color;
  std::string line;
  if (has_known_secrets()) {
    // Every secret the program holds is masked wherever a line quotes it,
    // before the line is cut to its limits.
    const std::string masked_message = mask_known_secrets(message);
    std::vector<std::string> masked_values;
    masked_values.reserve(fields.size());
    std::vector<Field> masked_fields;
    masked_fields.reserve(fields.size());
    for (const auto& [name, value] : fields) masked_values.push_back(mask_known_secrets(value));
    std::size_t k = 0;
    for (const auto& field : fields) masked_fields.emplace_back(field.first, masked_values[k++]);
    line = format_fields(level, target, masked_message, masked_fields, color);
  } else {
    line = format_fields(level, target, message, std::span<const Field>(fields.begin(), fields.size()), color);
  }
  line.push_back('\n');
  std::lock_guard lock(write_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orvane::log

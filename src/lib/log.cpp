// Provisional sink until start-up installs the configured log: warn and
// error only, to the standard output.
#include "lib/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvane::log {

bool enabled(Level level, std::string_view) { return level >= Level::Warn; }

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  static std::mutex mutex;
  std::string line;
  line.append(level == Level::Error ? "ERROR " : "WARN ").append(target).append(": ").append(message);
  for (auto& [name, value] : fields) line.append(" ").append(name).append("=").append(value);
  line.push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orvane::log

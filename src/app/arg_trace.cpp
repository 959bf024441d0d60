#include "app/arg_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "lib/command_args.hpp"
#include "commands/command_table.hpp"

namespace orvane {

namespace {

std::mutex trace_mutex;
std::FILE* trace_file = nullptr;

void write_line(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::lock_guard lock(trace_mutex);
  std::fprintf(trace_file, "%.*s\t%.*s", static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  if (!c.empty()) std::fprintf(trace_file, "\t%.*s", static_cast<int>(c.size()), c.data());
  std::fputc('\n', trace_file);
  std::fflush(trace_file);
}

void record_lookup(std::string_view command, std::string_view key) { write_line("arg", command, key); }

}  // namespace

void start_arg_trace() {
  const char* path = std::getenv("ORVANE_ARG_TRACE");
  if (path == nullptr || *path == '\0') return;
  trace_file = std::fopen(path, "w");
  if (trace_file == nullptr) return;
  for (const auto& entry : command_table()) write_line("command", entry.name);
  set_arg_lookup_observer(record_lookup);
}

}  // namespace orvane

// The entry point: calls run, which never returns. The program reads no
// command-line arguments; only an automation build accepts "--automation".
#include <string_view>

#include "app/run.hpp"
#ifdef ORVANE_AUTOMATION
#include <chrono>
#include <cstdlib>
#include <string>

#include "app/arg_trace.hpp"
#include "app/paced_executor.hpp"
#include "sdk/http_client.hpp"
#endif

int main(int argc, char** argv) {
  orvane::RunOptions options;
#ifdef ORVANE_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  // Benchmarks of the window queue jobs that move their bytes at this rate
  // (bytes per second) instead of transferring anything.
  if (const char* pace = std::getenv("ORVANE_AUTOMATION_PACED_TRANSFERS"); options.automation && pace) {
    if (auto rate = std::strtoull(pace, nullptr, 10); rate > 0) options.job_executor = orvane::make_paced_executor(rate);
  }
  // Tests that hold a request open on purpose lengthen the wait for a
  // response's first byte; one shortens it to watch a silent server fail.
  if (const char* limit = std::getenv("ORVANE_AUTOMATION_FIRST_BYTE_TIMEOUT_MS"); options.automation && limit) {
    if (auto ms = std::strtoll(limit, nullptr, 10); ms > 0) {
      orvane::sdk::set_default_first_byte_timeout(std::chrono::milliseconds(ms));
    }
  }
  orvane::start_arg_trace();
#else
  (void)argc;
  (void)argv;
#endif
#ifdef ORVANE_DEV_SERVER
  options.dev_server = true;
#endif
  orvane::run(options);
}

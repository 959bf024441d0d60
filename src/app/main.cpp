// The entry point: calls run, which never returns. The program reads no
// command-line arguments; only an automation build accepts "--automation".
#include <string_view>

#include "app/run.hpp"
#ifdef ORVANE_AUTOMATION
#include "app/arg_trace.hpp"
#endif

int main(int argc, char** argv) {
  orvane::RunOptions options;
#ifdef ORVANE_AUTOMATION
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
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

// The process from its first instruction to its exit: the structured log, the
// environment, the shell with its plug-ins and hooks, the built-in
// configuration (built on a thread with an 8 MiB stack), the command
// dispatcher, and the window event loop on the main thread.
//
// Thread-safety: run belongs to the main thread and is called once.
#pragma once

#include <memory>

#include "config/builtin_configuration.hpp"
#include "platform/shell/shell.hpp"

namespace orvane {

class JobExecutor;

struct RunOptions {
  // Allow WebDriver automation; only a build with ORVANE_AUTOMATION accepts
  // "--automation" and sets it.
  bool automation = false;
  // Load the page from the development server of the built-in configuration
  // instead of the embedded assets; only a build with ORVANE_DEV_SERVER sets it.
  bool dev_server = false;
  // Does the transfer queue's jobs instead of real transfers; only an
  // automation build sets it, for benchmarks of the window (paced_executor.hpp).
  std::shared_ptr<JobExecutor> job_executor;
};

// Sets AWS_EC2_METADATA_DISABLED to "true" unless the variable is present
// (whatever its value, even empty), for this process and the processes it
// starts.
void disable_ec2_metadata();

// What the shell needs of the built-in configuration: the windows created at
// start-up, the page (the embedded assets with their policy, or the
// development server when `options.dev_server` is set) and the window icon.
shell::ShellConfig shell_config_from(const std::shared_ptr<const BuiltinConfiguration>& configuration,
                                     const RunOptions& options);

// Never returns: ends the process with the event loop's exit code, or with
// the failure texts and codes of start-up.
[[noreturn]] void run(const RunOptions& options = {});

}  // namespace orvane

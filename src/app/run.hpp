// The process from its first instruction to its exit: the structured log, the
// environment, the shell with its plug-ins and hooks, the built-in
// configuration (built on a thread with an 8 MiB stack), the command
// dispatcher, and the window event loop on the main thread.
//
// Thread-safety: run belongs to the main thread and is called once.
#pragma once

namespace orvane {

struct RunOptions {
  // Allow WebDriver automation; only a build with ORVANE_AUTOMATION accepts
  // "--automation" and sets it.
  bool automation = false;
};

// Sets AWS_EC2_METADATA_DISABLED to "true" unless the variable is present
// (whatever its value, even empty), for this process and the processes it
// starts.
void disable_ec2_metadata();

// Never returns: ends the process with the event loop's exit code, or with
// the failure texts and codes of start-up.
[[noreturn]] void run(const RunOptions& options = {});

}  // namespace orvane

// A job executor for measuring the window under a busy queue (automation
// builds only): every job runs through the real queue, ticker and events, but
// its attempt sends nothing; it moves the job's bytes forward at a fixed rate
// and completes, or ends cancelled soon after its token fires. An upload's
// size is its local file's size, so a benchmark decides how long each job
// runs by the files it queues.
//
// Thread-safety: execute is called from many job tasks at once; it keeps no
// state of its own.
#pragma once

#include <cstdint>
#include <memory>

namespace orvane {

class JobExecutor;

// REQUIRES: bytes_per_second > 0.
std::shared_ptr<JobExecutor> make_paced_executor(std::uint64_t bytes_per_second);

}  // namespace orvane

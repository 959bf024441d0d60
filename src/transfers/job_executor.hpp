// The one point where the job runner hands a job to the code that does the
// work: one attempt of a job, and the eviction of a profile's cached clients
// after a credentials failure.
//
// Thread-safety: an executor is shared by every job task of a manager, so
// both members are called concurrently from many threads.
#pragma once

#include <memory>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "runtime/cancellation.hpp"
#include "transfers/job.hpp"

namespace orvane {

class ClientCache;
class TransferManager;

// The inputs of one attempt; every reference lives until execute() returns.
struct JobAttempt {
  TransferManager& manager;  // settings() and clients() of the queue
  const JobAction& action;
  const rt::CancellationToken& token;  // the job's own token
  const std::shared_ptr<JobProgress>& progress;
  const Uuid& job_id;
  const Uuid& profile_id;
};

class JobExecutor {
 public:
  virtual ~JobExecutor() = default;

  // One attempt of a job. Reports progress only through `attempt.progress`,
  // never writes the job's record. Returns a JobOutcome with status
  // Completed or Skipped, or an AppError whose `code` and `retryable` decide
  // the retry; a cancellation it notices is cancelled "The operation was
  // cancelled." (not retryable), returned soon after the token fires.
  virtual Result<JobOutcome> execute(const JobAttempt& attempt) = 0;

  // Forgets every cached client, configuration and bucket region of the
  // profile, so that the next attempt resolves its credentials afresh.
  // Cannot fail.
  virtual void evict_profile_clients(const Uuid& profile_id) = 0;
};

// The executor a manager uses when it is given none: the real job execution
// over the shared client cache.
std::shared_ptr<JobExecutor> default_job_executor(std::shared_ptr<ClientCache> clients);

}  // namespace orvane

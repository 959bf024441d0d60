// The one point where the job runner hands a job to the code that does the
// work: one attempt of a job, and the eviction of a profile's cached clients
// after a credentials failure.
//
// Thread-safety: an executor is shared by every job task of a manager, so
// both members are called concurrently from many threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "runtime/cancellation.hpp"
#include "transfers/job.hpp"
#include "transfers/job_context.hpp"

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

// One attempt: copies the settings, gets the client for the action's bucket
// (the source bucket of a copy or move) and runs the operation of the
// action's kind. A failure to get a client ends the attempt before any
// request.
Result<JobOutcome> execute_job(const JobAttempt& attempt);

// The uploads: a file (single request or in parts) and a folder marker.
Result<JobOutcome> run_upload_action(const JobContext& context, const JobAction& action);

// Server-side copy of one object, and for a move the deletion of the source
// once the copy is verified. The source is never deleted after a cancelled
// or failed copy, nor when the copy's size differs from the source's. A
// later attempt of the same job, under either conflict policy, that finds
// the copy an earlier attempt sent (its ETag and size, see SentWrites) is
// done without copying again; a move then deletes the source when its ETag
// and size are unchanged, and completes when the source is already gone.
Result<JobOutcome> run_copy_move(const JobContext& context, const sdk::S3Client& destination,
                                 const CopyMove& action);

// Deletes the listed keys in batches of 1000, then everything under each
// prefix (listed again from its start until it is empty). An empty prefix is
// refused before any request. Keys the service did not delete make the
// attempt fail with their count, the first error and up to 20 keys.
Result<JobOutcome> run_delete(const JobContext& context, const Delete& action);

// One ListObjectsV2 page of up to 1000 keys under `prefix`, no delimiter;
// entries without a key are passed over.
Result<std::vector<std::string>> list_prefix_keys(const sdk::S3Client& client, std::string_view bucket,
                                                  std::string_view prefix);

}  // namespace orvane

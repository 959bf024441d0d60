// What one attempt of a job hands to the operation of its kind: the S3 client
// for the action's bucket, the transfer settings as they were when the
// attempt began, the job's cancellation token, its live counters and its id.
//
// Thread-safety: a context belongs to one attempt and lives until its
// operation returns; the counters behind `progress` are atomics shared with
// the manager and the progress ticker.
#pragma once

#include "lib/uuid.hpp"
#include "runtime/cancellation.hpp"
#include "sdk/s3_client.hpp"
#include "storage/transfer_settings.hpp"
#include "transfers/job.hpp"

namespace orvane {

struct JobContext {
  sdk::S3Client client;               // bound to the region of the action's bucket
  TransferSettings settings;          // a change made during the attempt is not seen
  const rt::CancellationToken& token;  // the job's own token
  JobProgress& progress;
  const Uuid& job_id;                 // names a download's partial file
};

}  // namespace orvane

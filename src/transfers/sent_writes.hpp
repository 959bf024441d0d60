// The writes a job sent whose object may be in place although the job never
// heard so: a copy or a move's CopyObject, a multipart copy's or a multipart
// upload's completion, a moved folder marker, a single-request upload. Each
// is recorded with the object it makes (aws::ExpectedObject: ETag and size)
// just before its request goes out, or, where that object is known only
// from the answer (a folder marker, a file sent in one request), as soon as
// the answer is in; and forgotten when an attempt of the job ends completed
// or skipped. Each record replaces the job's one before it. A later attempt of the same job, its own retry or the user's,
// under either conflict policy, that finds that object at its destination
// knows it as its own: the write went through, and the job goes on from
// there instead of skipping its own object or writing it again. The object
// is told by its ETag and size together (aws::is_expected_object), never by
// one alone: an object someone else wrote there in between is not the job's.
//
// Entries of jobs that failed for good stay (a few hundred bytes each), up
// to a bound, past which any one entry makes room.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "aws/written_object.hpp"
#include "lib/uuid.hpp"
#include "transfers/upload.hpp"

namespace orvane {

struct SentWrite {
  aws::ExpectedObject object;
  // Copies and moves: the source's ETag when it was copied ("" for a folder
  // marker, which is written anew rather than copied).
  std::string source_etag;
  // Uploads: the local file as the upload read it; its object is the job's
  // own only while the file is still that one.
  std::optional<LocalFileState> file;
};

class SentWrites {
 public:
  void remember(const Uuid& job_id, SentWrite write);
  std::optional<SentWrite> find(const Uuid& job_id) const;
  void forget(const Uuid& job_id);

 private:
  static constexpr std::size_t kMaxEntries = 5000;
  mutable std::mutex mutex_;
  std::unordered_map<Uuid, SentWrite> writes_;
};

// The one registry of the process (job ids are unique across managers).
SentWrites& sent_writes();

}  // namespace orvane

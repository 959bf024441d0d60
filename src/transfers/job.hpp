// The planned job (JobSpec) with its kind-specific action, the live counters
// of a running job (JobProgress) and the result of one attempt (JobOutcome).
//
// Thread-safety: JobSpec, JobAction and JobOutcome are plain values.
// JobProgress is shared between a running job, the manager and the progress
// ticker; each field is an atomic written without any lock, so readers may
// see a torn view across fields and clamp it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "transfers/transfer_record.hpp"

namespace orvane {

// What an upload or copy does when its destination object exists.
enum class RemoteConflict : std::uint8_t { Overwrite, Skip };
// What a download does when its local target exists.
enum class LocalConflict : std::uint8_t { Rename, Overwrite, Skip };
// Copy keeps the source; move deletes it after a verified copy.
enum class CopyMode : std::uint8_t { Copy, Move };

struct UploadFile {
  std::filesystem::path local_path;
  std::string bucket;
  std::string key;
  RemoteConflict conflict = RemoteConflict::Overwrite;
  friend bool operator==(const UploadFile&, const UploadFile&) = default;
};

// The empty object that stands for an uploaded folder without content.
struct FolderMarker {
  std::string bucket;
  std::string key;
  friend bool operator==(const FolderMarker&, const FolderMarker&) = default;
};

struct Download {
  std::string bucket;
  std::string key;
  std::filesystem::path target_path;
  LocalConflict conflict = LocalConflict::Rename;
  friend bool operator==(const Download&, const Download&) = default;
};

struct CopyMove {
  std::string src_bucket;
  std::string src_key;
  std::string dst_bucket;
  std::string dst_key;
  RemoteConflict conflict = RemoteConflict::Overwrite;
  CopyMode mode = CopyMode::Copy;
  friend bool operator==(const CopyMove&, const CopyMove&) = default;
};

struct Delete {
  std::string bucket;
  std::vector<std::string> keys;
  std::vector<std::string> prefixes;  // each ends with "/"
  friend bool operator==(const Delete&, const Delete&) = default;
};

// The variant index is the dispatch order of job execution.
using JobAction = std::variant<UploadFile, FolderMarker, Download, CopyMove, Delete>;

// A planned job as a planner hands it to TransferManager::enqueue.
struct JobSpec {
  std::string name;
  std::string key;
  std::string bucket;
  std::string destination;
  std::optional<std::filesystem::path> source_path;
  JobAction action;
  std::uint64_t bytes_total = 0;
  TransferKind kind = TransferKind::Upload;
};

// Live counters of a job, written by its running attempt without a lock.
struct JobProgress {
  // Can go down: a body sent again or a failed part takes back its bytes.
  // Readers treat a negative value as 0.
  std::atomic<std::int64_t> bytes_done{0};
  // The total as the running job knows it; 0 until it has learnt one.
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint64_t> items_done{0};
  std::atomic<std::uint64_t> items_total{0};
  std::atomic<bool> multipart{false};

  // bytes_done, or 0 when negative.
  std::uint64_t bytes_done_clamped() const {
    auto v = bytes_done.load(std::memory_order_relaxed);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }

  // What the runner does before a retry: every counter back to 0 except the
  // byte total, which the job keeps.
  void reset_for_retry() {
    bytes_done.store(0, std::memory_order_relaxed);
    items_done.store(0, std::memory_order_relaxed);
    items_total.store(0, std::memory_order_relaxed);
    multipart.store(false, std::memory_order_relaxed);
  }
};

// The successful result of one attempt.
struct JobOutcome {
  TransferStatus status = TransferStatus::Completed;  // Completed or Skipped
  std::optional<std::string> message;
};

}  // namespace orvane

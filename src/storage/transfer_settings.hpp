// The `transfers` section of the settings document: the limits and conflict
// policies of the transfer queue.
//
// A plain value type; copy it freely. Its JSON form (keys `concurrency`,
// `multipartThresholdMib`, `partSizeMib`, `partConcurrency`, `maxRetries`,
// `localConflict`, `remoteConflict`, `ignoreSystemFiles`) is read and written
// with the rest of the settings document.
#pragma once

#include <algorithm>
#include <cstdint>

namespace orvane {

// What a download does when its local target exists. Ask leaves the choice
// to the page, which asks the user; the transfer commands never receive it.
enum class LocalConflictSetting { Ask, Rename, Overwrite, Skip };

// What an upload or copy does when its destination object exists.
enum class RemoteConflictSetting { Ask, Overwrite, Skip };

struct TransferSettings {
  static constexpr std::uint32_t kMinConcurrency = 1;
  static constexpr std::uint32_t kMaxConcurrency = 16;
  static constexpr std::uint32_t kMinMultipartThresholdMib = 5;
  static constexpr std::uint32_t kMaxMultipartThresholdMib = 5120;
  static constexpr std::uint32_t kMinPartSizeMib = 5;
  static constexpr std::uint32_t kMaxPartSizeMib = 512;
  static constexpr std::uint32_t kMinPartConcurrency = 1;
  static constexpr std::uint32_t kMaxPartConcurrency = 16;
  static constexpr std::uint32_t kMaxRetries = 10;

  // Jobs that run at once.
  std::uint32_t concurrency = 3;
  // Files of at least this many MiB are uploaded in parts.
  std::uint32_t multipart_threshold_mib = 32;
  // Size of one part of a multipart upload, in MiB.
  std::uint32_t part_size_mib = 16;
  // Parts of one multipart upload in flight at once.
  std::uint32_t part_concurrency = 4;
  // Retries of a job after a retryable failure (attempts = max_retries + 1).
  std::uint32_t max_retries = 3;
  LocalConflictSetting local_conflict = LocalConflictSetting::Ask;
  RemoteConflictSetting remote_conflict = RemoteConflictSetting::Ask;
  // Skip desktop metadata files (.DS_Store, Thumbs.db, ...) when walking folders.
  bool ignore_system_files = true;

  friend bool operator==(const TransferSettings&, const TransferSettings&) = default;
};

// Holds every numeric limit of `s` to its allowed range (0 concurrency becomes
// 1, above 16 becomes 16, and so on); the policies are kept as they are.
inline TransferSettings clamp_transfer_settings(TransferSettings s) {
  using T = TransferSettings;
  s.concurrency = std::clamp(s.concurrency, T::kMinConcurrency, T::kMaxConcurrency);
  s.multipart_threshold_mib =
      std::clamp(s.multipart_threshold_mib, T::kMinMultipartThresholdMib, T::kMaxMultipartThresholdMib);
  s.part_size_mib = std::clamp(s.part_size_mib, T::kMinPartSizeMib, T::kMaxPartSizeMib);
  s.part_concurrency =
      std::clamp(s.part_concurrency, T::kMinPartConcurrency, T::kMaxPartConcurrency);
  s.max_retries = std::min(s.max_retries, T::kMaxRetries);
  return s;
}

}  // namespace orvane

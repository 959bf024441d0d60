// Turns a selection of local files and folders into upload jobs: each
// selected folder is walked depth first (entries in byte order of their
// names), links are never followed, the desktop's metadata files are left
// out when the setting asks for it, and folders without content become
// folder-marker jobs. The planning is all or nothing: any failure discards
// the whole plan.
//
// Two selected items can only plan the same key when they share a name (two
// folders called "photos" from different places); such a plan is refused
// instead of letting one file silently replace the other. The same path
// selected twice is planned once.
//
// Thread-safety: plan_uploads touches no shared state; it blocks on the file
// system and is meant for a blocking-pool thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "runtime/cancellation.hpp"
#include "transfers/job.hpp"

namespace orvane {

// Jobs (files and folder markers together) one selection may plan.
inline constexpr std::size_t kMaxUploadJobs = 200000;

struct UploadStats {
  std::uint64_t files = 0;
  std::uint64_t folders = 0;  // every folder whose listing was read
  std::uint64_t bytes = 0;
  std::uint64_t skipped_links = 0;
  std::uint64_t skipped_system_files = 0;
  friend bool operator==(const UploadStats&, const UploadStats&) = default;
};

// {"files","folders","bytes","skippedLinks","skippedSystemFiles"} in that order.
nlohmann::ordered_json upload_stats_to_json(const UploadStats& stats);

struct UploadPlan {
  std::vector<JobSpec> jobs;  // in planning order
  UploadStats stats;
};

struct UploadPlanOptions {
  std::string bucket;
  std::string prefix;  // "" is the top level; "docs" and "docs/" are the same
  RemoteConflict conflict = RemoteConflict::Overwrite;
  bool ignore_system_files = true;
  std::size_t max_jobs = kMaxUploadJobs;
  // When given and it fires, the planning stops with cancelled.
  const rt::CancellationToken* cancel = nullptr;
};

// Plans the canonical selected `paths` in order. Errors: the file system's
// (app_error_from_io); invalid_input "\"{}\" has a name that is not valid
// UTF-8." for a selected path without a usable name; invalid_input "\"{}\"
// is not a regular file." for a selected FIFO, socket or device; the key
// errors of relative_path_to_key and validate_object_key; invalid_input
// "That selection has more than {} files. Upload it in smaller parts.";
// invalid_input for two items planned to one key; cancelled.
Result<UploadPlan> plan_uploads(const std::vector<std::filesystem::path>& paths, const UploadPlanOptions& options);

// The upload-file job of one local file.
JobSpec upload_job_spec(const std::filesystem::path& local_path, const std::string& bucket, const std::string& key,
                        const std::string& name, std::uint64_t size, RemoteConflict conflict);

// Byte order of the names (ordinal, case-sensitive; a prefix sorts first).
void sort_walk_entries(std::vector<std::string>& names);

// The base prefix: "" stays "", "docs/" stays, "docs" becomes "docs/".
std::string upload_base_prefix(const std::string& prefix);

// The four names left out of walked folders while ignore_system_files is on
// (compared byte for byte).
bool is_system_file_name(std::string_view name);

}  // namespace orvane

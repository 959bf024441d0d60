// The planners that turn a selection in a bucket into queued jobs: server-side
// copies, moves and renames, downloads, and deletes. Selected objects become
// jobs inside the call; selected folders are handed to a background planning
// task that lists each folder page by page and queues the jobs of every page
// as soon as it is mapped, while the batch counts as "planning".
//
// A planning page is queued through TransferManager::enqueue_planned, which
// drops it once the batch (or everything) was cancelled: nothing a folder
// listing finds after a cancel is queued, so a cancelled move deletes no
// source it had not already started on.
//
// Thread-safety: the plan_* functions may run concurrently on one manager;
// each planning task runs on the runtime's task pool and takes the manager's
// lock only inside the manager's own operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "transfers/job.hpp"

namespace orvane {

class TransferManager;

// One selected object, or a folder when its key ends in "/" (its size then
// unused).
struct RemoteItem {
  std::string key;
  std::uint64_t size = 0;
  friend bool operator==(const RemoteItem&, const RemoteItem&) = default;
};

struct CopyArgs {
  Uuid profile_id;
  std::string src_bucket;
  std::vector<RemoteItem> items;
  std::string dst_bucket;
  std::string dst_prefix;
  CopyMode mode = CopyMode::Copy;
  RemoteConflict conflict = RemoteConflict::Skip;
  bool confirm_cross_bucket = false;
  // Set by a rename only: the new key of the single item.
  std::optional<std::string> rename_target;
};

// The copy or move job of one object.
JobSpec copy_job_spec(const CopyArgs& args, std::string_view src_key, std::string dst_key, std::uint64_t size);

// Checks the selection, queues a job per selected object and starts the
// listing of the selected folders; returns the batch id. Makes no request.
// Errors (invalid_input, in this order): "Moving objects to a different
// bucket must be confirmed."; "Nothing is selected."; "Rename works on
// exactly one item."; the key rules of each source and destination key;
// "\"{}\" is already in that location."; "A folder cannot be copied or moved
// into itself."; "Two of the selected items are named \"{}\" and would land
// in the same place. Choose them separately." when two
// items would land on the same key. A failure queues nothing.
Result<Uuid> plan_copy(const std::shared_ptr<TransferManager>& manager, CopyArgs args);

// Gives one object or folder a new name beside itself: a move of one item
// within its bucket, applied with "skip" at its destination. The name is
// trimmed and checked; something already under the new key is
// already_exists "\"{}\" already exists here.".
Result<Uuid> plan_rename(const std::shared_ptr<TransferManager>& manager, const Uuid& profile_id,
                         const std::string& bucket, const std::string& key, std::uint64_t size,
                         std::string_view new_name);

// The download job of one object into `target`.
JobSpec download_job_spec(std::string_view bucket, std::string_view key, std::uint64_t size,
                          const std::filesystem::path& target, LocalConflict conflict);

// Queues the selected objects as downloads directly into `destination` (a
// canonical, granted folder) and starts the listing of the selected folders,
// which are recreated by name below it; returns the batch id.
// Errors: the key rules of each item; the mapping error of an object's name;
// whatever the conflict policy, invalid_input "\"{}\" and \"{}\" would both
// be saved as \"{}\". Download them separately." (the two keys, then the
// local path below the destination) when two selected objects, or a
// selected object and a selected folder's name, map to one local path, and
// "\"{}\" is selected twice." for a key given twice. A failure queues
// nothing. The folder listings apply the same rule to every object they
// find, and also keep a file and a folder from sharing a local path (a key
// "dir" beside "dir/f.txt"): one that would land on a path an earlier key
// of the download took, or below its file, gets no job, and the listings go
// on. When they end, one notice (conflict) names what was left out: the
// count, the first five keys in the message, up to 20 colliding pairs in
// the detail.
Result<Uuid> plan_downloads(const std::shared_ptr<TransferManager>& manager, const Uuid& profile_id,
                            const std::string& bucket, const std::vector<RemoteItem>& items,
                            const std::filesystem::path& destination, LocalConflict conflict);

// Queues one delete job of the keys and folder prefixes (no batch) and
// returns its id. Errors (invalid_input, in this order): "The delete
// confirmation does not match the target bucket."; "Nothing is selected.";
// the key rules of every key, then every prefix; "Folder prefixes must end
// with \"/\".".
Result<Uuid> plan_delete(TransferManager& manager, const Uuid& profile_id, const std::string& bucket,
                         std::vector<std::string> keys, std::vector<std::string> prefixes,
                         std::string_view confirmed_bucket);

}  // namespace orvane

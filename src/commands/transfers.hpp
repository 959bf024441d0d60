// The transfer commands: reading and steering the queue (list, summary,
// cancel, retry, clear, reveal), the conflict checks before an upload or a
// download, and the planners of copies, moves, renames, downloads and
// deletes. Each runs as a task of the runtime on the shared AppState.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "transfers/planning.hpp"
#include "transfers/transfer_record.hpp"

namespace orvane {

struct AppState;
class AppHandle;

// Records a page asks for when it names no limit, and the most it gets.
inline constexpr std::uint64_t kDefaultTransferListLimit = 500;
inline constexpr std::uint64_t kMaxTransferListLimit = 5000;

// Records in creation order, filtered by `statuses` (an empty list keeps
// none), the first `offset` skipped, at most `limit` (default 500, at most
// 5000).
Result<nlohmann::ordered_json> list_transfers(AppState& state, const std::optional<std::vector<TransferStatus>>& statuses,
                                              std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

// Shows a completed download in the file manager, selected (under the name it
// was saved as). Errors: not_found "That transfer no longer exists.";
// invalid_input "Only completed downloads can be shown."; invalid_input
// "Invalid path."; the download grant of its folder; internal "Could not
// show the file: {}".
Result<void> reveal_transfer(AppState& state, AppHandle& app, const Uuid& id);

// The members of `paths` (upload sources, each granted) that already have an
// object, or for a folder any object below it, under `prefix`; as given, in
// their order. Every path is examined.
Result<nlohmann::ordered_json> check_remote_conflicts(AppState& state, const Uuid& profile_id,
                                                      const std::string& bucket, const std::string& prefix,
                                                      const std::vector<std::string>& paths);

// The members of `keys` whose last segment already names a file or folder
// directly in `dest_dir` (a granted download folder); as given, in order.
Result<nlohmann::ordered_json> check_local_conflicts(AppState& state, const std::string& dest_dir,
                                                     const std::vector<std::string>& keys);

// enqueue_downloads: the grant of `dest_dir`, then the plan.
Result<Uuid> enqueue_downloads(AppState& state, const Uuid& profile_id, const std::string& bucket,
                               const std::vector<RemoteItem>& items, const std::string& dest_dir,
                               LocalConflict conflict);

}  // namespace orvane

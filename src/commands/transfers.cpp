/*
 * Carries out the commands that list and steer the transfer queue, reveal a finished download and
 * look for name conflicts before a transfer starts. The entry functions at the end read named
 * arguments from the context, call the manager or one of the public functions, and wrap the
 * outcome as a reply. Queue state lives in the transfer manager held by AppState; nothing is kept
 * here between calls. Local paths have to pass the grants in AppState before they are looked up on
 * disk or shown.
 */
#include "commands/transfers.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "aws/client_cache.hpp"
#include "aws/keys.hpp"
#include "aws/objects.hpp"
#include "commands/command_table.hpp"
#include "commands/transfer_args.hpp"
#include "lib/app_handle.hpp"
#include "lib/utf8.hpp"
#include "security/path_grants.hpp"
#include "state/app_state.hpp"
#include "transfers/paths.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The text around the name in a download's "Saved as \"{}\"." note.
constexpr std::string_view kSavedAsHead = "Saved as \"";
constexpr std::string_view kSavedAsTail = "\".";

// Dereferences without a test, so the manager must be in place before any of these commands runs.
TransferManager& manager_of(AppState& state) { return *state.transfer_manager; }

AppError transfer_gone() { return AppError::make(ErrorCode::NotFound, "That transfer no longer exists."); }

}  // namespace

Result<ojson> list_transfers(AppState& state, const std::optional<std::vector<TransferStatus>>& statuses,
                             std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  // No limit gives 500, a limit of 9000 is cut to 5000, and 0 stays 0.
  std::uint64_t take = std::min(limit.value_or(kDefaultTransferListLimit), kMaxTransferListLimit);
  auto records = manager_of(state).list(statuses, offset.value_or(0), take);
  return serialize_transfer_records(records);
}

Result<void> reveal_transfer(AppState& state, AppHandle& app, const Uuid& id) {
  auto record = manager_of(state).get(id);
  if (!record) return fail(transfer_gone());
  // Both tests are needed: an upload has no local result to show, and an unfinished download may
  // not have its file yet.
  if (record->kind != TransferKind::Download || record->status != TransferStatus::Completed)
    return fail(AppError::make(ErrorCode::InvalidInput, "Only completed downloads can be shown."));

  // The target as planned: the record's destination is display text, in
  // which a name that is not valid UTF-8 no longer names the file.
  fs::path file(record->destination);
  // When the manager has no action for the id, or it is not a Download, the path built from the
  // record's destination stays in use.
  if (auto action = manager_of(state).action(id)) {
    if (const auto* download = std::get_if<Download>(action.get())) file = download->target_path;
  }
  // A download saved under a free name says so in its note; the file is the
  // one under that name.
  if (const auto& note = record->message; note && note->size() >= kSavedAsHead.size() + kSavedAsTail.size() &&
                                          note->starts_with(kSavedAsHead) && note->ends_with(kSavedAsTail)) {
    // For the note Saved as "a (1).txt". the head takes 10 characters and the tail 2, so 9 of the
    // 21 remain: a (1).txt. The size test above matters because head and tail share a quote: an
    // 11-character note could match both, and the subtraction would wrap around.
    std::string saved =
        note->substr(kSavedAsHead.size(), note->size() - kSavedAsHead.size() - kSavedAsTail.size());
    // Replaces the last component and keeps the planned folder. It has to happen before the folder
    // is taken for the grant check, so that the check covers the path really shown.
    file.replace_filename(saved);
  }
  fs::path folder = file.parent_path();
  // A bare file name has no parent, which leaves no folder to check a grant for.
  if (folder.empty()) return fail(AppError::make(ErrorCode::InvalidInput, "Invalid path."));
  // The grant is asked for again at reveal time; a completed record is not enough to open its
  // folder.
  TRY(state.grants->require_download_grant(folder));

  // The error_code overloads report failures through `ec` instead of throwing, so they end up in
  // the message below.
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  std::string problem;
  if (ec) {
    problem = ec.message();
  } else if (!fs::exists(absolute, ec)) {
    problem = fmt::format("\"{}\" does not exist", path_display_text(absolute));
  } else if (!app.opener().reveal_path(absolute, &problem)) {
    // The opener may fail without giving a reason, and the message must not end after its colon.
    if (problem.empty()) problem = "the file manager did not answer";
  } else {
    return {};
  }
  return fail(AppError::with_message(ErrorCode::Internal, fmt::format("Could not show the file: {}", problem)));
}

Result<ojson> check_remote_conflicts(AppState& state, const Uuid& profile_id, const std::string& bucket,
                                     const std::string& prefix, const std::vector<std::string>& paths) {
  auto client = TRY(state.clients->client_for_bucket(profile_id, bucket));
  // Every path is examined, one request at a time: a path left unexamined
  // would be uploaded over an existing object without the user being asked.
  ojson conflicts = ojson::array();
  for (const auto& path : paths) {
    // One path without a grant fails the whole check, so the caller never gets a partial list that
    // looks complete.
    fs::path canonical = TRY(state.grants->require_upload_grant(path));
    std::string name = canonical.filename().string();
    // Without a usable name no object key can be formed, so the path is passed over and not
    // reported as a conflict.
    if (name.empty() || !valid_utf8(name)) continue;
    std::string key = aws::join_key(prefix, name);
    std::error_code ec;
    // The slash confines a folder to its own contents: "docs/" matches "docs/a.txt" but not
    // "docs-old/a.txt". If the file type cannot be read, is_directory gives false and the path is
    // checked as a single object.
    bool conflict = fs::is_directory(canonical, ec)
                        ? TRY(aws::prefix_has_objects(client.client, bucket, key + "/"))
                        : TRY(aws::object_exists(client.client, bucket, key));
    // Adds the caller's own spelling, not the canonical path, so the caller can match the answer
    // to its selection.
    if (conflict) conflicts.push_back(path);
  }
  return conflicts;
}

Result<ojson> check_local_conflicts(AppState& state, const std::string& dest_dir,
                                    const std::vector<std::string>& keys) {
  fs::path destination = TRY(state.grants->require_download_grant(dest_dir));
  ojson conflicts = ojson::array();
  for (const auto& key : keys) {
    auto local = key_to_local_path(destination, aws::key_name(key));
    // A key whose name gives no local path is left out of the answer.
    if (!local) continue;
    std::error_code ec;
    // A lookup that fails counts as no conflict, since exists returns false on an error.
    if (fs::exists(*local, ec)) conflicts.push_back(key);
  }
  return conflicts;
}

namespace {

Outcome list_transfers_entry(AppState& state, CommandContext& ctx) {
  // Leaving the statuses out and sending an empty list differ: the first applies no filter, the
  // second matches nothing.
  auto statuses = OPT_ARG(std::vector<TransferStatus>, "statuses");
  auto offset = OPT_ARG(std::uint64_t, "offset");
  auto limit = OPT_ARG(std::uint64_t, "limit");
  return reply(list_transfers(state, statuses, offset, limit));
}

Outcome transfer_summary_entry(AppState& state, CommandContext&) {
  return reply(Result<ojson>(serialize_transfer_summary(manager_of(state).summary())));
}

Outcome cancel_transfer_entry(AppState& state, CommandContext& ctx) {
  auto id = ARG(Uuid, "id");
  return reply(manager_of(state).cancel(id));
}

Outcome cancel_batch_entry(AppState& state, CommandContext& ctx) {
  auto batch_id = ARG(Uuid, "batchId");
  // No result is looked at, so the reply is success whether or not the batch had anything left to
  // cancel.
  manager_of(state).cancel_batch(batch_id);
  return reply(Result<void>());
}

Outcome cancel_all_transfers_entry(AppState& state, CommandContext&) {
  manager_of(state).cancel_all();
  return reply(Result<void>());
}

Outcome retry_transfer_entry(AppState& state, CommandContext& ctx) {
  auto id = ARG(Uuid, "id");
  return reply(manager_of(state).retry(id));
}

Outcome retry_failed_transfers_entry(AppState& state, CommandContext&) {
  // The reply is the number that the manager returns from the retry.
  return reply(Result<std::uint64_t>(manager_of(state).retry_failed()));
}

Outcome clear_transfers_entry(AppState& state, CommandContext& ctx) {
  auto include_failed = ARG(bool, "includeFailed");
  manager_of(state).clear_finished(include_failed);
  return reply(Result<void>());
}

Outcome reveal_transfer_entry(AppState& state, CommandContext& ctx) {
  auto id = ARG(Uuid, "id");
  return reply(reveal_transfer(state, ctx.app, id));
}

Outcome check_remote_conflicts_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto prefix = ARG(std::string, "prefix");
  auto paths = ARG(std::vector<std::string>, "paths");
  return reply(check_remote_conflicts(state, profile_id, bucket, prefix, paths));
}

Outcome check_local_conflicts_entry(AppState& state, CommandContext& ctx) {
  auto dest_dir = ARG(std::string, "destDir");
  auto keys = ARG(std::vector<std::string>, "keys");
  return reply(check_local_conflicts(state, dest_dir, keys));
}

}  // namespace

// The span points into a static array, so it stays valid after the return; each name is paired
// with the function that serves it.
std::span<const Command> transfers_commands() {
  static const Command entries[] = {
      {"list_transfers", list_transfers_entry},
      {"transfer_summary", transfer_summary_entry},
      {"cancel_transfer", cancel_transfer_entry},
      {"cancel_batch", cancel_batch_entry},
      {"cancel_all_transfers", cancel_all_transfers_entry},
      {"retry_transfer", retry_transfer_entry},
      {"retry_failed_transfers", retry_failed_transfers_entry},
      {"clear_transfers", clear_transfers_entry},
      {"reveal_transfer", reveal_transfer_entry},
      {"check_remote_conflicts", check_remote_conflicts_entry},
      {"check_local_conflicts", check_local_conflicts_entry},
  };
  return entries;
}

}  // namespace orvane

// The commands that plan transfers inside a bucket or out of it: copies and
// moves, renames, downloads and deletes. Uploads are planned elsewhere.
#include <string>
#include <vector>

#include "commands/command_table.hpp"
#include "commands/transfer_args.hpp"
#include "commands/transfers.hpp"
#include "security/path_grants.hpp"
#include "state/app_state.hpp"
#include "transfers/planning.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {

Result<Uuid> enqueue_downloads(AppState& state, const Uuid& profile_id, const std::string& bucket,
                               const std::vector<RemoteItem>& items, const std::string& dest_dir,
                               LocalConflict conflict) {
  // A refused grant returns here, before anything is planned. The plan gets the destination that
  // the grant returned, not the text the caller sent.
  auto destination = TRY(state.grants->require_download_grant(dest_dir));
  return plan_downloads(state.transfer_manager, profile_id, bucket, items, destination, conflict);
}

namespace {

// Replies carry the id as text. An error is moved across unchanged, so the caller sees the
// planner's own code and message.
Outcome reply_id(Result<Uuid> id) {
  if (!id) return reply(Result<std::string>(std::unexpected(std::move(id).error())));
  return reply(Result<std::string>(id->to_string()));
}

Outcome enqueue_copy_entry(AppState& state, CommandContext& ctx) {
  auto args = ARG(CopyArgs, "args");
  // read_copy_args never sets this field, so a copy request cannot carry a rename target; clearing
  // it keeps that true even if the reader or the default changes. Renames have their own entry and
  // planner.
  args.rename_target.reset();
  return reply_id(plan_copy(state.transfer_manager, std::move(args)));
}

Outcome enqueue_rename_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto key = ARG(std::string, "key");
  auto size = ARG(std::uint64_t, "size");
  auto new_name = ARG(std::string, "newName");
  return reply_id(plan_rename(state.transfer_manager, profile_id, bucket, key, size, new_name));
}

// The bucket arrives twice, once as the target and once as the user's confirmation. Both go to
// plan_delete as they are, since nothing is compared here.
Outcome enqueue_delete_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto keys = ARG(std::vector<std::string>, "keys");
  auto prefixes = ARG(std::vector<std::string>, "prefixes");
  auto confirmed = ARG(std::string, "confirmedBucket");
  return reply_id(
      plan_delete(*state.transfer_manager, profile_id, bucket, std::move(keys), std::move(prefixes), confirmed));
}

Outcome enqueue_downloads_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto items = ARG(std::vector<RemoteItem>, "items");
  auto dest_dir = ARG(std::string, "destDir");
  auto conflict = ARG(LocalConflict, "conflict");
  // Goes through enqueue_downloads rather than calling plan_downloads directly, because the folder
  // grant is checked there.
  return reply_id(enqueue_downloads(state, profile_id, bucket, items, dest_dir, conflict));
}

}  // namespace

// The table is static because the returned span only points at it. A new planning command needs a
// row here to be part of the span.
std::span<const Command> transfer_planning_commands() {
  static const Command entries[] = {
      {"enqueue_copy", enqueue_copy_entry},
      {"enqueue_rename", enqueue_rename_entry},
      {"enqueue_delete", enqueue_delete_entry},
      {"enqueue_downloads", enqueue_downloads_entry},
  };
  return entries;
}

}  // namespace orvane

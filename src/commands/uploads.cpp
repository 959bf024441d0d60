// enqueue_uploads: a selection of granted local files and folders planned
// into upload jobs of one bucket and prefix, sharing one batch id.
//
// The walk runs inside the command (on its own task, never on the main
// thread), registered as a planning of the new batch: "cancel all" while a
// large folder is still being walked stops the walk, and its jobs are never
// queued after the cancel.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "commands/transfer_args.hpp"
#include "lib/command_args.hpp"
#include "security/path_grants.hpp"
#include "state/app_state.hpp"
#include "transfers/retry_policy.hpp"
#include "transfers/transfer_manager.hpp"
#include "transfers/upload_planning.hpp"

namespace orvane {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Ends the registration of a planning whatever way the command leaves.
class PlanningScope {
 public:
  PlanningScope(TransferManager& manager, const Uuid& batch_id)
      : manager_(manager), batch_id_(batch_id), token_(manager.begin_planning(batch_id)) {}
  ~PlanningScope() { manager_.end_planning(batch_id_); }
  PlanningScope(const PlanningScope&) = delete;
  PlanningScope& operator=(const PlanningScope&) = delete;
  const rt::CancellationToken& token() const { return token_; }

 private:
  TransferManager& manager_;
  Uuid batch_id_;
  rt::CancellationToken token_;
};

Result<ojson> enqueue_uploads(AppState& state, const Uuid& profile_id, const std::string& bucket,
                              const std::string& prefix, const std::vector<std::string>& paths,
                              RemoteConflict conflict) {
  std::vector<fs::path> selected;
  selected.reserve(paths.size());
  for (const std::string& path : paths) selected.push_back(TRY(state.grants->require_upload_grant(path)));
  if (selected.empty()) return fail(AppError::with_message(ErrorCode::InvalidInput, "Nothing to upload."));

  TransferManager& manager = *state.transfer_manager;
  UploadPlanOptions options;
  options.bucket = bucket;
  options.prefix = prefix;
  options.conflict = conflict;
  options.ignore_system_files = manager.settings().ignore_system_files;

  const Uuid batch_id = Uuid::new_v4();
  PlanningScope planning(manager, batch_id);
  options.cancel = &planning.token();
  UploadPlan plan = TRY(plan_uploads(selected, options));
  const bool had_jobs = !plan.jobs.empty();
  auto ids = manager.enqueue_planned(profile_id, batch_id, planning.token(), std::move(plan.jobs));
  // Cancelled before the jobs went in: they were dropped, none is queued.
  // A cancel that came after finds and cancels them like any other jobs.
  if (had_jobs && ids.empty()) return fail(cancelled_error());

  ojson out = ojson::object();
  out["batchId"] = batch_id.to_string();
  out["stats"] = upload_stats_to_json(plan.stats);
  return out;
}

Outcome enqueue_uploads_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto prefix = ARG(std::string, "prefix");
  auto paths = ARG(std::vector<std::string>, "paths");
  auto conflict = ARG(RemoteConflict, "conflict");
  return reply(enqueue_uploads(state, profile_id, bucket, prefix, paths, conflict));
}

}  // namespace

std::span<const Command> uploads_commands() {
  static const Command entries[] = {
      {"enqueue_uploads", enqueue_uploads_entry},
  };
  return entries;
}

}  // namespace orvane

#include "transfers/planning.hpp"

#include <exception>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "aws/client_cache.hpp"
#include "aws/keys.hpp"
#include "aws/prefix_listing.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "profiles/validation.hpp"
#include "runtime/runtime.hpp"
#include "transfers/paths.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {

namespace {

constexpr std::string_view kPlannerLog = "orvane_lib::transfers::planner";

AppError invalid(std::string_view message) { return AppError::make(ErrorCode::InvalidInput, message); }

AppError same_place_error(std::string_view name) {
  return invalid(fmt::format(
      "Two of the selected items are named \"{}\" and would land in the same place. Choose them separately.", name));
}

bool is_folder_key(std::string_view key) { return key.ends_with('/'); }

// Two keys of one download that would be saved as one local file: under
// "overwrite" one would silently replace the other, under "rename" and
// "skip" which object ends up under which name would depend on timing.
AppError same_local_file_error(std::string_view first_key, std::string_view second_key,
                               std::string_view relative_path) {
  if (first_key == second_key) return invalid(fmt::format("\"{}\" is selected twice.", first_key));
  return invalid(fmt::format("\"{}\" and \"{}\" would both be saved as \"{}\". Download them separately.",
                             first_key, second_key, relative_path));
}

// A local target as text relative to the download's destination folder.
std::string relative_text(const std::filesystem::path& target, const std::filesystem::path& destination) {
  return replace_invalid_utf8(target.lexically_relative(destination).generic_string());
}

// Every local path a download's folder listings have planned so far, to
// refuse a second key that lands on one of them.
//
// Listed keys are unique and each one's path below the destination starts
// with its selected folder's (sanitized) name, which the selection check
// keeps unique. So two listed keys can share a path only when at least one
// was changed by the mapping (a replaced character, a reserved name, an
// empty segment, a folder marker's trailing "/"). Keys mapped unchanged,
// nearly all of them, are kept as a 64-bit hash of their path and the index
// of their folder (their key is that folder's base prefix and the path);
// changed ones, and the selected objects, with their path and key in full.
// So a large folder costs a few dozen bytes an object, not its paths.
class PlannedLocalPaths {
 public:
  // A selected object, placed directly in the destination.
  void add_selected(std::string relative, std::string key) { changed_.emplace(std::move(relative), std::move(key)); }

  // A selected folder whose objects are listed; returns its index.
  std::uint32_t add_folder(std::string base) {
    bases_.push_back(std::move(base));
    return static_cast<std::uint32_t>(bases_.size() - 1);
  }

  // Plans `key`, listed under the folder of index `folder`: `relative_key`
  // is its part below the folder's base prefix, `relative` its local path
  // below the destination. Returns the key planned there before, if any.
  std::optional<std::string> add(std::uint32_t folder, std::string_view relative_key, const std::string& relative,
                                 std::string_view key) {
    if (auto it = changed_.find(relative); it != changed_.end()) return it->second;
    const std::size_t hash = std::hash<std::string_view>{}(relative);
    if (relative == relative_key) {
      unchanged_.emplace(hash, folder);
      return std::nullopt;
    }
    if (auto it = unchanged_.find(hash); it != unchanged_.end()) return bases_.at(it->second) + relative;
    changed_.emplace(relative, std::string(key));
    return std::nullopt;
  }

 private:
  std::vector<std::string> bases_;
  std::unordered_map<std::string, std::string> changed_;
  std::unordered_map<std::size_t, std::uint32_t> unchanged_;
};

Result<ProfileClient> planning_client(TransferManager& manager, const Uuid& profile_id, std::string_view bucket) {
  const auto& clients = manager.clients();
  if (!clients) return fail(AppError::make(ErrorCode::Internal, "No connection profiles are available."));
  return clients->client_for_bucket(profile_id, bucket);
}

// Runs a planning task's body and always ends the planning, so that no
// failure (an exception included) leaves the batch counted as planning and
// the queue never idle.
template <class Body>
void run_planning(TransferManager& manager, const Uuid& batch_id, const Uuid& profile_id, Body body,
                  bool log_failure) {
  std::optional<AppError> failure;
  try {
    failure = body();
  } catch (const std::exception& e) {
    failure = AppError::full(ErrorCode::Internal, "Unexpected failure.", e.what(), false);
  } catch (...) {
    failure = AppError::make(ErrorCode::Internal, "Unexpected failure.");
  }
  if (failure) {
    if (log_failure) log::warn(kPlannerLog, "folder download planning stopped", {{"error", failure->message}});
    manager.push_notice(batch_id, profile_id, std::move(*failure));
  }
  manager.end_planning(batch_id);
}

struct FolderPair {
  std::string source;       // the selected folder's key
  std::string destination;  // ends with "/"
};

// Lists every object under `prefix`, page by page, and enqueues for each
// page the jobs `plan_entry(entry, jobs)` adds. `plan_entry` returns the
// error that stops the planning; the rest of that page is still planned and
// enqueued before the error is returned, so what was valid is not lost.
template <class PlanEntry>
std::optional<AppError> plan_listed_folder(TransferManager& manager, const sdk::S3Client& client,
                                           const Uuid& profile_id, const Uuid& batch_id, std::string_view bucket,
                                           std::string_view prefix, const rt::CancellationToken& token,
                                           PlanEntry&& plan_entry) {
  std::optional<std::string> next;
  for (;;) {
    auto page = aws::list_prefix_page(client, bucket, prefix, next, token);
    if (!page) return std::move(page).error();
    std::vector<JobSpec> jobs;
    std::optional<AppError> failed;
    for (const auto& entry : page->objects) {
      if (auto failure = plan_entry(entry, jobs)) failed = std::move(failure);
    }
    if (!jobs.empty()) manager.enqueue_planned(profile_id, batch_id, token, std::move(jobs));
    if (failed) return failed;
    if (!page->truncated || !page->next_token) return std::nullopt;
    next = std::move(page->next_token);
  }
}

void expand_copy_folders(std::shared_ptr<TransferManager> manager, CopyArgs args, std::vector<FolderPair> folders,
                         rt::CancellationToken token, Uuid batch_id) {
  run_planning(
      *manager, batch_id, args.profile_id,
      [&]() -> std::optional<AppError> {
        auto client = planning_client(*manager, args.profile_id, args.src_bucket);
        if (!client) return std::move(client).error();
        for (const auto& folder : folders) {
          auto failed = plan_listed_folder(
              *manager, client->client, args.profile_id, batch_id, args.src_bucket, folder.source, token,
              [&](const aws::ObjectEntry& entry, std::vector<JobSpec>& jobs) -> std::optional<AppError> {
                if (!entry.key.starts_with(folder.source)) {
                  return AppError::make(ErrorCode::Internal,
                                        fmt::format("Key \"{}\" is not under \"{}\"", entry.key, folder.source));
                }
                std::string dst_key = folder.destination + entry.key.substr(folder.source.size());
                if (auto valid = aws::validate_object_key(dst_key); !valid) return std::move(valid).error();
                jobs.push_back(copy_job_spec(args, entry.key, std::move(dst_key), entry.size));
                return std::nullopt;
              });
          if (failed) return failed;
        }
        return std::nullopt;
      },
      /*log_failure=*/false);
}

struct DownloadPlanning {
  Uuid profile_id;
  std::string bucket;
  std::vector<std::string> folders;
  std::filesystem::path destination;
  LocalConflict conflict = LocalConflict::Rename;
  Uuid batch_id;
  rt::CancellationToken token;
  PlannedLocalPaths planned;  // holds the selected objects' paths at the start
};

void expand_download_folders(std::shared_ptr<TransferManager> manager, DownloadPlanning p) {
  run_planning(
      *manager, p.batch_id, p.profile_id,
      [&]() -> std::optional<AppError> {
        auto client = planning_client(*manager, p.profile_id, p.bucket);
        if (!client) return std::move(client).error();
        for (const auto& folder : p.folders) {
          // Relative to the folder's parent, so the folder itself is
          // recreated by name in the destination.
          const std::string base = aws::parent_prefix(folder);
          const std::uint32_t folder_index = p.planned.add_folder(base);
          auto failed = plan_listed_folder(
              *manager, client->client, p.profile_id, p.batch_id, p.bucket, folder, p.token,
              [&](const aws::ObjectEntry& entry, std::vector<JobSpec>& jobs) -> std::optional<AppError> {
                // A prefix listing names no other key; such a key gets no job.
                if (!entry.key.starts_with(base)) return std::nullopt;
                const std::string_view relative_key = std::string_view(entry.key).substr(base.size());
                auto target = key_to_local_path(p.destination, relative_key);
                if (!target) return std::move(target).error();
                const std::string relative = relative_text(*target, p.destination);
                if (auto earlier = p.planned.add(folder_index, relative_key, relative, entry.key)) {
                  return same_local_file_error(*earlier, entry.key, relative);
                }
                jobs.push_back(download_job_spec(p.bucket, entry.key, entry.size, *target, p.conflict));
                return std::nullopt;
              });
          if (failed) return failed;
        }
        return std::nullopt;
      },
      /*log_failure=*/true);
}

// The destination key of a selected item without a rename target.
std::string copy_destination_key(std::string_view dst_prefix, std::string_view item_key) {
  std::string key(dst_prefix);
  if (!key.empty() && !key.ends_with('/')) key += '/';
  key += aws::key_name(item_key);
  if (is_folder_key(item_key)) key += '/';
  return key;
}

}  // namespace

JobSpec copy_job_spec(const CopyArgs& args, std::string_view src_key, std::string dst_key, std::uint64_t size) {
  JobSpec spec;
  spec.kind = args.mode == CopyMode::Move ? TransferKind::Move : TransferKind::Copy;
  spec.name = aws::key_name(src_key);
  spec.key = std::string(src_key);
  spec.bucket = args.src_bucket;
  spec.destination = args.dst_bucket + "/" + dst_key;
  spec.action =
      CopyMove{args.src_bucket, std::string(src_key), args.dst_bucket, std::move(dst_key), args.conflict, args.mode};
  spec.bytes_total = size;
  return spec;
}

Result<Uuid> plan_copy(const std::shared_ptr<TransferManager>& manager, CopyArgs args) {
  const bool same_bucket = args.src_bucket == args.dst_bucket;
  if (args.mode == CopyMode::Move && !same_bucket && !args.confirm_cross_bucket)
    return fail(invalid("Moving objects to a different bucket must be confirmed."));
  if (args.items.empty()) return fail(invalid("Nothing is selected."));
  if (args.rename_target && args.items.size() != 1) return fail(invalid("Rename works on exactly one item."));

  std::vector<JobSpec> jobs;
  std::vector<FolderPair> folders;
  // Every destination key of the selection: two items landing on one key
  // would overwrite each other (and a move would then delete both sources).
  std::set<std::string> destinations;
  for (const auto& item : args.items) {
    TRY_VOID(aws::validate_object_key(item.key));
    std::string dst_key = args.rename_target ? *args.rename_target : copy_destination_key(args.dst_prefix, item.key);
    TRY_VOID(aws::validate_object_key(dst_key));
    if (same_bucket && dst_key == item.key)
      return fail(invalid(fmt::format("\"{}\" is already in that location.", aws::key_name(item.key))));
    if (!destinations.insert(dst_key).second) return fail(same_place_error(aws::key_name(item.key)));
    if (is_folder_key(item.key)) {
      if (same_bucket && dst_key.starts_with(item.key))
        return fail(invalid("A folder cannot be copied or moved into itself."));
      if (!dst_key.ends_with('/')) dst_key += '/';
      folders.push_back(FolderPair{item.key, std::move(dst_key)});
    } else {
      jobs.push_back(copy_job_spec(args, item.key, std::move(dst_key), item.size));
    }
  }

  Uuid batch_id = Uuid::new_v4();
  if (folders.empty()) {
    if (!jobs.empty()) manager->enqueue(args.profile_id, batch_id, std::move(jobs));
    return batch_id;
  }
  // Registered before the command answers, so every summary sent after it
  // counts the planning until the task ends it; the selected objects go in
  // under the planning's token, so a cancel of everything that comes in
  // between leaves no job of the batch behind.
  rt::CancellationToken token = manager->begin_planning(batch_id);
  if (!jobs.empty()) manager->enqueue_planned(args.profile_id, batch_id, token, std::move(jobs));
  rt::spawn([manager, args, folders = std::move(folders), token, batch_id]() mutable {
    expand_copy_folders(std::move(manager), std::move(args), std::move(folders), std::move(token), batch_id);
  });
  return batch_id;
}

Result<Uuid> plan_rename(const std::shared_ptr<TransferManager>& manager, const Uuid& profile_id,
                         const std::string& bucket, const std::string& key, std::uint64_t size,
                         std::string_view new_name) {
  std::string name(trim_unicode(new_name));
  TRY_VOID(aws::validate_item_name(name));
  std::string new_key = aws::parent_prefix(key) + name;
  if (is_folder_key(key)) new_key += '/';
  TRY_VOID(aws::validate_object_key(new_key));

  auto client = TRY(planning_client(*manager, profile_id, bucket));
  bool exists = is_folder_key(new_key) ? TRY(aws::prefix_has_objects(client.client, bucket, new_key))
                                       : TRY(aws::object_exists(client.client, bucket, new_key));
  if (exists) return fail(AppError::make(ErrorCode::AlreadyExists, fmt::format("\"{}\" already exists here.", name)));

  CopyArgs args;
  args.profile_id = profile_id;
  args.src_bucket = bucket;
  args.items = {RemoteItem{key, size}};
  args.dst_bucket = bucket;
  args.mode = CopyMode::Move;
  args.conflict = RemoteConflict::Skip;
  args.rename_target = std::move(new_key);
  return plan_copy(manager, std::move(args));
}

JobSpec download_job_spec(std::string_view bucket, std::string_view key, std::uint64_t size,
                          const std::filesystem::path& target, LocalConflict conflict) {
  JobSpec spec;
  spec.kind = TransferKind::Download;
  spec.name = aws::key_name(key);
  spec.key = std::string(key);
  spec.bucket = std::string(bucket);
  spec.destination = lossy_path_text(target);
  spec.action = Download{std::string(bucket), std::string(key), target, conflict};
  spec.bytes_total = size;
  return spec;
}

Result<Uuid> plan_downloads(const std::shared_ptr<TransferManager>& manager, const Uuid& profile_id,
                            const std::string& bucket, const std::vector<RemoteItem>& items,
                            const std::filesystem::path& destination, LocalConflict conflict) {
  Uuid batch_id = Uuid::new_v4();
  std::vector<JobSpec> jobs;
  std::vector<std::string> folders;
  PlannedLocalPaths planned;
  // The local path of every selected object and of every selected folder's
  // own name, and the key that lands there. Folders are recreated by name,
  // so distinct names here keep the listed objects of different folders
  // apart too.
  std::map<std::filesystem::path, std::string> targets;
  for (const auto& item : items) {
    TRY_VOID(aws::validate_object_key(item.key));
    if (is_folder_key(item.key)) {
      if (auto root = key_to_local_path(destination, aws::key_name(item.key))) {
        if (auto [at, added] = targets.emplace(*root, item.key); !added)
          return fail(same_local_file_error(at->second, item.key, relative_text(*root, destination)));
      }
      folders.push_back(item.key);
      continue;
    }
    auto slash = item.key.rfind('/');
    std::string_view file_name =
        slash == std::string::npos ? std::string_view(item.key) : std::string_view(item.key).substr(slash + 1);
    auto target = TRY(key_to_local_path(destination, file_name));
    if (auto [at, added] = targets.emplace(target, item.key); !added)
      return fail(same_local_file_error(at->second, item.key, relative_text(target, destination)));
    planned.add_selected(relative_text(target, destination), item.key);
    jobs.push_back(download_job_spec(bucket, item.key, item.size, target, conflict));
  }

  if (folders.empty()) {
    if (!jobs.empty()) manager->enqueue(profile_id, batch_id, std::move(jobs));
    return batch_id;
  }
  // As for copies: the planning first, the selected objects under its token.
  DownloadPlanning planning{profile_id, bucket, std::move(folders), destination, conflict, batch_id,
                            manager->begin_planning(batch_id), std::move(planned)};
  if (!jobs.empty()) manager->enqueue_planned(profile_id, batch_id, planning.token, std::move(jobs));
  rt::spawn([manager, planning = std::move(planning)]() mutable {
    expand_download_folders(std::move(manager), std::move(planning));
  });
  return batch_id;
}

Result<Uuid> plan_delete(TransferManager& manager, const Uuid& profile_id, const std::string& bucket,
                         std::vector<std::string> keys, std::vector<std::string> prefixes,
                         std::string_view confirmed_bucket) {
  if (confirmed_bucket != bucket) return fail(invalid("The delete confirmation does not match the target bucket."));
  if (keys.empty() && prefixes.empty()) return fail(invalid("Nothing is selected."));
  for (const auto& key : keys) TRY_VOID(aws::validate_object_key(key));
  for (const auto& prefix : prefixes) TRY_VOID(aws::validate_object_key(prefix));
  for (const auto& prefix : prefixes)
    if (!prefix.ends_with('/')) return fail(invalid("Folder prefixes must end with \"/\"."));

  JobSpec spec;
  spec.kind = TransferKind::Delete;
  std::size_t count = keys.size() + prefixes.size();
  const std::string& first = keys.empty() ? prefixes.front() : keys.front();
  spec.name = count == 1 ? aws::key_name(first) : fmt::format("{} items", count);
  spec.key = first;
  spec.bucket = bucket;
  spec.destination = bucket;
  spec.action = Delete{bucket, std::move(keys), std::move(prefixes)};
  spec.bytes_total = 0;
  std::vector<JobSpec> specs;
  specs.push_back(std::move(spec));
  auto ids = manager.enqueue(profile_id, std::nullopt, std::move(specs));
  return ids.front();
}

}  // namespace orvane

#include "transfers/planning.hpp"

#include <algorithm>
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

// Every local path a download's folder listings have planned so far, as a
// file or as a folder, to leave out a later key whose file would land on a
// planned path, or below a planned file, or whose folder marker would land
// on a planned file. (A file and a folder cannot share a name: whichever
// job ran second would fail on the other.)
//
// Listed keys are unique and each one's path below the destination starts
// with its selected folder's (sanitized) name, which the selection check
// keeps unique. Paths that equal their key's text below the folder's base
// prefix, nearly all of them, are kept as a 64-bit hash of the path and the
// index of their folder, from which the key is rebuilt for the notice;
// others (a replaced character, a reserved name, an empty segment) and the
// selected objects with their path and key in full. So a large folder costs
// a few dozen bytes an object and a folder, not its paths.
class PlannedLocalPaths {
 public:
  // A selected object, placed directly in the destination.
  void add_selected(std::string relative, std::string key) {
    changed_.emplace(std::move(relative), Changed{std::move(key), false});
  }

  // A selected folder whose objects are listed; returns its index.
  std::uint32_t add_folder(std::string base) {
    bases_.push_back(std::move(base));
    return static_cast<std::uint32_t>(bases_.size() - 1);
  }

  // An earlier key and the local path of it that a later key needs.
  struct Collision {
    std::string key;
    std::string path;
  };

  // Plans `key`, listed under the folder of index `folder`: `relative_key`
  // is its part below the folder's base prefix, `relative` its local path
  // below the destination ("/"-separated), a folder when the key ends in
  // "/". Returns the earlier key it collides with and where, planning
  // nothing then.
  std::optional<Collision> add(std::uint32_t folder, std::string_view relative_key, std::string_view relative,
                               std::string_view key) {
    const bool is_folder = key.ends_with('/');
    if (auto earlier = find(relative); earlier && (!is_folder || !earlier->folder)) {
      return Collision{key_of(*earlier, relative), std::string(relative)};
    }
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
      const std::string_view above = relative.substr(0, slash);
      if (auto earlier = find(above); earlier && !earlier->folder) {
        return Collision{key_of(*earlier, above), std::string(above)};
      }
    }
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
      record(folder, relative_key, relative.substr(0, slash), key, true, false);
    }
    record(folder, relative_key, relative, key, is_folder, true);
    return std::nullopt;
  }

 private:
  struct Changed {
    std::string key;
    bool folder = false;
  };
  struct Unchanged {
    std::uint32_t folder = 0;
    bool is_folder = false;
  };
  // A planned path: kept in full (`changed`), or by its hash.
  struct Found {
    const Changed* changed = nullptr;
    Unchanged unchanged;
    bool folder = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::optional<Found> find(std::string_view path) const {
    if (auto it = changed_.find(path); it != changed_.end()) return Found{&it->second, {}, it->second.folder};
    if (auto it = unchanged_.find(TextHash{}(path)); it != unchanged_.end()) {
      return Found{nullptr, it->second, it->second.is_folder};
    }
    return std::nullopt;
  }

  // The key that planned `path`, as found there.
  std::string key_of(const Found& found, std::string_view path) const {
    if (found.changed) return found.changed->key;
    std::string key = bases_.at(found.unchanged.folder) + std::string(path);
    if (found.folder) key += '/';
    return key;
  }

  // Records `path`, the key's own (`own`) or one of its folders, unless it
  // is planned already.
  void record(std::uint32_t folder, std::string_view relative_key, std::string_view path, std::string_view key,
              bool is_folder, bool own) {
    if (find(path)) return;
    // The path is the key's text below the base when that text (up to the
    // folder's "/" for a folder) is the path itself.
    const bool unchanged = own ? (path == relative_key || (is_folder && relative_key.size() == path.size() + 1 &&
                                                           relative_key.starts_with(path)))
                               : relative_key.size() > path.size() && relative_key.starts_with(path) &&
                                     relative_key[path.size()] == '/';
    if (unchanged) {
      unchanged_.emplace(TextHash{}(path), Unchanged{folder, is_folder});
    } else if (own) {
      changed_.emplace(std::string(path), Changed{std::string(key), is_folder});
    } else {
      changed_.emplace(std::string(path), Changed{folder_key(relative_key, path, key), true});
    }
  }

  // The key of the folder `path` (one of the key's folders, whose name was
  // changed): the key cut after as many non-empty segments as the path has.
  static std::string folder_key(std::string_view relative_key, std::string_view path, std::string_view key) {
    const std::string_view base = key.substr(0, key.size() - relative_key.size());
    auto segments = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1;
    for (std::size_t at = 0; at < relative_key.size(); ++at) {
      if (relative_key[at] == '/' && at > 0 && relative_key[at - 1] != '/' && --segments == 0) {
        return std::string(base) + std::string(relative_key.substr(0, at + 1));
      }
    }
    return std::string(key);
  }

  std::vector<std::string> bases_;
  std::unordered_map<std::string, Changed, TextHash, std::equal_to<>> changed_;
  std::unordered_map<std::size_t, Unchanged> unchanged_;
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

// The keys a download's folder listings left out because their local path
// collides with an earlier key's: counted, and the first few kept to be
// named.
class LeftOutKeys {
 public:
  void add(std::string key, std::string_view earlier, std::string_view relative) {
    ++count_;
    if (named_.size() < kNamedInMessage) named_.push_back(fmt::format("\"{}\"", key));
    if (pairs_.size() < kPairsInDetail) {
      pairs_.push_back(fmt::format("\"{}\" and \"{}\" would both use the local name \"{}\"", key, earlier, relative));
    }
  }

  // The notice's error, none when nothing was left out.
  std::optional<AppError> error() const {
    if (count_ == 0) return std::nullopt;
    std::string names;
    for (std::size_t i = 0; i < named_.size(); ++i) {
      if (i > 0) names += i + 1 == named_.size() && count_ == named_.size() ? " and " : ", ";
      names += named_[i];
    }
    if (count_ > named_.size()) names += fmt::format(" and {} more", count_ - named_.size());
    std::string message =
        count_ == 1 ? fmt::format("1 object was not downloaded because its local name collides with another object "
                                  "of the download: {}.",
                                  names)
                    : fmt::format("{} objects were not downloaded because their local names collide with other "
                                  "objects of the download: {}.",
                                  count_, names);
    std::string detail;
    for (const auto& pair : pairs_) detail += (detail.empty() ? "" : "; ") + pair;
    return AppError::full(ErrorCode::Conflict, std::move(message), std::move(detail), false);
  }

 private:
  static constexpr std::size_t kNamedInMessage = 5;
  static constexpr std::size_t kPairsInDetail = 20;
  std::size_t count_ = 0;
  std::vector<std::string> named_;
  std::vector<std::string> pairs_;
};

void expand_download_folders(std::shared_ptr<TransferManager> manager, DownloadPlanning p) {
  run_planning(
      *manager, p.batch_id, p.profile_id,
      [&]() -> std::optional<AppError> {
        auto client = planning_client(*manager, p.profile_id, p.bucket);
        if (!client) return std::move(client).error();
        // A key whose local path collides with an earlier one's gets no job,
        // and the download goes on with the rest: it ends with one notice
        // naming what was left out.
        LeftOutKeys left_out;
        std::optional<AppError> stopped;
        for (const auto& folder : p.folders) {
          // Relative to the folder's parent, so the folder itself is
          // recreated by name in the destination.
          const std::string base = aws::parent_prefix(folder);
          const std::uint32_t folder_index = p.planned.add_folder(base);
          stopped = plan_listed_folder(
              *manager, client->client, p.profile_id, p.batch_id, p.bucket, folder, p.token,
              [&](const aws::ObjectEntry& entry, std::vector<JobSpec>& jobs) -> std::optional<AppError> {
                // A prefix listing names no other key; such a key gets no job.
                if (!entry.key.starts_with(base)) return std::nullopt;
                const std::string_view relative_key = std::string_view(entry.key).substr(base.size());
                auto target = key_to_local_path(p.destination, relative_key);
                if (!target) return std::move(target).error();
                const std::string relative = relative_text(*target, p.destination);
                if (auto collision = p.planned.add(folder_index, relative_key, relative, entry.key)) {
                  left_out.add(entry.key, collision->key, collision->path);
                  return std::nullopt;
                }
                jobs.push_back(download_job_spec(p.bucket, entry.key, entry.size, *target, p.conflict));
                return std::nullopt;
              });
          if (stopped) break;
        }
        if (auto notice = left_out.error(); notice && !p.token.is_cancelled()) {
          manager->push_notice(p.batch_id, p.profile_id, std::move(*notice));
        }
        return stopped;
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

/*
 * Builds the job list for a selection by reading directory metadata; no file is opened for its
 * content. plan_uploads drops repeated paths, decides whether keys must be tracked, and hands each
 * selected item to one Planner, which collects jobs and counters in a single plan. A selected file
 * becomes one job, while a folder is walked recursively with the key prefix growing by one name
 * per level. Both routes end in add_job, where duplicate keys, the job limit and periodic
 * cancellation are checked. Errors travel up as Result values, and the plan is taken out only
 * after every item succeeded.
 */
#include "transfers/upload_planning.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "aws/keys.hpp"
#include "lib/utf8.hpp"
#include "transfers/paths.hpp"
#include "transfers/retry_policy.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

AppError io_failure(int err) {
  return app_error_from_io(std::error_code(err, std::generic_category()), io_error_description(err));
}

AppError invalid(std::string message) { return AppError::with_message(ErrorCode::InvalidInput, std::move(message)); }

// The path as text, bytes that are not UTF-8 shown as U+FFFD.
std::string display_text(const fs::path& path) { return replace_invalid_utf8(path.native()); }

enum class EntryKind { File, Folder, Link, Special };

struct Entry {
  EntryKind kind;
  std::uint64_t size;
};

// The entry itself, links not followed.
Result<Entry> examine(const fs::path& path) {
  // lstat describes a link itself, where stat would report its target and let a walk leave the
  // folder or run in a circle.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(io_failure(errno));
  if (S_ISLNK(st.st_mode)) return Entry{EntryKind::Link, 0};
  if (S_ISDIR(st.st_mode)) return Entry{EntryKind::Folder, 0};
  if (S_ISREG(st.st_mode)) return Entry{EntryKind::File, static_cast<std::uint64_t>(st.st_size)};
  return Entry{EntryKind::Special, 0};
}

// The names of a folder's entries, without "." and "..".
Result<std::vector<std::string>> read_dir_entries(const fs::path& folder) {
  // The deleter closes the directory on every return path, and unique_ptr does not call it when
  // opendir gave null.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
  if (!dir) return fail(io_failure(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call so that an older value is not taken for a failure.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(io_failure(errno));
      break;
    }
    // This view points into storage that the next readdir may overwrite, so a kept name is copied
    // into the vector.
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

// Holds the state of one planning run. The options are kept by reference and must outlive the
// planner; take() moves the plan out, so it is called once, last.
class Planner {
 public:
  Planner(const UploadPlanOptions& options, bool track_keys)
      : options_(options), base_(upload_base_prefix(options.prefix)), track_keys_(track_keys) {}

  Result<void> plan_selected(const fs::path& path) {
    TRY_VOID(check_cancel());
    Entry entry = TRY(examine(path));
    const std::string name = path.filename().string();
    // A path such as "/" has an empty filename and could give no key.
    if (name.empty() || !valid_utf8(name)) {
      return fail(invalid(fmt::format("\"{}\" has a name that is not valid UTF-8.", display_text(path))));
    }
    switch (entry.kind) {
      case EntryKind::Link:
        ++plan_.stats.skipped_links;
        return {};
      case EntryKind::Folder:
        // With prefix "docs" and the selected folder "photos", the walk starts at "docs/photos/".
        return walk(path, base_ + name + "/");
      case EntryKind::Special:
        return fail(invalid(fmt::format("\"{}\" is not a regular file.", display_text(path))));
      case EntryKind::File:
        return add_file(path, base_ + name, name, entry.size);
    }
    return {};
  }

  UploadPlan take() { return std::move(plan_); }

 private:
  Result<void> check_cancel() {
    if (options_.cancel && options_.cancel->is_cancelled()) return fail(cancelled_error());
    return {};
  }

  Result<void> add_job(JobSpec spec) {
    // Folder markers pass through here too, so two empty folders named "photos" collide on the
    // same marker key. Without tracking, no key is stored.
    if (track_keys_ && !keys_.insert(spec.key).second) {
      return fail(invalid(fmt::format(
          "Two of the selected items would be uploaded to the same key \"{}\". Upload items with the same name "
          "separately.",
          spec.key)));
    }
    plan_.jobs.push_back(std::move(spec));
    // Tested after the push, so exactly max_jobs jobs are accepted and the next one fails the
    // plan.
    if (plan_.jobs.size() > options_.max_jobs) {
      return fail(invalid(
          fmt::format("That selection has more than {} files. Upload it in smaller parts.", options_.max_jobs)));
    }
    // True at 256, 512 and so on. walk checks once per folder, so this lets a cancellation stop
    // the planning inside one huge flat folder.
    if ((plan_.jobs.size() & 0xff) == 0) TRY_VOID(check_cancel());
    return {};
  }

  Result<void> add_file(const fs::path& path, std::string key, const std::string& name, std::uint64_t size) {
    TRY_VOID(aws::validate_object_key(key));
    ++plan_.stats.files;
    plan_.stats.bytes += size;
    return add_job(upload_job_spec(path, options_.bucket, key, name, size, options_.conflict));
  }

  // Walks `folder`; `key_prefix` is
  // the key every entry's name is appended to.
  Result<void> walk(const fs::path& folder, const std::string& key_prefix) {
    TRY_VOID(check_cancel());
    std::vector<std::string> names = TRY(read_dir_entries(folder));
    if (names.size() > 1) sort_walk_entries(names);
    ++plan_.stats.folders;
    bool has_content = false;
    for (const std::string& name : names) {
      const fs::path path = folder / name;
      // An entry that vanished since the listing makes this fail, and with it the whole plan.
      Entry entry = TRY(examine(path));
      if (entry.kind == EntryKind::Link) {
        ++plan_.stats.skipped_links;
        continue;
      }
      // Applies to folders as well as files, but not to directly selected items, which
      // plan_selected takes whatever their name. Links were counted above, so a link named
      // "Thumbs.db" counts as a link.
      if (options_.ignore_system_files && is_system_file_name(name)) {
        ++plan_.stats.skipped_system_files;
        continue;
      }
      // FIFOs, sockets and devices hold no file content to upload (reading a
      // FIFO would wait for a writer).
      if (entry.kind == EntryKind::Special) continue;
      const std::string suffix = TRY(relative_path_to_key(fs::path(name)));
      if (entry.kind == EntryKind::Folder) {
        TRY_VOID(walk(path, key_prefix + suffix + "/"));
      } else {
        TRY_VOID(add_file(path, key_prefix + suffix, name, entry.size));
      }
      // A subfolder counts as content even when empty, because it plans its own marker. A folder
      // holding only skipped entries stays without content and gets one.
      has_content = true;
    }
    if (!has_content) {
      // A folder without content: the marker stands for it (for the selected
      // folder itself that is its folder prefix).
      const std::string& marker = key_prefix;
      JobSpec spec;
      spec.kind = TransferKind::Upload;
      spec.name = aws::key_name(marker);
      spec.key = marker;
      spec.bucket = options_.bucket;
      spec.destination = marker;
      spec.source_path = folder;
      spec.bytes_total = 0;
      spec.action = FolderMarker{options_.bucket, marker};
      TRY_VOID(add_job(std::move(spec)));
    }
    return {};
  }

  const UploadPlanOptions& options_;
  const std::string base_;
  const bool track_keys_;
  std::unordered_set<std::string> keys_;
  UploadPlan plan_;
};

}  // namespace

nlohmann::ordered_json upload_stats_to_json(const UploadStats& stats) {
  // ordered_json keeps insertion order, where plain nlohmann::json would sort the keys by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["files"] = stats.files;
  out["folders"] = stats.folders;
  out["bytes"] = stats.bytes;
  out["skippedLinks"] = stats.skipped_links;
  out["skippedSystemFiles"] = stats.skipped_system_files;
  return out;
}

std::string upload_base_prefix(const std::string& prefix) {
  if (prefix.empty() || prefix.ends_with('/')) return prefix;
  return prefix + "/";
}

bool is_system_file_name(std::string_view name) {
  return name == ".DS_Store" || name == "Thumbs.db" || name == "desktop.ini" || name == ".localized";
}

void sort_walk_entries(std::vector<std::string>& names) {
  // std::string compares its bytes as unsigned values, like memcmp.
  std::stable_sort(names.begin(), names.end());
}

JobSpec upload_job_spec(const fs::path& local_path, const std::string& bucket, const std::string& key,
                        const std::string& name, std::uint64_t size, RemoteConflict conflict) {
  JobSpec spec;
  spec.kind = TransferKind::Upload;
  spec.name = name;
  spec.key = key;
  spec.bucket = bucket;
  spec.destination = key;
  spec.source_path = local_path;
  spec.bytes_total = size;
  spec.action = UploadFile{local_path, bucket, key, conflict};
  return spec;
}

Result<UploadPlan> plan_uploads(const std::vector<fs::path>& paths, const UploadPlanOptions& options) {
  // The same path twice is planned once; different paths that share a name
  // may plan the same keys, which are then tracked.
  std::vector<fs::path> selected;
  std::set<fs::path> seen;
  std::set<std::string> names;
  bool shared_name = false;
  for (const fs::path& path : paths) {
    if (!seen.insert(path).second) continue;
    selected.push_back(path);
    // "/a/photos" and "/b/photos" set the flag. The insert runs for each distinct path, also once
    // the flag is set.
    shared_name |= !names.insert(path.filename().string()).second;
  }
  Planner planner(options, shared_name);
  for (const fs::path& path : selected) TRY_VOID(planner.plan_selected(path));
  return planner.take();
}

}  // namespace orvane

// Path grants: the local paths the user chose in this process (through a
// picker, by dropping them on the window, or as a download folder), and the
// checks that every local path named by the page must pass.
//
// A path is permitted when its canonical form (absolute, links resolved)
// equals a granted path or lies below one, compared name by name: a grant of
// /data permits /data and /data/x but not /database. Grants live in memory
// and last until the process ends.
//
// Thread-safety: every member may be called from any thread. One mutex
// guards both sets; it is held only to insert one path or to scan one set,
// never across a file-system call.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace orvane {

// The operating system's canonical form of an existing path.
// Errors: NotFound "The local path \"<path as written>\" does not exist."
// for any failure (missing, access refused, malformed).
[[nodiscard]] Result<std::filesystem::path> canonicalize_local_path(
    const std::filesystem::path& path);

// The path as display text: bytes that are not valid UTF-8 become U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

class PathGrants {
 public:
  PathGrants() = default;
  PathGrants(const PathGrants&) = delete;
  PathGrants& operator=(const PathGrants&) = delete;

  // Grants `path` for reading (an upload source) and returns its canonical
  // form. Errors: those of canonicalize_local_path.
  [[nodiscard]] Result<std::filesystem::path> grant_upload_path(const std::filesystem::path& path);
  // Grants each path in order; stops at the first failure (the paths before
  // it stay granted). Returns the canonical paths as display text.
  [[nodiscard]] Result<std::vector<std::string>> grant_upload_paths(
      const std::vector<std::filesystem::path>& paths);
  // Grants the dropped paths that exist and returns only their canonical
  // display texts; the others are left out silently.
  std::vector<std::string> grant_dropped_paths(const std::vector<std::filesystem::path>& paths);
  // Grants a folder for writing (a download destination).
  // Errors: those of canonicalize_local_path; InvalidInput "The download
  // destination must be a folder." when it is not a folder.
  [[nodiscard]] Result<std::filesystem::path> grant_download_folder(
      const std::filesystem::path& path);

  // The canonical form of `path` when an upload grant covers it.
  // Errors: those of canonicalize_local_path; PathNotPermitted "Orvane was
  // not given access to \"<path as written>\". Choose it with the file picker
  // or drag it onto the window."
  [[nodiscard]] Result<std::filesystem::path> require_upload_grant(
      const std::filesystem::path& path) const;
  // The same check against the download folders.
  [[nodiscard]] Result<std::filesystem::path> require_download_grant(
      const std::filesystem::path& path) const;

 private:
  enum class Set { Upload, Download };
  [[nodiscard]] Result<std::filesystem::path> require(Set set,
                                                      const std::filesystem::path& path) const;

  mutable std::mutex mutex_;
  std::set<std::filesystem::path> upload_sources_;    // guarded by mutex_
  std::set<std::filesystem::path> download_folders_;  // guarded by mutex_
};

// True when `path` equals `granted` or lies below it, comparing the
// "/"-separated names byte for byte (empty and "." names do not count).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& granted);

}  // namespace orvane

// Installing an update package: a gzip-compressed tar archive of the whole
// installation folder (the program file, the ".orvane-install" marker and
// whatever else ships beside them).
//
// The archive is unpacked into a private staging folder beside the
// installation folder, checked, flushed to disk, and then swapped with the
// installation folder in one atomic rename (renameat2 RENAME_EXCHANGE; on
// file systems without it, two renames with a rollback). Until that rename
// the installed files are untouched, so a failure at any earlier point
// leaves the running version intact.
//
// Unpacking never writes outside the staging folder: absolute names, ".."
// components, hard links, device files, entries that pass through a
// symbolic link and symbolic links whose target leaves the tree are refused;
// files are created exclusively (a name given twice is refused) without
// following links, with permission bits reduced to 0755 or 0644.
//
// Thread-safety: plain functions; one installation at a time per folder.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace orvane::updater {

// The marker file that makes an installation folder self-updating. A folder
// without it (for example one managed by the system's package manager, or a
// shared folder such as /usr/bin) is never replaced.
inline constexpr std::string_view kInstallMarker = ".orvane-install";

struct InstallTarget {
  // The installation folder, canonical.
  std::filesystem::path install_dir;
  // The program file's path inside the folder ("orvane").
  std::string executable_name;
  // Test hook: called, in order, with every step of the installation;
  // returning false fails that step (a write or flush as with EIO). Steps:
  // "write tree/<name>" once a staged file's bytes are written, "fsync
  // tree/<name>" and "fsync tree" (the staged tree's files and folders),
  // "unpacked", "fsync staging", "before-swap", "exchange" (just before the
  // swap), "moved-aside" (between the two renames of the fallback) and
  // "fsync parent" (the folder holding the installation, after the swap).
  std::function<bool(std::string_view step)> fault_for_testing;
};

// Whether this process may replace the installation folder: it exists, holds
// the marker, and it and its parent folder are writable. The error text is
// a sentence for the user's detail line.
std::expected<void, std::string> check_installable(const InstallTarget& target);

// Unpacks `archive` into the existing empty folder `dest` under the rules
// above. Errors name the offending entry.
// `step_hook` sees the writes and flushes as InstallTarget's hook does.
std::expected<void, std::string> unpack_package(const std::filesystem::path& archive,
                                                const std::filesystem::path& dest,
                                                const std::function<bool(std::string_view step)>& step_hook = nullptr);

// Unpacks `archive` into `staging/tree`, checks that the tree holds the
// marker and an executable program file, flushes it, and swaps it with the
// installation folder. On success the previous installation lies at
// `staging/tree` (or `staging/previous`) for the caller to remove with the
// staging folder. REQUIRES: `staging` is an empty folder in the parent of
// the installation folder.
std::expected<void, std::string> install_package(const InstallTarget& target, const std::filesystem::path& staging,
                                                 const std::filesystem::path& archive);

}  // namespace orvane::updater

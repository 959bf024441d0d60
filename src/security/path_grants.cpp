/*
 * Keeps the sets of local paths that may be uploaded from or downloaded into, and answers whether
 * a given path falls under one. Granting and checking both resolve the path through the file
 * system first, so canonical paths are compared with canonical paths. Upload and download checks
 * share one private routine and differ only in the set it scans.
 */
#include "security/path_grants.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "lib/utf8.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The returned views point into `native`, so the string must outlive them. A leading slash is kept
// as a name of its own, which makes "/data" differ from "data". For "/data//x/./" the result is
// "/", "data", "x".
std::vector<std::string_view> components(const std::string& native) {
  std::vector<std::string_view> out;
  std::string_view rest(native);
  if (rest.starts_with('/')) out.push_back("/");
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (!name.empty() && name != ".") out.push_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}


}  // namespace

std::string path_display_text(const fs::path& path) { return replace_invalid_utf8(path.native()); }

Result<fs::path> canonicalize_local_path(const fs::path& path) {
  auto not_found = [&] {
    return fail(AppError::make(
        ErrorCode::NotFound,
        fmt::format("The local path \"{}\" does not exist.", path_display_text(path))));
  };
  const std::string& native = path.native();
  // realpath reads up to the first NUL, so a path holding one would resolve as its shorter front
  // part; it is refused instead.
  if (native.empty() || native.find('\0') != std::string::npos) return not_found();
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(native.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return not_found();
  return fs::path(resolved.get());
}

// Purely textual: ".." counts as an ordinary name, so "/data/../etc" lies within "/data" here.
// Callers that guard access must resolve both paths first, as require does.
bool path_is_within(const fs::path& path, const fs::path& granted) {
  auto p = components(path.native());
  auto g = components(granted.native());
  if (g.size() > p.size()) return false;
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (p[i] != g[i]) return false;
  }
  return true;
}

Result<fs::path> PathGrants::grant_upload_path(const fs::path& path) {
  auto canonical = TRY(canonicalize_local_path(path));
  std::lock_guard lock(mutex_);
  upload_sources_.insert(canonical);
  return canonical;
}

Result<std::vector<std::string>> PathGrants::grant_upload_paths(
    const std::vector<fs::path>& paths) {
  std::vector<std::string> granted;
  granted.reserve(paths.size());
  for (const auto& path : paths) {
    auto canonical = TRY(grant_upload_path(path));
    granted.push_back(path_display_text(canonical));
  }
  return granted;
}

std::vector<std::string> PathGrants::grant_dropped_paths(const std::vector<fs::path>& paths) {
  std::vector<std::string> granted;
  for (const auto& path : paths) {
    if (auto canonical = grant_upload_path(path)) granted.push_back(path_display_text(*canonical));
  }
  return granted;
}

Result<fs::path> PathGrants::grant_download_folder(const fs::path& path) {
  auto canonical = TRY(canonicalize_local_path(path));
  struct stat st {};
  // The path can vanish after it was resolved, so a failed stat is answered like a non-folder.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(
        AppError::make(ErrorCode::InvalidInput, "The download destination must be a folder."));
  }
  std::lock_guard lock(mutex_);
  download_folders_.insert(canonical);
  return canonical;
}

Result<fs::path> PathGrants::require_upload_grant(const fs::path& path) const {
  return require(Set::Upload, path);
}

Result<fs::path> PathGrants::require_download_grant(const fs::path& path) const {
  return require(Set::Download, path);
}

Result<fs::path> PathGrants::require(Set set, const fs::path& path) const {
  // Resolved again at every check, so a link redirected since the last call is judged by its
  // present target.
  auto canonical = TRY(canonicalize_local_path(path));
  bool permitted = false;
  {
    std::lock_guard lock(mutex_);
    const auto& entries = set == Set::Upload ? upload_sources_ : download_folders_;
    for (const auto& granted : entries) {
      if (path_is_within(canonical, granted)) {
        permitted = true;
        break;
      }
    }
  }
  if (!permitted) {
    return fail(AppError::make(
        ErrorCode::PathNotPermitted,
        fmt::format(
            "Orvane was not given access to \"{}\". Choose it with the file picker or drag it "
            "onto the window.",
            path_display_text(path))));
  }
  // The resolved path goes back to the caller, so it can open what was checked and not the
  // spelling it was given.
  return canonical;
}

}  // namespace orvane

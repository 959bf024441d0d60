// Mapping between object keys and local paths. Keys are free text with "/"
// as a conventional separator; local names follow the stricter rules of the
// most restrictive desktop file systems (forbidden characters, reserved
// device names, 255 bytes per name), so a downloaded tree can be copied to
// any of them. No key can make a download write outside the folder the user
// chose, and no local name turns into a key the user did not mean.
//
// All four functions are pure: they never touch the file system and keep no
// state, so any thread may call them at any time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "lib/uuid.hpp"

namespace orvane {

// Longest local file name in bytes of UTF-8.
inline constexpr std::size_t kMaxFileNameBytes = 255;
// Longest extension (dot included) kept when a name is shortened.
inline constexpr std::size_t kMaxKeptExtensionBytes = 16;
inline constexpr std::string_view kPartialSuffix = ".orvane-partial";

// One key segment as one safe file name: none only for the empty segment;
// otherwise a non-empty plain name of at most 255 bytes, never "." or "..",
// without '"', '*', '/', ':', '<', '>', '?', '\\', '|' or control characters,
// not ending in a space or dot, and no reserved device name.
std::optional<std::string> safe_file_name(std::string_view segment);

// The part of a key below the caller's base prefix as a path below
// `destination`, one sanitized component per non-empty segment. Errors:
// invalid_input "The key \"{}\" has no usable file name." when every segment
// is empty; invalid_input "The key cannot be mapped to a safe local path."
// when the result would not be a plain descendant of `destination`.
Result<std::filesystem::path> key_to_local_path(const std::filesystem::path& destination,
                                                std::string_view relative_key);

// A path relative to an upload's base folder as a key suffix (names joined by
// "/", "." skipped, names unchanged). Errors: invalid_input "\"{}\" is not
// valid UTF-8 and cannot be used as an S3 key." (the name with invalid
// sequences replaced by U+FFFD); invalid_input "Unexpected path component
// while uploading." for a root or "..".
Result<std::string> relative_path_to_key(const std::filesystem::path& relative);

// The temporary file a download writes beside `target`:
// ".<name>.<first 8 hex digits of job_id>.orvane-partial" in the target's
// folder. The same for every attempt of one job. When the target's name is
// so long that this would exceed 255 bytes, the embedded name is shortened
// (at a character boundary) so the partial file can still be created.
std::filesystem::path partial_download_path(const std::filesystem::path& target, const Uuid& job_id);

}  // namespace orvane

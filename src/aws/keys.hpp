// The rules for object keys and item names, and the three ways keys are
// taken apart and put together. A "folder" is a key prefix ending in "/"; a
// folder marker is an object whose key ends in "/".
//
// Thread-safety: pure functions on UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace orvane::aws {

// Longest object key S3 accepts, in UTF-8 bytes.
inline constexpr std::size_t MAX_OBJECT_KEY_BYTES = 1024;

// A complete object key: not empty, at most 1024 bytes, no U+0000. Nothing
// else is refused. Errors: `invalid_input`, not retryable.
Result<void> validate_object_key(std::string_view key);

// One new name typed by the user (a folder to create, a rename), used as
// given: not empty, no "/", no control character (U+0000 to U+001F, U+007F
// to U+009F). Errors: `invalid_input`, not retryable.
Result<void> validate_item_name(std::string_view name);

// The last segment of a key, one trailing "/" dropped first.
std::string key_name(std::string_view key);
// The folder prefix holding a key (ending in "/"), or "" at the top.
std::string parent_prefix(std::string_view key);
// `name` under `prefix`, with one "/" between unless the prefix is empty or
// already ends in "/".
std::string join_key(std::string_view prefix, std::string_view name);

// Whether `text` holds a C0 control character, DEL or a C1 control character
// (U+0080 to U+009F in its UTF-8 form).
bool contains_control_character(std::string_view text);

}  // namespace orvane::aws

// The object commands of the browser: one page of a delimited listing, the
// details of one object, a new folder marker, and the first bytes of an
// object for the preview pane.
//
// Each command takes its client from the client cache with
// client_for_bucket before anything else, so an unknown profile is reported
// before a bad argument. Only the listing evicts a profile's cached clients,
// after its request was refused as invalid or expired credentials.
//
// Thread-safety: every command runs on its own task and blocks it for its
// requests; nothing is shared but the client cache.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "runtime/cancellation.hpp"

namespace orvane {

class ClientCache;

// The default page size of a listing and its upper clamp.
inline constexpr int LIST_MAX_KEYS = 1000;
// The upper clamp of a preview.
inline constexpr std::uint64_t PREVIEW_MAX_BYTES = 26214400;
// The largest buffer a preview reserves before the first byte arrives.
inline constexpr std::uint64_t kPreviewInitialCapacity = 4194304;

// Absent: 1000; otherwise clamped into 1..1000.
int list_page_size(std::optional<std::int32_t> max_keys);
// Clamped into 1..26214400.
std::uint64_t preview_limit(std::uint64_t max_bytes);

// {"prefix","folders","objects","hasFolderMarker","nextToken"}: one
// ListObjectsV2 page with the delimiter "/", the prefix used as given.
// The object whose key equals a non-empty prefix (its folder marker) is left
// out and sets "hasFolderMarker". Errors: those of client_for_bucket;
// invalid_input "Choose a bucket first." or the bucket-name rule; the S3
// failure, after which `invalid_credentials` and `expired_credentials` evict
// the profile's cached clients.
[[nodiscard]] Result<nlohmann::ordered_json> list_objects(ClientCache& clients, const Uuid& profile_id,
                                                          std::string_view bucket, std::string_view prefix,
                                                          const std::optional<std::string>& token,
                                                          std::optional<std::int32_t> max_keys);

// The ObjectDetails JSON of one HeadObject. Errors: those of
// client_for_bucket and fetch_object_details (a missing object is
// `no_such_key` "The object does not exist.").
[[nodiscard]] Result<nlohmann::ordered_json> head_object(ClientCache& clients, const Uuid& profile_id,
                                                         std::string_view bucket, std::string_view key);

// Creates the empty marker "<parent joined with the trimmed name>/" and
// returns its key. Errors: invalid_input (bucket, name, key rules),
// already_exists "A folder named \"{name}\" already exists." when any key
// starts with the folder key (nothing is written then), the S3 failure.
[[nodiscard]] Result<std::string> create_folder(ClientCache& clients, const Uuid& profile_id,
                                                std::string_view bucket, std::string_view parent,
                                                std::string_view name);

// The first preview_limit(max_bytes) bytes of the object (fewer when it is
// shorter), read with one ranged GET that stops as soon as the limit is
// reached. An empty object is an empty preview: the server refuses the range
// of a zero-length object (416), which is not an error here.
// Errors: those of client_for_bucket; the key rule; the S3 failure; a body
// that breaks off: `network` "The download was interrupted.", retryable.
// Where a preview's bytes go as they arrive; false stops the read.
using PreviewSink = std::function<bool(std::string_view chunk)>;

// The same read as preview_object, handing each chunk to `sink` as it
// arrives instead of gathering it: nothing of the object is held here. Ends
// with the number of bytes handed over. A cancelled `token` (or a sink that
// refuses a chunk after cancelling it) ends the read at once with
// `cancelled`; a sink that refuses without cancelling merely stops early.
[[nodiscard]] Result<std::uint64_t> stream_preview(ClientCache& clients, const Uuid& profile_id,
                                                   std::string_view bucket, std::string_view key,
                                                   std::uint64_t max_bytes, const PreviewSink& sink,
                                                   const rt::CancellationToken& token);

[[nodiscard]] Result<std::vector<std::uint8_t>> preview_object(ClientCache& clients, const Uuid& profile_id,
                                                               std::string_view bucket, std::string_view key,
                                                               std::uint64_t max_bytes);

}  // namespace orvane

// The browser's object tools: key search streamed page by page over a
// channel, object counts and sizes below folders, opening one object with
// its default application, presigned URLs, and the rewrite of an object's
// content headers and user metadata.
//
// Searches and summaries register a cancellation token under an id the page
// chooses (AppState::searches, AppState::scans). Starting a search cancels
// every registered search; summaries run side by side. Each command removes
// only its own entry when it ends, so a newer command that reused the id
// stays reachable by cancel_search / cancel_scan.
//
// Paged listings stop with an error when the service hands back a
// continuation token it gave before: such a server would otherwise keep a
// search or a summary running forever.
//
// Thread-safety: every command runs on its own task. The registry mutexes are
// held only for one map operation, never across a request or a channel post.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/copy.hpp"
#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "runtime/cancellation.hpp"
#include "sdk/s3_client.hpp"

namespace orvane {

struct AppState;
class Channel;
class Opener;

inline constexpr std::size_t SEARCH_MATCH_LIMIT = 5000;
inline constexpr std::uint64_t SCAN_OBJECT_CAP = 100000;
inline constexpr std::uint64_t OPEN_MAX_BYTES = 2147483648ULL;
inline constexpr std::uint64_t PRESIGN_MAX_SECS = 604800;

using Registry = std::map<std::string, rt::CancellationToken>;

// Takes the entry of `id` out of `registry` and hands its token back (none
// when the id is not registered). Neither cancels nor keeps the token.
std::optional<rt::CancellationToken> registry_remove(Registry& registry, const std::string& id);

// Searches the keys below `prefix` for `query` (trimmed; matched after the
// prefix with the full Unicode lower-case mapping), posting one SearchBatch
// per listed page and a final one on `channel`. Errors (the command rejects):
// InvalidInput "Enter something to search for.", and those of the client
// lookup; every later failure arrives in the final batch.
[[nodiscard]] Result<void> search_objects(AppState& state, const Uuid& profile_id, const std::string& bucket,
                                          const std::string& prefix, const std::string& query,
                                          const std::string& search_id, std::shared_ptr<Channel> channel);
void cancel_search(AppState& state, const std::string& search_id);
// The search itself, on a client: pages the listing, matches `query`
// (already trimmed, not empty) and hands every batch, the final one last, to
// `post` on the calling thread.
void run_search(const sdk::S3Client& client, const std::string& bucket, const std::string& prefix,
                std::string_view query, const std::string& search_id, const rt::CancellationToken& token,
                const std::function<void(const nlohmann::ordered_json&)>& post);

// One {"prefix","objects","bytes","truncated"} per element of `prefixes`, in
// order. Errors: those of the client lookup and the listing; Cancelled "The
// operation was cancelled." after cancel_scan. No partial result.
[[nodiscard]] Result<nlohmann::ordered_json> summarize_prefixes(AppState& state, const Uuid& profile_id,
                                                                const std::string& bucket,
                                                                const std::vector<std::string>& prefixes,
                                                                const std::string& scan_id);
void cancel_scan(AppState& state, const std::string& scan_id);

// Whether the object's name may be opened at all: it has an extension, and
// that extension (ASCII case ignored) names no program, script or installer.
bool open_name_allowed(std::string_view key);
// Whether a file of this content type (as the desktop's opener would guess
// it) can run code when handed to its default application.
bool content_type_can_run_code(const std::string& content_type);
// The content type the desktop guesses for a file of this name and content.
std::string guess_content_type(const std::string& file_name, std::string_view head);

// Downloads the object into a new private folder below
// local_data_dir/opened (folders 0700, the file 0600, never executable) and
// hands it to `opener`. Errors: Unsupported (name or content type refused),
// the client, HEAD and GET failures, InvalidInput (over 2 GiB), Network "The
// download was interrupted.", file system errors, Internal "Could not open
// the file: {}".
[[nodiscard]] Result<void> open_object(AppState& state, Opener& opener, const Uuid& profile_id,
                                       const std::string& bucket, const std::string& key);

// {"url","method","expiresAt","warning"}. The warning is given for profiles
// whose credentials may expire, and for any URL signed with a session token.
[[nodiscard]] Result<nlohmann::ordered_json> presign_url(AppState& state, const Uuid& profile_id,
                                                         const std::string& bucket, const std::string& key,
                                                         const std::string& method, std::uint64_t expires_secs,
                                                         const std::optional<std::string>& content_type);

// The update argument: the five content headers (absent or null: none) and
// `metadata` (absent: empty; null, not an object or a value that is not text:
// refused). Other members are ignored.
struct MetadataUpdateArg {
  aws::MetadataUpdate value;
  static std::expected<MetadataUpdateArg, std::string> from_arg(const nlohmann::json& value);
};

// The copy's part size: partSizeMib MiB, at least 64 MiB.
std::uint64_t metadata_copy_part_size(std::uint32_t part_size_mib);

// Copies the object onto itself with the update and returns its fresh
// details. Errors: those of the client lookup, validate_metadata_update,
// copy_object and the HEAD.
[[nodiscard]] Result<nlohmann::ordered_json> update_object_metadata(AppState& state, const Uuid& profile_id,
                                                                    const std::string& bucket, const std::string& key,
                                                                    const aws::MetadataUpdate& update);

}  // namespace orvane

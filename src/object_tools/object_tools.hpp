// The browser's object tools: key search page by page, object counts and
// sizes below folders, opening one object with its default application,
// presigned URLs, and the rewrite of an object's content headers and user
// metadata.
//
// Searches and summaries register a cancellation token under an id the page
// chooses. Starting a search cancels every registered search; summaries run
// side by side. Each operation removes only its own entry when it ends, so a
// newer one that reused the id stays reachable by its id.
//
// Paged listings stop with an error when the service hands back a
// continuation token it gave before: such a server would otherwise keep a
// search or a summary running forever.
//
// Thread-safety: every function may run on its own task; the registries'
// mutexes are held only for one map operation, never across a request or a
// post.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "aws/copy.hpp"
#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/token_registry.hpp"
#include "sdk/s3_client.hpp"

namespace orvane {

class ClientCache;
class Opener;

inline constexpr std::size_t SEARCH_MATCH_LIMIT = 5000;
inline constexpr std::uint64_t SCAN_OBJECT_CAP = 100000;
inline constexpr std::uint64_t OPEN_MAX_BYTES = 2147483648ULL;
inline constexpr std::uint64_t PRESIGN_MAX_SECS = 604800;

// Searches the keys below `prefix` for `query` (trimmed; matched after the
// prefix with the full Unicode lower-case mapping), handing one SearchBatch
// per listed page and a final one to `post`. The search is registered in
// `searches` under `search_id`, cancelling every search registered before.
// Errors (before anything is posted): InvalidInput "Enter something to
// search for.", and those of the client lookup; every later failure arrives
// in the final batch.
using SearchPost = std::function<void(const nlohmann::ordered_json&)>;
[[nodiscard]] Result<void> search_objects(ClientCache& clients, rt::TokenRegistry& searches, const Uuid& profile_id,
                                          const std::string& bucket, const std::string& prefix,
                                          const std::string& query, const std::string& search_id,
                                          const SearchPost& post);
// The search itself, on a client: pages the listing, matches `query`
// (already trimmed, not empty) and hands every batch, the final one last, to
// `post` on the calling thread.
void run_search(const sdk::S3Client& client, const std::string& bucket, const std::string& prefix,
                std::string_view query, const std::string& search_id, const rt::CancellationToken& token,
                const SearchPost& post);

// One {"prefix","objects","bytes","truncated"} per element of `prefixes`, in
// order; registered in `scans` under `scan_id` (replacing, and cancelling,
// an earlier scan of that id). Errors: those of the client lookup and the
// listing; Cancelled "The operation was cancelled." once the scan's token is
// cancelled. No partial result.
[[nodiscard]] Result<nlohmann::ordered_json> summarize_prefixes(ClientCache& clients, rt::TokenRegistry& scans,
                                                                const Uuid& profile_id, const std::string& bucket,
                                                                const std::vector<std::string>& prefixes,
                                                                const std::string& scan_id);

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
[[nodiscard]] Result<void> open_object(ClientCache& clients, const std::filesystem::path& local_data_dir,
                                       Opener& opener, const Uuid& profile_id, const std::string& bucket,
                                       const std::string& key);

// {"url","method","expiresAt","warning"} for `method` "get" or "put". The
// warning is given for profiles whose credentials may expire, and for any URL
// signed with a session token.
[[nodiscard]] Result<nlohmann::ordered_json> presign_url(ClientCache& clients, const Uuid& profile_id,
                                                         const std::string& bucket, const std::string& key,
                                                         const std::string& method, std::uint64_t expires_secs,
                                                         const std::optional<std::string>& content_type);

// The copy's part size: partSizeMib MiB, at least 64 MiB.
std::uint64_t metadata_copy_part_size(std::uint32_t part_size_mib);

// Copies the object onto itself with the update, in parts of
// metadata_copy_part_size(part_size_mib), and returns its fresh details.
// Errors: those of the client lookup, validate_metadata_update, copy_object
// and the HEAD.
[[nodiscard]] Result<nlohmann::ordered_json> update_object_metadata(ClientCache& clients, std::uint32_t part_size_mib,
                                                                    const Uuid& profile_id, const std::string& bucket,
                                                                    const std::string& key,
                                                                    const aws::MetadataUpdate& update);

}  // namespace orvane

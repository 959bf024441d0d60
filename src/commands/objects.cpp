/*
 * Lists one level of a bucket, reads an object's details, creates folder markers and fetches the
 * first bytes of an object. The public functions take typed values and a client cache, get a
 * client for the bucket and turn SDK failures into application errors; the entries at the end
 * decode the page's arguments for them. Both kinds of preview share stream_preview: preview_object
 * gathers its chunks in memory, while the command entry can forward them to the response body as
 * they come. Page sizes and preview lengths out of range are clamped, not refused.
 */
#include "commands/objects.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "aws/bucket_checks.hpp"
#include "aws/client_cache.hpp"
#include "aws/errors.hpp"
#include "aws/keys.hpp"
#include "aws/objects.hpp"
#include "commands/command_table.hpp"
#include "profiles/validation.hpp"
#include "state/app_state.hpp"

namespace orvane {
namespace {

using ojson = nlohmann::ordered_json;

// Hands its failures back to list_objects, which decides about eviction in one place. The
// delimiter makes S3 group deeper keys: for the prefix "a/", the keys "a/x" and "a/b/c" give the
// object "a/x" and the folder "a/b/".
Result<ojson> list_page(const sdk::S3Client& client, std::string_view bucket, std::string_view prefix,
                        const std::optional<std::string>& token, std::optional<std::int32_t> max_keys) {
  TRY_VOID(aws::check_bucket_argument(bucket));
  sdk::ListObjectsV2Request request;
  request.bucket = std::string(bucket);
  // Built in place: GCC 12 at -O2 reads the assignment of a literal to an
  // empty optional string as an overlapping copy (a -Wrestrict false positive).
  request.delimiter.emplace("/");
  request.prefix = std::string(prefix);
  // Empty for the first page; for later ones it is the nextToken that the previous page returned.
  request.continuation_token = token;
  request.max_keys = list_page_size(max_keys);
  auto page = client.list_objects_v2(request, rt::CancellationToken());
  if (!page) return fail(aws::app_error_from_sdk(page.error()));

  ojson out = ojson::object();
  out["prefix"] = prefix;
  out["folders"] = ojson::array();
  for (const std::string& folder : page->common_prefixes) out["folders"].push_back(folder);
  out["objects"] = ojson::array();
  bool marker = false;
  for (const sdk::ObjectSummary& summary : page->contents) {
    if (summary.key.empty()) continue;
    // The flag describes this page only, so a caller that gathers several pages has to combine
    // their flags.
    if (!prefix.empty() && summary.key == prefix) {
      marker = true;
      continue;
    }
    out["objects"].push_back(aws::object_entry_to_json(aws::to_object_entry(summary)));
  }
  out["hasFolderMarker"] = marker;
  // Null unless the page is truncated and also carries a token, so a caller that loops until null
  // ends even if S3 reports truncation without one. Both branches are wrapped in ojson to give the
  // conditional a single type.
  out["nextToken"] =
      page->is_truncated && page->next_continuation_token ? ojson(*page->next_continuation_token) : ojson(nullptr);
  return out;
}

}  // namespace

// A request for 5000 keys becomes 1000, and 0 or a negative number becomes 1.
int list_page_size(std::optional<std::int32_t> max_keys) {
  if (!max_keys) return LIST_MAX_KEYS;
  return std::clamp<std::int32_t>(*max_keys, 1, LIST_MAX_KEYS);
}

// The lower bound of 1 also protects stream_preview, which computes limit - 1 on an unsigned
// value: a limit of 0 would wrap around to a huge range.
std::uint64_t preview_limit(std::uint64_t max_bytes) { return std::clamp<std::uint64_t>(max_bytes, 1, PREVIEW_MAX_BYTES); }

Result<ojson> list_objects(ClientCache& clients, const Uuid& profile_id, std::string_view bucket,
                           std::string_view prefix, const std::optional<std::string>& token,
                           std::optional<std::int32_t> max_keys) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  auto listed = list_page(client.client, bucket, prefix, token, max_keys);
  // Evicting lets a later call build its client from fresh credentials. There is no retry here:
  // the caller still gets the error of this request.
  if (!listed && is_credentials_failure(listed.error().code)) clients.evict_profile_clients(profile_id);
  return listed;
}

Result<ojson> head_object(ClientCache& clients, const Uuid& profile_id, std::string_view bucket,
                          std::string_view key) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  auto details = TRY(aws::fetch_object_details(client.client, bucket, key));
  return aws::object_details_to_json(details);
}

Result<std::string> create_folder(ClientCache& clients, const Uuid& profile_id, std::string_view bucket,
                                  std::string_view parent, std::string_view name) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  const std::string_view trimmed = trim_unicode(name);
  TRY_VOID(aws::check_bucket_argument(bucket));
  // The name is checked by itself before joining, because afterwards it could no longer be told
  // apart from the parent's part of the key.
  TRY_VOID(aws::validate_item_name(trimmed));
  std::string folder = aws::join_key(parent, trimmed);
  // The slash makes the key a folder marker and keeps the search below exact: "a/b/" does not
  // match a sibling such as "a/bc.txt", which "a/b" would.
  if (!folder.ends_with('/')) folder += '/';
  TRY_VOID(aws::validate_object_key(folder));

  // Looks for keys under the prefix, not just for a marker, so a folder that exists only through
  // an object such as "a/b/c.txt" counts as taken.
  if (TRY(aws::prefix_has_objects(client.client, bucket, folder))) {
    return fail(AppError::full(ErrorCode::AlreadyExists, fmt::format("A folder named \"{}\" already exists.", trimmed),
                               std::nullopt, false));
  }
  sdk::PutObjectRequest put;
  put.bucket = std::string(bucket);
  put.key = folder;
  // An empty body: the marker is a zero-byte object, and its key alone makes the folder appear in
  // listings.
  put.body = sdk::MemoryBody{};
  auto written = client.client.put_object(put, rt::CancellationToken());
  if (!written) return fail(aws::app_error_from_sdk(written.error()));
  return folder;
}

Result<std::uint64_t> stream_preview(ClientCache& clients, const Uuid& profile_id, std::string_view bucket,
                                     std::string_view key, std::uint64_t max_bytes, const PreviewSink& sink,
                                     const rt::CancellationToken& token) {
  auto client = TRY(clients.client_for_bucket(profile_id, bucket));
  const std::uint64_t limit = preview_limit(max_bytes);
  TRY_VOID(aws::validate_object_key(key));

  std::uint64_t sent = 0;
  bool body_started = false;
  sdk::GetObjectRequest get;
  get.bucket = std::string(bucket);
  get.key = std::string(key);
  // Both ends of an HTTP byte range are inclusive, hence the minus one: a limit of 1024 asks for
  // bytes=0-1023.
  get.range = fmt::format("bytes=0-{}", limit - 1);
  sdk::CallbackSink callbacks;
  // Remembers that a response had begun, which later separates a broken download from a request
  // that never got an answer.
  callbacks.on_headers = [&](int, const sdk::HttpHeaders&) {
    body_started = true;
    return true;
  };
  // Keeps sent at or below limit, so limit - sent cannot wrap. With a limit of 10, 6 bytes sent
  // and a chunk of 8, the chunk is cut to 4, sent becomes 10 and the read stops.
  callbacks.on_data = [&](std::string_view chunk) {
    // A server that ignores the range sends the whole object: the rest is
    // never read.
    const bool last = chunk.size() >= limit - sent;
    if (last) chunk = chunk.substr(0, static_cast<std::size_t>(limit - sent));
    // Counted before the sink is asked, so a chunk that the sink refuses is included in the
    // returned number.
    sent += chunk.size();
    if (!chunk.empty() && !sink(chunk)) return false;
    return !last;
  };
  // A false from on_data is a normal end here, whether the limit was reached or the sink wanted no
  // more, so it must not come back as an error.
  callbacks.stop_is_success = true;
  get.sink = std::move(callbacks);

  auto got = client.client.get_object(get, token);
  // A reader that went away stopped the body early; what it was sent is no
  // preview.
  if (token.is_cancelled()) return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
  if (got) return sent;
  const sdk::S3Error& error = got.error();
  // A range that starts at byte 0 is unsatisfiable only for an empty object
  // (RFC 9110, 14.1.1), so 416 means there is nothing to show.
  if (error.kind == sdk::S3ErrorKind::Service && (error.status == 416 || error.code == "InvalidRange")) {
    return std::uint64_t{0};
  }
  // Needs both a started response and a transport error. A connection that fails before the
  // headers arrive gets the general translation below instead.
  if (body_started && error.transport && !error.is_cancelled()) {
    return fail(AppError::full(ErrorCode::Network, "The download was interrupted.", error.describe(), true));
  }
  return fail(aws::app_error_from_sdk(error));
}

Result<std::vector<std::uint8_t>> preview_object(ClientCache& clients, const Uuid& profile_id,
                                                 std::string_view bucket, std::string_view key,
                                                 std::uint64_t max_bytes) {
  std::vector<std::uint8_t> buffer;
  // Reserves the whole limit for small previews but no more than 4194304 bytes at first: a limit
  // of 1000 reserves 1000, and the largest one lets the vector grow as data arrives.
  buffer.reserve(static_cast<std::size_t>(std::min(preview_limit(max_bytes), kPreviewInitialCapacity)));
  auto streamed = stream_preview(
      clients, profile_id, bucket, key, max_bytes,
      [&](std::string_view chunk) {
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        return true;
      },
      rt::CancellationToken());
  // Bytes gathered before the failure are discarded, so the caller gets a full result or an error,
  // not a partial preview.
  if (!streamed) return fail(std::move(streamed.error()));
  return buffer;
}

namespace {

Outcome list_objects_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto prefix = ARG(std::string, "prefix");
  auto token = OPT_ARG(std::string, "token");
  auto max_keys = OPT_ARG(std::int32_t, "maxKeys");
  return reply(list_objects(*state.clients, profile_id, bucket, prefix, token, max_keys));
}

Outcome head_object_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto key = ARG(std::string, "key");
  return reply(head_object(*state.clients, profile_id, bucket, key));
}

Outcome create_folder_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto parent = ARG(std::string, "parent");
  auto name = ARG(std::string, "name");
  return reply(create_folder(*state.clients, profile_id, bucket, parent, name));
}

Outcome preview_object_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto key = ARG(std::string, "key");
  auto max_bytes = ARG(std::uint64_t, "maxBytes");
  // Without a response body to write to, the bytes are gathered and travel in the reply itself.
  if (!ctx.call.body) return reply(preview_object(*state.clients, profile_id, bucket, key, max_bytes));
  // Fetched as a stream: each chunk goes to the page as it arrives, and the
  // read ends as soon as the page drops the request.
  const std::shared_ptr<BodyWriter> body = ctx.call.body;
  rt::CancellationToken token;
  // Registered before the read starts, so that a page that leaves early is noticed. The callback
  // keeps its own copy of the token and does not depend on this function's locals.
  body->on_abandoned([token] { token.cancel(); });
  // The answer of write is the sink's answer, so a refused write also stops the read.
  auto streamed = stream_preview(
      *state.clients, profile_id, bucket, key, max_bytes, [&](std::string_view chunk) { return body->write(chunk); },
      token);
  if (!streamed) return reply(Result<ojson>(std::unexpected(std::move(streamed.error()))));
  // The bytes have already gone out through the body, so the reply only reports success; the byte
  // count is not passed on.
  return reply(Result<ojson>(ojson(nullptr)));
}

}  // namespace

std::span<const Command> objects_commands() {
  static const Command entries[] = {
      {"list_objects", list_objects_entry},
      {"head_object", head_object_entry},
      {"create_folder", create_folder_entry},
      {"preview_object", preview_object_entry, nullptr, true},
  };
  return entries;
}

}  // namespace orvane

/*
 * Connects the page to the object tools: each entry decodes its arguments by name, calls one tool
 * and replies with its Result. Searches and prefix summaries carry an ID chosen by the caller, and
 * a separate cancel command reaches the running work through the registry in AppState that was
 * given the same ID. Searches also report batches through a channel while they run; the other
 * commands answer with their reply alone. The argument types here refuse malformed input before a
 * tool is called.
 */
#include "commands/object_tools.hpp"

#include <fmt/format.h>

#include "aws/client_cache.hpp"
#include "commands/command_table.hpp"
#include "lib/app_handle.hpp"
#include "lib/command_args.hpp"
#include "object_tools/object_tools.hpp"
#include "state/app_state.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {

// Stops at the first bad member, taking the headers in the order of the table below and then the
// metadata, so one error is reported even when several members are wrong.
std::expected<MetadataUpdateArg, std::string> MetadataUpdateArg::from_arg(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct MetadataUpdate"));
  MetadataUpdateArg out;
  // The returned optional is the error, not the value: nullopt means the member was fine or not
  // given, and the text itself goes into field. An empty string is stored as a value and so
  // differs from an absent member.
  auto header = [&](std::string_view name, std::optional<std::string>& field) -> std::optional<std::string> {
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return json_type_mismatch(*it, "a string");
    field = it->get<std::string>();
    return std::nullopt;
  };
  auto& u = out.value;
  // Each name is paired with a pointer into out, so the loop fills the result directly. Only the
  // first pair spells out its type; the rest are converted to it.
  for (auto [name, field] : {std::pair<std::string_view, std::optional<std::string>*>{"contentType", &u.content_type},
                             {"cacheControl", &u.cache_control},
                             {"contentDisposition", &u.content_disposition},
                             {"contentEncoding", &u.content_encoding},
                             {"contentLanguage", &u.content_language}}) {
    if (auto bad = header(name, *field)) return std::unexpected(*bad);
  }
  if (auto it = value.find("metadata"); it != value.end()) {
    if (!it->is_object()) return std::unexpected(json_type_mismatch(*it, "a map"));
    for (const auto& [name, text] : it->items()) {
      // One bad value refuses the whole update: {"a": "x", "b": 1} fails at b, and the entry
      // already taken for a is dropped with out.
      if (!text.is_string()) return std::unexpected(json_type_mismatch(text, "a string"));
      u.metadata.emplace(name, text.get<std::string>());
    }
  }
  return out;
}

// --- Command entries -------------------------------------------------------------------

namespace {

Outcome search_objects_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto prefix = ARG(std::string, "prefix");
  auto query = ARG(std::string, "query");
  auto search_id = ARG(std::string, "searchId");
  auto channel = ARG(ChannelArg, "onBatch");
  std::shared_ptr<Channel> sink = std::move(channel.channel);
  // The callback captures sink by reference, so it must not be called after this entry returns.
  return reply(search_objects(*state.clients, state.searches, profile_id, bucket, prefix, query, search_id,
                              [&](const nlohmann::ordered_json& batch) {
                                // Without a channel the batches are dropped. The result of send is
                                // ignored, so a batch that cannot be delivered does not end the
                                // search from here.
                                if (sink) (void)sink->send(batch);
                              }));
}

Outcome cancel_search_entry(AppState& state, CommandContext& ctx) {
  auto search_id = ARG(std::string, "searchId");
  // The reply is success whatever the registry holds under this ID, so a cancel that arrives after
  // the search has ended is no error for the page.
  state.searches.cancel(search_id);
  return reply(Result<void>());
}

Outcome summarize_prefixes_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto prefixes = ARG(std::vector<std::string>, "prefixes");
  auto scan_id = ARG(std::string, "scanId");
  // Scans have a registry of their own, so a scan and a search may use the same ID without
  // cancelling each other.
  return reply(summarize_prefixes(*state.clients, state.scans, profile_id, bucket, prefixes, scan_id));
}

Outcome cancel_scan_entry(AppState& state, CommandContext& ctx) {
  auto scan_id = ARG(std::string, "scanId");
  state.scans.cancel(scan_id);
  return reply(Result<void>());
}

Outcome open_object_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto key = ARG(std::string, "key");
  // The data directory and the opener are passed in separately, which keeps the tool independent
  // of AppState and CommandContext.
  return reply(open_object(*state.clients, state.local_data_dir, ctx.app.opener(), profile_id, bucket, key));
}

// Accepts exactly "get" or "put" in lower case: "GET" is refused with a message that names it and
// the two accepted words.
struct PresignMethodArg {
  std::string value;
  static std::expected<PresignMethodArg, std::string> from_arg(const nlohmann::json& v) {
    if (!v.is_string()) return std::unexpected(json_type_mismatch(v, "a PresignMethod"));
    const auto& text = v.get_ref<const std::string&>();
    if (text != "get" && text != "put") {
      return std::unexpected(fmt::format("unknown variant `{}`, expected `get` or `put`", text));
    }
    return PresignMethodArg{text};
  }
};

Outcome presign_url_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto key = ARG(std::string, "key");
  auto method = ARG(PresignMethodArg, "method");
  auto expires = ARG(std::uint64_t, "expiresSecs");
  auto content_type = OPT_ARG(std::string, "contentType");
  // Only the method is narrowed here; the lifetime and the optional content type go to presign_url
  // as decoded.
  return reply(presign_url(*state.clients, profile_id, bucket, key, method.value, expires, content_type));
}

Outcome update_object_metadata_entry(AppState& state, CommandContext& ctx) {
  auto profile_id = ARG(Uuid, "profileId");
  auto bucket = ARG(std::string, "bucket");
  auto key = ARG(std::string, "key");
  auto update = ARG(MetadataUpdateArg, "update");
  // S3 changes an object's metadata by copying the object, and large copies go in parts. The part
  // size follows the transfer manager's settings, or the default of TransferSettings when there is
  // no manager.
  std::uint32_t part_size_mib = state.transfer_manager ? state.transfer_manager->settings().part_size_mib
                                                       : TransferSettings{}.part_size_mib;
  return reply(update_object_metadata(*state.clients, part_size_mib, profile_id, bucket, key, update.value));
}

}  // namespace

// The entry functions are local to this source, so a command can be called only through its row
// here. The array is static because the returned span merely points at it.
std::span<const Command> object_tools_commands() {
  static const Command entries[] = {
      {"search_objects", search_objects_entry},
      {"cancel_search", cancel_search_entry},
      {"summarize_prefixes", summarize_prefixes_entry},
      {"cancel_scan", cancel_scan_entry},
      {"open_object", open_object_entry},
      {"presign_url", presign_url_entry},
      {"update_object_metadata", update_object_metadata_entry},
  };
  return entries;
}

}  // namespace orvane

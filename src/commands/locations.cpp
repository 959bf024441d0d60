/*
 * Keeps the user's places in the local database and offers them as named commands. Each operation
 * is a function over typed values that returns a Result, paired with a thin entry that decodes the
 * JSON arguments, calls it and passes the outcome to reply. The functions take the database guard
 * first and hand it to the storage helpers, so these work under the lock already held. A failing
 * step ends the function with its error, and the guard is released on the way out.
 */
#include "commands/locations.hpp"

#include "commands/command_table.hpp"
#include "lib/command_args.hpp"
#include "profiles/profile.hpp"
#include "profiles/validation.hpp"
#include "state/app_state.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"

namespace orvane {

namespace {

using ojson = nlohmann::ordered_json;

// Gives ARG a from_arg for Location. The rules for a valid location sit in location_from_value,
// whose error text is passed on unchanged.
struct LocationArg {
  Location value;
  static std::expected<LocationArg, std::string> from_arg(const nlohmann::json& value) {
    auto location = location_from_value(value);
    if (!location) return std::unexpected(std::move(location).error());
    return LocationArg{std::move(*location)};
  }
};

// ordered_json keeps insertion order, so the members reach the page in the order they are set
// here.
ojson recent_to_json(const Uuid& profile_id, const std::string& bucket, const std::string& prefix,
                     Timestamp visited_at) {
  ojson out = ojson::object();
  out["profileId"] = profile_id.to_string();
  out["bucket"] = bucket;
  out["prefix"] = prefix;
  out["visitedAt"] = format_json_time(visited_at);
  return out;
}

}  // namespace

Result<void> record_visit(AppState& state, const Location& location) {
  auto guard = state.db->lock();
  // Loaded before anything else because recent_limit decides whether the table is touched, and
  // because the whole document is written back below with only last_location changed.
  auto settings = TRY(load_settings(guard));
  // A recent place is a bucket: a visit to the bucket list takes no slot.
  if (settings.recent_limit > 0 && !location.bucket.empty()) {
    // The prefix is stored as '' so that places in one bucket share a row: visiting photos at a/
    // and then at b/ leaves one entry for photos with the later time.
    auto upsert = TRY(guard.prepare(
        "INSERT INTO recents (profile_id, bucket, prefix, visited_at) VALUES (?1, ?2, '', ?3)\n"
        "  ON CONFLICT(profile_id, bucket, prefix) DO UPDATE SET visited_at = excluded.visited_at"));
    TRY_VOID(upsert.bind_text(1, location.profile_id.to_string()));
    TRY_VOID(upsert.bind_text(2, location.bucket));
    TRY_VOID(upsert.bind_text(3, format_db_time(now_utc())));
    TRY_VOID(upsert.run());
    // Runs after the upsert so that the new visit counts: with a limit of 3 and a fourth bucket,
    // the oldest goes. Rows with an empty bucket are not in the inner list and are deleted too.
    auto trim = TRY(guard.prepare(
        "DELETE FROM recents WHERE rowid NOT IN "
        "(SELECT rowid FROM recents WHERE bucket <> '' ORDER BY visited_at DESC LIMIT ?1)"));
    TRY_VOID(trim.bind_int64(1, settings.recent_limit));
    TRY_VOID(trim.run());
  }
  settings.last_location = location;
  return save_settings(guard, settings);
}

Result<ojson> add_favorite(AppState& state, const Location& location, const std::optional<std::string>& label) {
  auto guard = state.db->lock();
  // Only a failure matters here: the loaded profile is dropped, and a missing one ends the command
  // before the favorite is written.
  TRY_VOID(load_profile<ProfileJsonCodec>(guard, location.profile_id));
  std::optional<std::string> trimmed;
  if (label) {
    // The view points into label, hence the copy. "  Work " is stored as "Work", while "   " gives
    // the same result as no label.
    std::string_view text = trim_unicode(*label);
    if (!text.empty()) trimmed = std::string(text);
  }
  auto stored = TRY(upsert_favorite(guard, location, trimmed));
  return favorite_to_json(stored);
}

Result<void> remove_favorite(AppState& state, const Uuid& id) {
  auto guard = state.db->lock();
  return delete_favorite_row(guard, id);
}

Result<ojson> list_locations(AppState& state) {
  auto guard = state.db->lock();
  auto settings = TRY(load_settings(guard));
  auto favorites = TRY(load_favorites(guard));
  ojson out = ojson::object();
  out["favorites"] = ojson::array();
  for (const auto& favorite : favorites) out["favorites"].push_back(favorite_to_json(favorite));
  out["recents"] = ojson::array();
  // With a limit of 0 nothing is listed, though record_visit then leaves older rows in the table.
  auto stmt = TRY(guard.prepare(
      "SELECT profile_id, bucket, prefix, visited_at FROM recents WHERE bucket <> '' "
      "ORDER BY visited_at DESC LIMIT ?1"));
  TRY_VOID(stmt.bind_int64(1, settings.recent_limit));
  while (TRY(stmt.step())) {
    auto profile_text = TRY(stmt.column_text(0));
    auto bucket = TRY(stmt.column_text(1));
    auto prefix = TRY(stmt.column_text(2));
    auto visited = TRY(stmt.column_text(3));
    auto profile_id = Uuid::parse(profile_text);
    // The skipped row has already counted toward LIMIT, so the list can be shorter than
    // recent_limit.
    if (!profile_id) continue;
    out["recents"].push_back(
        recent_to_json(*profile_id, bucket, prefix, parse_rfc3339(visited).value_or(Timestamp{})));
  }
  return out;
}

namespace {

Outcome record_visit_entry(AppState& state, CommandContext& ctx) {
  auto location = ARG(LocationArg, "location");
  return reply(record_visit(state, location.value));
}

Outcome add_favorite_entry(AppState& state, CommandContext& ctx) {
  auto location = ARG(LocationArg, "location");
  auto label = OPT_ARG(std::string, "label");
  return reply(add_favorite(state, location.value, label));
}

Outcome remove_favorite_entry(AppState& state, CommandContext& ctx) {
  auto id = ARG(Uuid, "id");
  return reply(remove_favorite(state, id));
}

Outcome list_locations_entry(AppState& state, CommandContext&) { return reply(list_locations(state)); }

}  // namespace

std::span<const Command> locations_commands() {
  static const Command entries[] = {
      {"record_visit", record_visit_entry},
      {"add_favorite", add_favorite_entry},
      {"remove_favorite", remove_favorite_entry},
      {"list_locations", list_locations_entry},
  };
  return entries;
}

}  // namespace orvane

/*
 * Moves rows of the three tables into value types and back, on a connection the caller has already
 * locked. The functions prepare a statement, bind its numbered parameters and then step or run it,
 * with TRY handing the first failure straight to the caller. Ids and times are stored as text, so
 * reading has to parse both again. Profile records pass through as plain JSON text, which the
 * templates in the header turn into records and sort with the lower-casing done here.
 */
#include "storage/repository.hpp"

#include <glib.h>

#include "lib/log.hpp"

namespace orvane {
namespace {

constexpr std::string_view kLogTarget = "orvane_lib::storage::repo";

// Shared by the lookup and the update, so that both report a missing row with the same code and
// text.
AppError profile_gone() {
  return AppError::make(ErrorCode::NotFound, "That connection profile no longer exists.");
}

}  // namespace

nlohmann::ordered_json group_to_json(const ProfileGroup& group) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = group.id.to_string();
  out["name"] = group.name;
  out["sortOrder"] = group.sort_order;
  out["collapsed"] = group.collapsed;
  return out;
}

nlohmann::ordered_json favorite_to_json(const Favorite& favorite) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = favorite.id.to_string();
  out["profileId"] = favorite.location.profile_id.to_string();
  out["bucket"] = favorite.location.bucket;
  out["prefix"] = favorite.location.prefix;
  // A missing label is written as an explicit null, so the key is present either way and an empty
  // label stays distinct from none.
  out["label"] =
      favorite.label ? nlohmann::ordered_json(*favorite.label) : nlohmann::ordered_json();
  out["createdAt"] = format_json_time(favorite.created_at);
  return out;
}

Result<std::vector<ProfileGroup>> load_groups(Database::Guard& db) {
  auto stmt = TRY(db.prepare(
      "SELECT id, name, sort_order, collapsed FROM profile_groups ORDER BY sort_order, name"));
  std::vector<ProfileGroup> groups;
  while (TRY(stmt.step())) {
    auto id_text = TRY(stmt.column_text(0));
    auto name = TRY(stmt.column_text(1));
    auto sort_order = TRY(stmt.column_int64(2));
    auto collapsed = TRY(stmt.column_int64(3));
    auto id = Uuid::parse(id_text);
    // The columns were read first, so a bad id drops one row while a column of the wrong type has
    // already failed the call.
    if (!id) continue;
    groups.push_back(ProfileGroup{*id, std::move(name), sort_order, collapsed != 0});
  }
  return groups;
}

Result<void> upsert_group(Database::Guard& db, const ProfileGroup& group) {
  auto stmt = TRY(db.prepare(
      "INSERT INTO profile_groups (id, name, sort_order, collapsed) VALUES (?1, ?2, ?3, ?4)\n"
      "         ON CONFLICT(id) DO UPDATE SET name = excluded.name, sort_order = "
      "excluded.sort_order, collapsed = excluded.collapsed"));
  TRY_VOID(stmt.bind_text(1, group.id.to_string()));
  TRY_VOID(stmt.bind_text(2, group.name));
  TRY_VOID(stmt.bind_int64(3, group.sort_order));
  TRY_VOID(stmt.bind_int64(4, group.collapsed ? 1 : 0));
  return stmt.run();
}

Result<void> delete_group_row(Database::Guard& db, const Uuid& group_id) {
  auto stmt = TRY(db.prepare("DELETE FROM profile_groups WHERE id = ?1"));
  TRY_VOID(stmt.bind_text(1, group_id.to_string()));
  return stmt.run();
}

Result<Favorite> upsert_favorite(Database::Guard& db, const Location& location,
                                 const std::optional<std::string>& label) {
  // The id and time are provisional: they are stored only when the place is new, and give way to
  // the returned ones otherwise.
  Favorite built{Uuid::new_v4(), location, label, now_utc()};
  // RETURNING hands back the row as stored: on a conflict the existing row
  // keeps its id and creation time, and those are what the caller must see
  // (an id that was never stored could not be deleted later).
  auto stmt = TRY(db.prepare(
      "INSERT INTO favorites (id, profile_id, bucket, prefix, label, created_at) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6)\n"
      "         ON CONFLICT(profile_id, bucket, prefix) DO UPDATE SET label = excluded.label "
      "RETURNING id, created_at"));
  TRY_VOID(stmt.bind_text(1, built.id.to_string()));
  TRY_VOID(stmt.bind_text(2, location.profile_id.to_string()));
  TRY_VOID(stmt.bind_text(3, location.bucket));
  TRY_VOID(stmt.bind_text(4, location.prefix));
  TRY_VOID(stmt.bind_optional_text(5, label));
  TRY_VOID(stmt.bind_text(6, format_db_time(built.created_at)));
  // With RETURNING, an insert and an update both yield a row, so its absence is reported as a
  // database error and not as NotFound.
  if (!TRY(stmt.step())) return fail(app_error_from_sqlite("the favorite upsert returned no row"));
  // Both columns are read while the statement stands on the returned row, before run() is called
  // on it.
  auto stored_id = TRY(stmt.column_text(0));
  auto stored_created = TRY(stmt.column_text(1));
  TRY_VOID(stmt.run());
  if (auto id = Uuid::parse(stored_id)) built.id = *id;
  built.created_at = parse_rfc3339(stored_created).value_or(Timestamp{});
  return built;
}

Result<void> delete_favorite_row(Database::Guard& db, const Uuid& favorite_id) {
  auto stmt = TRY(db.prepare("DELETE FROM favorites WHERE id = ?1"));
  TRY_VOID(stmt.bind_text(1, favorite_id.to_string()));
  return stmt.run();
}

Result<std::vector<Favorite>> load_favorites(Database::Guard& db) {
  // The sort compares the stored text, not parsed times, so it follows time only while the stored
  // format sorts that way.
  auto stmt =
      TRY(db.prepare("SELECT id, profile_id, bucket, prefix, label, created_at FROM favorites "
                     "ORDER BY created_at"));
  std::vector<Favorite> favorites;
  while (TRY(stmt.step())) {
    auto id_text = TRY(stmt.column_text(0));
    auto profile_text = TRY(stmt.column_text(1));
    auto bucket = TRY(stmt.column_text(2));
    auto prefix = TRY(stmt.column_text(3));
    auto label = TRY(stmt.column_optional_text(4));
    auto created = TRY(stmt.column_text(5));
    auto id = Uuid::parse(id_text);
    auto profile_id = Uuid::parse(profile_text);
    if (!id || !profile_id) continue;
    favorites.push_back(Favorite{*id, Location{*profile_id, std::move(bucket), std::move(prefix)},
                                 std::move(label), parse_rfc3339(created).value_or(Timestamp{})});
  }
  return favorites;
}

Result<std::string> load_profile_data(Database::Guard& db, const Uuid& id) {
  auto stmt = TRY(db.prepare("SELECT data FROM profiles WHERE id = ?1"));
  TRY_VOID(stmt.bind_text(1, id.to_string()));
  // A false step means no such row; a database failure has already left through TRY.
  if (!TRY(stmt.step())) return fail(profile_gone());
  return stmt.column_text(0);
}

Result<std::vector<ProfileRow>> load_profile_rows(Database::Guard& db) {
  // The sort order and name live inside the JSON, so SQL cannot order by them; load_profiles sorts
  // after parsing.
  auto stmt = TRY(db.prepare("SELECT id, data FROM profiles"));
  std::vector<ProfileRow> rows;
  while (TRY(stmt.step())) {
    // The id stays raw text, so that a row which cannot be parsed can still be named in the
    // warning.
    auto id = TRY(stmt.column_text(0));
    auto data = TRY(stmt.column_text(1));
    rows.push_back(ProfileRow{std::move(id), std::move(data)});
  }
  return rows;
}

Result<void> insert_profile_data(Database::Guard& db, const Uuid& id, std::string_view data,
                                 Timestamp updated_at) {
  auto stmt = TRY(db.prepare("INSERT INTO profiles (id, data, updated_at) VALUES (?1, ?2, ?3)"));
  TRY_VOID(stmt.bind_text(1, id.to_string()));
  TRY_VOID(stmt.bind_text(2, data));
  TRY_VOID(stmt.bind_text(3, format_db_time(updated_at)));
  return stmt.run();
}

Result<void> update_profile_data(Database::Guard& db, const Uuid& id, std::string_view data,
                                 Timestamp updated_at) {
  auto stmt = TRY(db.prepare("UPDATE profiles SET data = ?2, updated_at = ?3 WHERE id = ?1"));
  TRY_VOID(stmt.bind_text(1, id.to_string()));
  TRY_VOID(stmt.bind_text(2, data));
  TRY_VOID(stmt.bind_text(3, format_db_time(updated_at)));
  TRY_VOID(stmt.run());
  // SQLite counts a matched row even when its values do not change, so zero means the id has no
  // row. The count belongs to the latest write, so nothing may run in between.
  if (db.changes() == 0) return fail(profile_gone());
  return {};
}

std::string unicode_lowercase(std::string_view text) {
  // g_utf8_strdown needs valid UTF-8, hence the check. With a length given, the check also refuses
  // an embedded NUL, so such a name takes the ASCII path and keeps its full length instead of
  // being cut at the NUL.
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    // Names come from JSON and are always valid UTF-8; keep the others
    // comparable by lowering the ASCII letters only.
    std::string out(text);
    // Only A to Z change: the bytes "AB\xFF" become "ab\xFF".
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
  }
  // The result can differ in byte length from the input, so it is a new GLib allocation, copied
  // and then released with g_free.
  gchar* lowered = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
  std::string out(lowered);
  g_free(lowered);
  return out;
}

void warn_unreadable_profile_row(std::string_view row_id, std::string_view error) {
  log::warn(kLogTarget, "skipping unreadable profile row", {{"id", row_id}, {"error", error}});
}

}  // namespace orvane

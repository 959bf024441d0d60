// Every SQL statement on the tables profiles, profile_groups and favorites.
//
// Thread-safety: each function runs on the connection of the Guard it is
// given, so the caller holds the database lock for the call; none of them
// opens a transaction. A caller that needs several writes to succeed or fail
// together opens one around them (Guard::begin/commit).
//
// Errors: a database failure is app_error_from_sqlite ("Local database
// error.", the SQLite text as detail); a JSON failure app_error_from_json.
// A column holding a value of the wrong type fails the whole call.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "storage/database.hpp"
#include "storage/location.hpp"
#include "storage/time_text.hpp"

namespace orvane {

// One row of profile_groups.
struct ProfileGroup {
  Uuid id;
  std::string name;
  std::int64_t sort_order = 0;
  bool collapsed = false;

  friend bool operator==(const ProfileGroup&, const ProfileGroup&) = default;
};

// The sort order that follows `highest`: one more, held at the largest value
// rather than wrapping to the top (an import file can bring any 64-bit order).
constexpr std::int64_t next_sort_order(std::int64_t highest) {
  return highest == std::numeric_limits<std::int64_t>::max() ? highest : highest + 1;
}

// One row of favorites.
struct Favorite {
  Uuid id;
  Location location;
  std::optional<std::string> label;
  Timestamp created_at{};

  friend bool operator==(const Favorite&, const Favorite&) = default;
};

// {"id","name","sortOrder","collapsed"}, the form the page receives.
nlohmann::ordered_json group_to_json(const ProfileGroup& group);
// {"id","profileId","bucket","prefix","label","createdAt"}; label null when
// absent, createdAt RFC 3339 with "Z".
nlohmann::ordered_json favorite_to_json(const Favorite& favorite);

// Groups ordered by sort_order, then name byte-wise. Rows whose id is not a
// UUID are left out; any non-zero `collapsed` reads as true.
[[nodiscard]] Result<std::vector<ProfileGroup>> load_groups(Database::Guard& db);
// Inserts the group or replaces name, sort order and collapsed of its row.
[[nodiscard]] Result<void> upsert_group(Database::Guard& db, const ProfileGroup& group);
// Deletes the group row only; an id without a row is success. remove_group()
// below also takes the group off its profiles first.
[[nodiscard]] Result<void> delete_group_row(Database::Guard& db, const Uuid& group_id);

// Stores a favorite for `location` with `label`, or, when that place has one
// already, replaces only its label (NULL when none is given). Returns the
// favorite as stored: for an existing place its own id and creation time.
// A profile id without a profiles row fails the foreign key (Database).
[[nodiscard]] Result<Favorite> upsert_favorite(Database::Guard& db, const Location& location,
                                               const std::optional<std::string>& label);
// Deleting an id without a row is success.
[[nodiscard]] Result<void> delete_favorite_row(Database::Guard& db, const Uuid& favorite_id);
// Favorites, oldest created_at text first. Rows whose id or profile_id is
// not a UUID are left out; an unreadable created_at reads as the Unix epoch.
[[nodiscard]] Result<std::vector<Favorite>> load_favorites(Database::Guard& db);

// Profile rows as text. The record itself (its JSON reader and writer) is
// the profile layer's; the typed functions further down combine both.
struct ProfileRow {
  std::string id;
  std::string data;
};

// The `data` text of one profile. Errors: NotFound "That connection profile
// no longer exists.", Database.
[[nodiscard]] Result<std::string> load_profile_data(Database::Guard& db, const Uuid& id);
// Every row, in the order the query returns them (no ORDER BY).
[[nodiscard]] Result<std::vector<ProfileRow>> load_profile_rows(Database::Guard& db);
// A second row with the same id violates the primary key (Database).
[[nodiscard]] Result<void> insert_profile_data(Database::Guard& db, const Uuid& id,
                                               std::string_view data, Timestamp updated_at);
// Errors: NotFound "That connection profile no longer exists." when no row
// changed, Database.
[[nodiscard]] Result<void> update_profile_data(Database::Guard& db, const Uuid& id,
                                               std::string_view data, Timestamp updated_at);

// The text with the full Unicode lower-case mapping applied (not only ASCII).
std::string unicode_lowercase(std::string_view text);
// Profile list order: sort order ascending, then the lower-cased names as
// UTF-8 bytes (a prefix first). Arguments are (sort order, lower-cased name).
inline bool profile_list_order_less(std::int64_t a_sort, std::string_view a_lower,
                                    std::int64_t b_sort, std::string_view b_lower) {
  if (a_sort != b_sort) return a_sort < b_sort;
  return a_lower < b_lower;  // std::string_view compares as unsigned bytes
}
// The warning "skipping unreadable profile row" with the row id and the error.
void warn_unreadable_profile_row(std::string_view row_id, std::string_view error);

// What the profile layer supplies so that the repository can store its
// record without depending on it:
//   using Record = Profile;
//   static Result<std::string> to_json(const Record&);   // compact JSON
//   static Result<Record> from_json(std::string_view);   // AppError of app_error_from_json
//   static Uuid id(const Record&);
//   static Timestamp updated_at(const Record&);
//   static std::int64_t sort_order(const Record&);
//   static std::string_view name(const Record&);
//   static std::optional<Uuid> group_id(const Record&);
//   static void clear_group(Record&);
template <class C>
concept ProfileCodec = requires(const typename C::Record& r, typename C::Record& m,
                                std::string_view t) {
  { C::to_json(r) } -> std::same_as<Result<std::string>>;
  { C::from_json(t) } -> std::same_as<Result<typename C::Record>>;
  { C::id(r) } -> std::convertible_to<Uuid>;
  { C::updated_at(r) } -> std::convertible_to<Timestamp>;
  { C::sort_order(r) } -> std::convertible_to<std::int64_t>;
  { C::name(r) } -> std::convertible_to<std::string_view>;
  { C::group_id(r) } -> std::convertible_to<std::optional<Uuid>>;
  C::clear_group(m);
};

// The stored profile. Errors: NotFound, Database, InvalidFormat (a row that
// does not parse; nothing is skipped here).
template <ProfileCodec C>
[[nodiscard]] Result<typename C::Record> load_profile(Database::Guard& db, const Uuid& id) {
  auto data = TRY(load_profile_data(db, id));
  return C::from_json(data);
}

// Every readable profile in profile list order (stable). A row that does not
// parse is left out with the warning "skipping unreadable profile row".
template <ProfileCodec C>
[[nodiscard]] Result<std::vector<typename C::Record>> load_profiles(Database::Guard& db) {
  auto rows = TRY(load_profile_rows(db));
  struct Keyed {
    std::int64_t sort;
    std::string lower;
    typename C::Record record;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (const auto& row : rows) {
    auto parsed = C::from_json(row.data);
    if (!parsed) {
      warn_unreadable_profile_row(row.id, parsed.error().message);
      continue;
    }
    std::int64_t sort = C::sort_order(*parsed);
    std::string lower = unicode_lowercase(C::name(*parsed));
    keyed.push_back(Keyed{sort, std::move(lower), std::move(*parsed)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return profile_list_order_less(a.sort, a.lower, b.sort, b.lower);
  });
  std::vector<typename C::Record> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.record));
  return out;
}

template <ProfileCodec C>
[[nodiscard]] Result<void> insert_profile_row(Database::Guard& db,
                                              const typename C::Record& profile) {
  auto data = TRY(C::to_json(profile));
  return insert_profile_data(db, C::id(profile), data, C::updated_at(profile));
}

template <ProfileCodec C>
[[nodiscard]] Result<void> update_profile_row(Database::Guard& db,
                                              const typename C::Record& profile) {
  auto data = TRY(C::to_json(profile));
  return update_profile_data(db, C::id(profile), data, C::updated_at(profile));
}

// Takes the group off every profile that names it (their updatedAt kept),
// then deletes the group row. No transaction: the first failure is returned
// and profiles rewritten before it stay without the group.
template <ProfileCodec C>
[[nodiscard]] Result<void> remove_group(Database::Guard& db, const Uuid& group_id) {
  auto profiles = TRY(load_profiles<C>(db));
  for (auto& profile : profiles) {
    if (C::group_id(profile) != std::optional<Uuid>(group_id)) continue;
    C::clear_group(profile);
    TRY_VOID(update_profile_row<C>(db, profile));
  }
  return delete_group_row(db, group_id);
}

}  // namespace orvane

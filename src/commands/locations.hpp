// The sidebar's places: favorites the user adds and removes, and recent
// locations recorded after each navigation (one entry per profile and
// bucket, trimmed to the settings' recentLimit over all profiles together),
// plus the last location the settings remember.
//
// Everything lives in the local database; no command touches S3. Each command
// holds the database lock from its first to its last statement, so the
// settings document read and written back by record_visit cannot change in
// between.
//
// Thread-safety: every command runs on its own task and takes only the
// database lock.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "storage/location.hpp"

namespace orvane {

struct AppState;

// Stores the visit: with recentLimit > 0 the recent entry of (profile,
// bucket) with an empty prefix is inserted or its time renewed, then the
// table is cut to the newest recentLimit rows; in every case the settings'
// lastLocation becomes `location` (prefix included). Errors: Database (a
// profile without a row fails the foreign key, and lastLocation stays).
[[nodiscard]] Result<void> record_visit(AppState& state, const Location& location);

// Adds `location` as a favorite, or changes the label of the favorite that
// holds it already. The label is trimmed of Unicode white space; empty means
// none. Returns the favorite as stored (for an existing one its own id and
// creation time). Errors: NotFound "That connection profile no longer
// exists.", Database.
[[nodiscard]] Result<nlohmann::ordered_json> add_favorite(AppState& state, const Location& location,
                                                          const std::optional<std::string>& label);

// Deletes the favorite; an id without a row is success. Errors: Database.
[[nodiscard]] Result<void> remove_favorite(AppState& state, const Uuid& id);

// {"favorites": oldest first, "recents": newest first, at most recentLimit}.
// Unreadable rows are left out or given the Unix epoch, never an error.
[[nodiscard]] Result<nlohmann::ordered_json> list_locations(AppState& state);

}  // namespace orvane

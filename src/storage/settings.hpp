// The settings document: every user preference in one record, stored as
// compact JSON in the row "app" of the table settings, with its defaults,
// its clamps (normalize_settings), its strict JSON readers and its writer.
//
// Thread-safety: plain values and pure functions; load_settings and
// save_settings run on the caller's Guard. A caller that changes the
// document holds one Guard from its load through its save, so two changes
// never interleave.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "storage/database.hpp"
#include "storage/location.hpp"
#include "storage/transfer_settings.hpp"

namespace orvane {

enum class Theme { System, Light, Dark };
enum class StartupMode { RestoreLastLocation, OpenDefaultProfile, ShowWelcome };
enum class ViewMode { List, Grid };
enum class UpdateChannel { Stable };

struct SecuritySettings {
  static constexpr std::uint32_t kMaxClipboardClearSecs = 3600;
  static constexpr std::uint32_t kMinPresignSecs = 60;
  static constexpr std::uint32_t kMaxPresignSecs = 604800;

  // Seconds after which sensitive text copied to the clipboard is cleared; 0: never.
  std::uint32_t clipboard_clear_secs = 60;
  // Default lifetime of share links.
  std::uint32_t presign_default_secs = 3600;

  friend bool operator==(const SecuritySettings&, const SecuritySettings&) = default;
};

struct UpdateSettings {
  bool auto_check = true;
  UpdateChannel channel = UpdateChannel::Stable;

  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

struct UiSettings {
  static constexpr std::uint32_t kMinSidebarWidth = 180;
  static constexpr std::uint32_t kMaxSidebarWidth = 480;

  ViewMode view_mode = ViewMode::List;
  bool transfer_panel_open = true;
  bool show_storage_class = true;
  bool show_checkboxes = false;
  std::uint32_t sidebar_width = 248;

  friend bool operator==(const UiSettings&, const UiSettings&) = default;
};

// Default-constructed, every member holds its default: the default document.
struct AppSettings {
  static constexpr std::uint32_t kMaxRecentLimit = 100;
  static constexpr std::size_t kMaxLanguageBytes = 16;

  Theme theme = Theme::System;
  std::string language = "en";
  StartupMode startup = StartupMode::RestoreLastLocation;
  std::uint32_t recent_limit = 20;
  std::optional<std::string> download_dir;
  std::optional<Uuid> default_profile_id;
  TransferSettings transfers;
  SecuritySettings security;
  UpdateSettings updates;
  UiSettings ui;
  std::optional<Location> last_location;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Clamps the numeric limits and the language in place: language of 1..16
// bytes kept, else "en"; the transfer limits as clamp_transfer_settings;
// recentLimit at most 100; clipboardClearSecs at most 3600;
// presignDefaultSecs 60..604800; sidebarWidth 180..480. Never fails.
void normalize_settings(AppSettings& settings);

// The document as JSON: all eleven keys in declaration order, every section
// complete, absent optionals as null. Its dump() is the stored text.
nlohmann::ordered_json settings_to_json(const AppSettings& settings);
// Compact JSON text. Errors: InvalidFormat (a text that is not valid UTF-8,
// such as a download folder whose name is not).
[[nodiscard]] Result<std::string> settings_to_json_text(const AppSettings& settings);

// Readers. The error is the reader's text: it names the key or value at
// fault, lists the texts of an enumeration, and names the record expected
// ("struct AppSettings", "struct TransferSettings", ..., "struct Location").
// Both skip unknown keys, give absent keys their defaults, accept the array
// form, and reject the whole document on any error. They never clamp.
using ReadResult = std::expected<AppSettings, std::string>;
// Stored text: exactly one JSON value with whitespace around it, and no key
// given twice in one object.
ReadResult settings_from_json_text(std::string_view text);
// An already parsed value (the argument of update_settings).
ReadResult settings_from_value(const nlohmann::json& value);

// Recovery for a stored document that the strict reader refused: every key
// and section member that reads on its own keeps its value; the others (a
// key given twice included) take their defaults. Text that is not one JSON
// object gives the default document. Never fails; never clamps.
AppSettings salvage_settings_from_json_text(std::string_view text);

// {"profileId","bucket","prefix"}; the reader needs profileId (a UUID) and
// bucket, and reads a missing prefix as empty.
nlohmann::ordered_json location_to_json(const Location& location);
std::expected<Location, std::string> location_from_value(const nlohmann::json& value);

// Section forms, shared with the exported preferences of the profile files.
nlohmann::ordered_json transfer_settings_to_json(const TransferSettings& transfers);
nlohmann::ordered_json ui_settings_to_json(const UiSettings& ui);
std::string_view theme_text(Theme theme);
std::expected<TransferSettings, std::string> transfer_settings_from_value(
    const nlohmann::json& value);
std::expected<UiSettings, std::string> ui_settings_from_value(const nlohmann::json& value);
std::expected<Theme, std::string> theme_from_value(const nlohmann::json& value);

// Reads the row "app": no row gives the default document (nothing written);
// a stored text the strict reader refuses gives the warning "settings
// unreadable; using defaults" and the salvaged document (the text stays
// until the next save); a readable one is normalized. The result is not
// written back. Errors: Database.
[[nodiscard]] Result<AppSettings> load_settings(Database::Guard& db);
// Stores the document unchanged (no clamping) as the row "app", inside the
// caller's transaction when one is open. Errors: InvalidFormat, Database.
[[nodiscard]] Result<void> save_settings(Database::Guard& db, const AppSettings& settings);

// The id of this data folder: a random id made the first time it is asked
// for and kept as the row "dataFolderId". A new or replaced data folder gets
// a new one. The credential store binds keys to it. Errors: Database.
[[nodiscard]] Result<std::string> data_folder_id(Database::Guard& db);
// A flag kept as a row of its own ("1" when set). Errors: Database.
[[nodiscard]] Result<bool> load_setting_flag(Database::Guard& db, std::string_view key);
[[nodiscard]] Result<void> set_setting_flag(Database::Guard& db, std::string_view key);

}  // namespace orvane

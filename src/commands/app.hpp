// The application commands: settings, app information, external links,
// clipboard copy with automatic clearing, quit and clearing of recent
// activity. Each runs on the runtime's task pool with the shared AppState.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "storage/settings.hpp"

namespace orvane {

struct AppState;
class AppHandle;
class Clipboard;

// The `settings` argument of update_settings, read with the settings
// document's strict reader (absent keys take their defaults).
struct AppSettingsArg {
  AppSettings value;
  static std::expected<AppSettingsArg, std::string> from_arg(const nlohmann::json& v) {
    auto read = settings_from_value(v);
    if (!read) return std::unexpected(std::move(read).error());
    return AppSettingsArg{std::move(*read)};
  }
};

// The stored settings (defaults on a first run; nothing is written).
Result<nlohmann::ordered_json> get_settings(AppState& state);
// Saves `settings` except downloadDir, defaultProfileId and lastLocation,
// which keep their stored values; normalizes, hands the transfers section to
// the queue and applies the theme. Answers the document as saved.
Result<nlohmann::ordered_json> update_settings(AppState& state, AppHandle& app, AppSettings settings);

// Who and where the running application is.
Result<nlohmann::ordered_json> app_info(AppState& state, AppHandle& app);
// Opens one of the fixed pages ("website", "security", "docs", "releases",
// "contact", "account", "sso-docs"). Errors: invalid_input "Unknown link.",
// internal (the opener's text).
Result<void> open_external(AppHandle& app, std::string_view target);
// The address `open_external` opens for `target`, or empty for an unknown one.
std::string external_link(std::string_view target);

// Copies `text` and, for a positive delay, clears the clipboard after
// min(delay, 3600 s) when it still holds exactly that text.
Result<void> copy_sensitive(AppHandle& app, std::string text, std::uint32_t clear_after_secs);
// Schedules the clear on the runtime's timer (no thread waits for it): after
// `delay` the clipboard is cleared when it still holds `text`, and the copy
// of the text is wiped. A later call with the same text replaces the pending
// clear, so each text has at most one: the latest copy's.
void clear_clipboard_later(Clipboard& clipboard, std::string text, std::chrono::milliseconds delay);
// How many texts wait for their clear.
std::size_t pending_clipboard_clears();

// Answers {needsConfirmation, activeTransfers}; with nothing active, or with
// `force`, stops every transfer and asks the shell to exit with code 0.
Result<nlohmann::ordered_json> request_quit(AppState& state, AppHandle& app, bool force);
// Forgets recent locations, the last location, finished transfers and the
// folder of opened objects.
Result<void> clear_recent_activity(AppState& state);

}  // namespace orvane

/*
 * These functions carry out the application commands, with thin entry functions at the end that
 * read arguments and wrap results for the command table. Settings travel through the database
 * under its lock, which is released before the transfer manager or the theme is touched. Copying
 * sensitive text also starts a delayed clear: pending clears live in a process-wide map guarded by
 * one mutex, and a generation number tells a timer callback whether it is still the current one.
 * Quitting cancels transfers, waits a bounded time, shuts the manager down and only then asks the
 * shell to exit.
 */
#include "commands/app.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <glib.h>

#include "commands/command_table.hpp"
#include "config/builtin_configuration.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/system_credential_store.hpp"
#include "lib/app_handle.hpp"
#include "lib/log.hpp"
#include "lib/secret_wipe.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "security/path_grants.hpp"
#include "state/app_state.hpp"
#include "state/setup.hpp"
#include "storage/database.hpp"
#include "transfers/transfer_manager.hpp"

#ifndef ORVANE_MAKER_HOST
#define ORVANE_MAKER_HOST "www.holvern.com"
#endif
#ifndef ORVANE_ACCOUNT_HOST
#define ORVANE_ACCOUNT_HOST "account.holvern.com"
#endif
#ifndef ORVANE_AWS_DOCS_HOST
#define ORVANE_AWS_DOCS_HOST "docs.aws.amazon.com"
#endif

namespace orvane {

namespace {

constexpr std::string_view kLogTarget = "orvane_lib::commands::app";
constexpr std::uint32_t kMaxClipboardClearSecs = 3600;
// Bounds the wait for cancelled transfers in request_quit; the quit goes on when it runs out.
constexpr auto kQuitWait = std::chrono::seconds(10);

std::string product_page() { return fmt::format("https://{}/products/orvane.html", ORVANE_MAKER_HOST); }

}  // namespace

Result<nlohmann::ordered_json> get_settings(AppState& state) {
  auto db = state.db->lock();
  auto settings = TRY(load_settings(db));
  return settings_to_json(settings);
}

Result<nlohmann::ordered_json> update_settings(AppState& state, AppHandle& app, AppSettings settings) {
  // Declared outside the locked block so that the saved document outlives the database lock and
  // can be applied and answered after it.
  AppSettings saved;
  {
    auto db = state.db->lock();
    auto stored = TRY(load_settings(db));
    // These three change only through their own commands.
    settings.download_dir = stored.download_dir;
    settings.default_profile_id = stored.default_profile_id;
    settings.last_location = stored.last_location;
    // Runs after the stored values are put back, so the whole document is normalized, and before
    // saving, so the page gets back exactly what was stored.
    normalize_settings(settings);
    TRY_VOID(save_settings(db, settings));
    saved = std::move(settings);
  }
  // Reached only when the save succeeded: TRY_VOID returns early otherwise, so the running queue
  // and theme never get ahead of the stored settings.
  if (state.transfer_manager) state.transfer_manager->apply_settings(saved.transfers);
  apply_theme(app, saved.theme);
  return settings_to_json(saved);
}

Result<nlohmann::ordered_json> app_info(AppState& state, AppHandle& app) {
  AppSettings settings;
  {
    auto db = state.db->lock();
    settings = TRY(load_settings(db));
  }
  nlohmann::ordered_json info;
  // Without a built-in configuration the name falls back to a fixed one and the version to an
  // empty string, so the command still answers.
  info["name"] = state.config ? state.config->package.product_name : "Orvane";
  info["version"] = state.config ? state.config->package.version : "";
  info["shellVersion"] = app.shell_version();
  info["os"] = "linux";
#if defined(__x86_64__)
  info["arch"] = "x86_64";
#elif defined(__aarch64__)
  info["arch"] = "aarch64";
#else
  info["arch"] = "unknown";
#endif
  info["dataDir"] = path_display_text(state.data_dir);
  info["credentialStore"] = state.secret_store ? state.secret_store->credential_store_name() : "";
  info["credentialStoreAvailable"] = init_system_credential_store().has_value();
  info["website"] = product_page();
  // The system folder is offered only when it exists (servers and fresh
  // accounts often have none): without a default the page asks for a folder.
  std::error_code ec;
  // A folder chosen in the settings wins and is passed on without checking that it exists. The
  // error_code overload keeps the check of the system folder from throwing; a folder that cannot
  // be inspected counts as absent.
  if (settings.download_dir) {
    info["defaultDownloadDir"] = *settings.download_dir;
  } else if (auto downloads = system_downloads_folder(); downloads && std::filesystem::is_directory(*downloads, ec)) {
    info["defaultDownloadDir"] = path_display_text(*downloads);
  } else {
    info["defaultDownloadDir"] = nullptr;
  }
  return info;
}

// Maps a fixed name to an address, so callers choose among known pages and cannot pass an address
// of their own. Matching is exact and case-sensitive: "docs" gives the product page, "Docs" gives
// an empty string.
std::string external_link(std::string_view target) {
  if (target == "website" || target == "security" || target == "docs") return product_page();
  if (target == "releases") return product_page() + "#download";
  if (target == "contact") return fmt::format("https://{}/#contact", ORVANE_MAKER_HOST);
  if (target == "account") return fmt::format("https://{}/dashboard", ORVANE_ACCOUNT_HOST);
  if (target == "sso-docs") {
    return fmt::format("https://{}/cli/latest/userguide/sso-configure-profile-token.html", ORVANE_AWS_DOCS_HOST);
  }
  return {};
}

Result<void> open_external(AppHandle& app, std::string_view target) {
  std::string url = external_link(target);
  if (url.empty()) return fail(AppError::make(ErrorCode::InvalidInput, "Unknown link."));
  // Stays empty when the opener gives no reason; the general message then takes its place.
  std::string error;
  if (!app.opener().open_url(url, &error)) {
    return fail(AppError::with_message(ErrorCode::Internal, error.empty() ? "The link could not be opened." : error));
  }
  return {};
}

namespace {

// The pending clipboard clears: at most one per text (the latest copy's),
// all waiting on the runtime's one timer.
struct PendingClear {
  // The map key is a view of this string, so it must not change while the entry is in the map.
  std::string text;
  // Not owned: the clipboard must outlive the delay, since the timer callback uses it.
  Clipboard* clipboard = nullptr;
  rt::Timer::Id timer_id = 0;    // guarded by g_clears_mutex
  std::uint64_t generation = 0;  // guarded by g_clears_mutex; one per scheduled clear
};

// Guards the map and the entries' timer ids and generations.
std::mutex g_clears_mutex;
std::map<std::string_view, std::shared_ptr<PendingClear>> g_clears;  // keys view each entry's text

// Compares the whole text first, so something the user copied in the meantime is left alone.
void clear_if_unchanged(Clipboard& clipboard, const std::string& text) {
  if (auto current = clipboard.read_text(); current && *current == text) {
    // Ignore: a failed clear only means the text stays, as if changed.
    (void)clipboard.write_text("");
  }
}

// Timer callback of one scheduled clear. Under the lock it either finds itself replaced and
// leaves, or takes the entry out of the map; after that no later copy can find the entry, so the
// clipboard work and the wipe need no lock.
void run_clear(const std::shared_ptr<PendingClear>& entry, std::uint64_t generation) {
  {
    std::lock_guard lock(g_clears_mutex);
    // A later copy of the same text replaced this clear.
    if (entry->generation != generation) return;
    // Must come before the wipe, because the map finds the entry by this very text. The caller's
    // shared pointer keeps the string alive after the map lets go of it.
    g_clears.erase(entry->text);
  }
  clear_if_unchanged(*entry->clipboard, entry->text);
  wipe_string(entry->text);
}

}  // namespace

// Takes ownership of `text`. Example: copying "abc" with a delay of 30 s schedules generation 1;
// copying "abc" again 10 s later cancels that timer and schedules generation 2, so the clear comes
// 40 s after the first copy. If the first callback had already started and was waiting for the
// mutex, it would find 2 instead of 1 and return.
void clear_clipboard_later(Clipboard& clipboard, std::string text, std::chrono::milliseconds delay) {
  std::lock_guard lock(g_clears_mutex);
  auto found = g_clears.find(text);
  std::shared_ptr<PendingClear> entry;
  if (found != g_clears.end()) {
    entry = found->second;
    // Only the latest copy's clear is kept; a stale one that already fired
    // sees a newer generation and does nothing.
    rt::timer().cancel(entry->timer_id);
    entry->clipboard = &clipboard;
    // The entry already holds an equal string, so this spare copy is wiped at once.
    wipe_string(text);
  } else {
    entry = std::make_shared<PendingClear>();
    entry->text = std::move(text);
    entry->clipboard = &clipboard;
    // The key has to view the entry's own string: `text` has been moved from and ends with this
    // call.
    g_clears.emplace(entry->text, entry);
  }
  std::uint64_t generation = ++entry->generation;
  // The callback holds a share of the entry, which keeps its text alive after it leaves the map.
  // Scheduling under the mutex means a callback that fires at once cannot pass run_clear's check
  // before the timer id is stored.
  entry->timer_id = rt::timer().schedule_after(delay, [entry, generation] { run_clear(entry, generation); });
}

// The copy of the text held here is wiped on failure and when no clear is wanted; otherwise it
// passes to the pending clear, which wipes it later. A delay of 7200 is cut to 3600 seconds, and 0
// leaves the clipboard as it is.
Result<void> copy_sensitive(AppHandle& app, std::string text, std::uint32_t clear_after_secs) {
  if (!app.clipboard().write_text(text)) {
    wipe_string(text);
    return fail(AppError::with_message(ErrorCode::Internal,
                                       "Could not copy to the clipboard: the clipboard refused the text"));
  }
  if (clear_after_secs > 0) {
    clear_clipboard_later(app.clipboard(), std::move(text),
                          std::chrono::seconds(std::min(clear_after_secs, kMaxClipboardClearSecs)));
  } else {
    wipe_string(text);
  }
  return {};
}

std::size_t pending_clipboard_clears() {
  std::lock_guard lock(g_clears_mutex);
  return g_clears.size();
}

Result<nlohmann::ordered_json> request_quit(AppState& state, AppHandle& app, bool force) {
  // Counted once, so the question to the user and the decision to cancel rest on the same number.
  std::uint64_t active = active_transfers(state);
  // With 3 active transfers and no force, the answer is needsConfirmation true and activeTransfers
  // 3, and nothing is stopped; the page is expected to ask again with force.
  if (active > 0 && !force) {
    nlohmann::ordered_json response;
    response["needsConfirmation"] = true;
    response["activeTransfers"] = active;
    return response;
  }
  state.quit_confirmed.store(true);
  if (active > 0 && state.transfer_manager) {
    state.transfer_manager->cancel_all();
    (void)state.transfer_manager->wait_idle(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitWait));
  }
  // Comes after the wait, so cancelled transfers get their chance to end first, and before the
  // exit request. It also runs when nothing was active.
  if (state.transfer_manager) state.transfer_manager->shutdown();
  log::info(kLogTarget, "quit requested", {{"force", force ? "true" : "false"}});
  app.exit(0);
  nlohmann::ordered_json response;
  response["needsConfirmation"] = false;
  response["activeTransfers"] = 0;
  return response;
}

// Database rows and the last location go first; an error there returns before finished transfers
// or files are touched.
Result<void> clear_recent_activity(AppState& state) {
  {
    auto db = state.db->lock();
    TRY_VOID(db.execute("DELETE FROM recents"));
    auto settings = TRY(load_settings(db));
    settings.last_location.reset();
    TRY_VOID(save_settings(db, settings));
  }
  if (state.transfer_manager) state.transfer_manager->clear_finished(/*include_failed=*/true);
  auto opened = state.local_data_dir / "opened";
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link still counts as present. An error
  // while looking skips the deletion without failing the command.
  if (std::filesystem::symlink_status(opened, ec).type() != std::filesystem::file_type::not_found && !ec) {
    try {
      rt::run_blocking([opened] {
        std::error_code remove_error;
        // Ignore: a file held open elsewhere may keep part of the folder.
        std::filesystem::remove_all(opened, remove_error);
      });
    } catch (...) {
      // Ignore: a failed deletion task does not fail the command.
    }
  }
  return {};
}

namespace {

Outcome get_settings_entry(AppState& state, CommandContext& ctx) { return reply(get_settings(state)); }

Outcome update_settings_entry(AppState& state, CommandContext& ctx) {
  auto settings = ARG(AppSettingsArg, "settings");
  return reply(update_settings(state, ctx.app, std::move(settings.value)));
}

Outcome clear_recent_activity_entry(AppState& state, CommandContext& ctx) {
  return reply(clear_recent_activity(state));
}

Outcome app_info_entry(AppState& state, CommandContext& ctx) { return reply(app_info(state, ctx.app)); }

Outcome open_external_entry(AppState& state, CommandContext& ctx) {
  auto target = ARG(std::string, "target");
  return reply(open_external(ctx.app, target));
}

Outcome request_quit_entry(AppState& state, CommandContext& ctx) {
  auto force = ARG(bool, "force");
  return reply(request_quit(state, ctx.app, force));
}

Outcome copy_sensitive_entry(AppState& state, CommandContext& ctx) {
  auto text = ARG(std::string, "text");
  auto clear_after = ARG(std::uint32_t, "clearAfterSecs");
  return reply(copy_sensitive(ctx.app, std::move(text), clear_after));
}

// Used as the third field of the restart_app entry, the step that runs on the calling thread
// before a task is started.
void restart_before_task(AppHandle& app) { app.restart(); }

Outcome restart_app_entry(AppState& state, CommandContext& ctx) {
  // Never reached: the restart happens on the calling thread, before the task.
  ctx.app.restart();
  std::abort();
}

}  // namespace

std::span<const Command> app_commands() {
  // Static because the returned span only refers to the array, which must outlive the call.
  static const Command entries[] = {
      {"get_settings", get_settings_entry},
      {"update_settings", update_settings_entry},
      {"clear_recent_activity", clear_recent_activity_entry},
      {"app_info", app_info_entry},
      {"open_external", open_external_entry},
      {"restart_app", restart_app_entry, restart_before_task},
      {"request_quit", request_quit_entry},
      {"copy_sensitive", copy_sensitive_entry},
  };
  return entries;
}

}  // namespace orvane

/*
 * Builds the application state at start and answers the shell's close, exit, drag and menu events.
 * setup_app works in order of dependency, from folders and database through credential store,
 * client cache and settings to the transfer manager and path grants. It registers the state near
 * the end, so a failure on the way returns with nothing registered. The close, exit and drop
 * handlers therefore ask whether a state is registered before they use it. Events go out through
 * the AppHandle as named messages with a JSON payload.
 */
#include "state/setup.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "aws/client_cache.hpp"
#include "config/builtin_configuration.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/system_credential_store.hpp"
#include "lib/app_handle.hpp"
#include "lib/log.hpp"
#include "profiles/profile_records.hpp"
#include "runtime/runtime.hpp"
#include "security/path_grants.hpp"
#include "state/app_state.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {

namespace {

constexpr std::string_view kTarget = "orvane_lib";

// XDG base directory: the variable when it holds an absolute path, else
// $HOME/<fallback>.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
  // An empty or relative value is treated as if unset. With HOME=/home/u and no XDG_CACHE_HOME,
  // the fallback ".cache" gives /home/u/.cache.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') home = g_get_home_dir();
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

// A folder that already exists is no error. Failing to create one is returned to the caller, while
// failing to narrow its permissions is only logged.
Result<void> create_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(app_error_from_io(ec));
  if (!std::filesystem::is_directory(dir, ec)) {
    return fail(app_error_from_io(std::make_error_code(std::errc::not_a_directory),
                                  fmt::format("{}: Not a directory (os error {})", dir.string(), ENOTDIR)));
  }
  // The folder holds the user's profiles, history and opened objects: for
  // the owner alone, also when an earlier version created it open to all.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) {
    log::warn(kTarget, "could not make the data folder private",
              {{"path", dir.string()}, {"error", ec.message()}});
  }
  return {};
}

}  // namespace

std::optional<std::filesystem::path> system_downloads_folder() {
  const gchar* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir != nullptr && *dir != '\0') return std::filesystem::path(dir);
  // No user-dirs entry: the conventional folder in the home folder.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / "Downloads";
}

std::uint64_t active_transfers(AppState& state) {
  // A state without a transfer manager counts as idle, so the close and exit handlers need no
  // check of their own.
  if (!state.transfer_manager) return 0;
  return state.transfer_manager->summary().active();
}

void apply_theme(AppHandle& app, Theme theme) { app.apply_theme(theme_text(theme)); }

Result<KnownFolders> resolve_known_folders(std::string_view identifier) {
  auto data = xdg_dir("XDG_DATA_HOME", ".local/share");
  auto cache = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!data || !cache) {
    return fail(AppError::make(ErrorCode::Io, "unknown path: the home folder cannot be determined"));
  }
  return KnownFolders{(*data / identifier).string(), (*cache / identifier).string()};
}

Result<void> setup_app(std::shared_ptr<AppHandle> app, std::shared_ptr<const BuiltinConfiguration> config,
                       std::shared_ptr<JobExecutor> job_executor) {
  // Owned locally until registration, so each early return through TRY below destroys the partly
  // built state.
  auto state = std::make_unique<AppState>();
  state->app = app;
  state->config = config;
  const std::string identifier = config ? config->package.identifier : "com.holvern.orvane";

  auto folders = TRY(resolve_known_folders(identifier));
  state->data_dir = folders.data_dir;
  state->local_data_dir = folders.local_data_dir;
  TRY_VOID(create_folder(state->data_dir));
  TRY_VOID(create_folder(state->local_data_dir));
  {
    // Whatever an earlier run left under "opened" is dropped here, before the state is registered
    // and commands can reach it. An error does not stop the start.
    std::error_code ignored;
    std::filesystem::remove_all(state->local_data_dir / "opened", ignored);
  }

  state->db = TRY(open_database(state->data_dir / kDatabaseFileName));

  std::string folder_id;
  {
    // The lock ends with this block, ahead of the later code that is handed the same database and
    // locks it again for the settings.
    auto db = state->db->lock();
    folder_id = TRY(data_folder_id(db));
  }
  auto secret_store = std::make_shared<SystemCredentialStore>(folder_id);
  // A failed initialization is logged but does not stop the start; the store object is still
  // handed on below.
  if (auto init = init_system_credential_store(); !init) {
    log::error(kTarget, "system credential store unavailable", {{"error", std::string_view(init.error().message)}});
  }
  // Also without a store: a folder with nothing to adopt is marked done at
  // its first start, so nothing imported later is ever adopted. In the
  // background: a locked keyring's unlock prompt must not hold the window.
  state->secret_store = adopt_unbound_keys_in_background(state->db, std::move(secret_store));
  state->clients = new_client_cache(state->db, state->secret_store);

  AppSettings settings;
  {
    auto db = state->db->lock();
    settings = TRY(load_settings(db));
  }

  // The state owns both the handle and the manager, so a strong pointer in the callback would let
  // the manager keep the handle alive as well. Once the handle is gone, deltas are dropped.
  std::weak_ptr<AppHandle> weak_app = app;
  TransferManagerOptions manager_options;
  manager_options.executor = std::move(job_executor);
  state->transfer_manager = TransferManager::create(
      state->clients, settings.transfers,
      [weak_app](TransferDelta delta) {
        if (auto a = weak_app.lock()) emit_transfer_delta(*a, std::move(delta));
      },
      rt::task_pool(), std::move(manager_options));

  state->grants = std::make_unique<PathGrants>();
  std::vector<std::filesystem::path> download_folders;
  // The configured folder goes in unchecked, so if it is missing the loop below warns. The system
  // folder is tested first, and its absence is only a debug line. When both name the same place,
  // the grant set keeps one entry.
  if (settings.download_dir) download_folders.emplace_back(*settings.download_dir);
  if (auto downloads = system_downloads_folder()) {
    // Servers and fresh accounts often have none, and the page then asks
    // where to save: nothing to warn about at every start.
    std::error_code ec;
    if (std::filesystem::is_directory(*downloads, ec)) {
      download_folders.push_back(*downloads);
    } else {
      log::debug(kTarget, "no system Downloads folder", {{"path", downloads->string()}});
    }
  }
  for (const auto& folder : download_folders) {
    if (auto granted = state->grants->grant_download_folder(folder); !granted) {
      log::warn(kTarget, "download folder unavailable", {{"error", std::string_view(granted.error().message)}});
    }
  }

  // `state` is empty after this move, so its fields must be set above. handle_drag_event
  // dereferences `grants` without a null check, which is one reason it has to be filled by now.
  register_app_state(std::move(state));
  if (app) apply_theme(*app, settings.theme);
  return {};
}

void emit_quit_requested(AppHandle& app, std::uint64_t count) {
  app.emit("orvane://quit-requested", nlohmann::ordered_json(count));
}

// Returns true only after emitting the quit request. It is false when no state is registered, no
// transfer is active or quit_confirmed is set.
bool handle_close_requested(AppHandle& app) {
  if (!app_state_registered()) return false;
  AppState& state = app_state();
  if (active_transfers(state) == 0 || state.quit_confirmed.load()) return false;
  emit_quit_requested(app, active_transfers(state));
  return true;
}

bool handle_exit_requested(AppHandle& app, std::optional<int> exit_code) {
  // An exit that already carries a code gets false at once, even with transfers running; otherwise
  // the rules are those of handle_close_requested.
  if (exit_code || !app_state_registered()) return false;
  AppState& state = app_state();
  if (active_transfers(state) == 0 || state.quit_confirmed.load()) return false;
  emit_quit_requested(app, active_transfers(state));
  return true;
}

void handle_drag_event(AppHandle& app, DragKind kind, const std::vector<std::string>& paths, double x, double y,
                       double scale_factor) {
  // Guards the divisions below. With a factor of 2, x = 300 is sent as 150; a zero or negative
  // factor counts as 1.
  if (scale_factor <= 0) scale_factor = 1;
  nlohmann::ordered_json payload;
  switch (kind) {
    case DragKind::Enter:
      payload["type"] = "enter";
      // Entering only reports the paths as they were given; nothing is granted until the drop.
      payload["paths"] = paths;
      break;
    case DragKind::Over:
      payload["type"] = "over";
      break;
    case DragKind::Drop: {
      payload["type"] = "drop";
      std::vector<std::string> granted;
      // Before registration the drop is still sent, with an empty list. Afterwards the list holds
      // the canonical paths that were granted, so it can be shorter than the input and spelled
      // differently.
      if (app_state_registered()) {
        std::vector<std::filesystem::path> dropped(paths.begin(), paths.end());
        granted = app_state().grants->grant_dropped_paths(dropped);
      }
      payload["paths"] = granted;
      break;
    }
    case DragKind::Leave:
      payload["type"] = "leave";
      break;
  }
  if (kind != DragKind::Leave) {
    payload["x"] = x / scale_factor;
    payload["y"] = y / scale_factor;
  }
  app.emit("orvane://drag", payload);
}

void handle_menu_event(AppHandle& app, std::string_view id) {
  app.emit("orvane://menu", nlohmann::ordered_json(std::string(id)));
}

}  // namespace orvane

// setup_app builds the one AppState when the event loop starts, and the
// window, run and menu handlers that the shell calls on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "storage/settings.hpp"

namespace orvane {

class AppHandle;
class JobExecutor;
struct AppState;
struct BuiltinConfiguration;

// The known folders setup resolves (XDG base directories): the roaming data
// folder is $XDG_DATA_HOME/<identifier>, the local one
// $XDG_CACHE_HOME/<identifier>.
struct KnownFolders {
  std::string data_dir;
  std::string local_data_dir;
};
Result<KnownFolders> resolve_known_folders(std::string_view identifier);

// The user's Downloads folder (XDG user dir, else $HOME/Downloads); none
// when no home folder is known. The folder need not exist.
std::optional<std::filesystem::path> system_downloads_folder();

// queued + running + planning of the transfer summary.
std::uint64_t active_transfers(AppState& state);

// Puts the theme on the main window; never fails.
void apply_theme(AppHandle& app, Theme theme);

// Builds AppState (folders, database, credential store, client cache,
// settings, transfer queue, grants) and registers it; applies the saved
// theme. Runs once on the main thread. On failure nothing is registered.
// `job_executor`, when given, does the transfer queue's jobs instead of the
// real S3 transfers (benchmarks of automation builds only).
Result<void> setup_app(std::shared_ptr<AppHandle> app, std::shared_ptr<const BuiltinConfiguration> config,
                       std::shared_ptr<JobExecutor> job_executor = nullptr);

// Quit guard on a close request: true when the close must be held back (the
// page then got "orvane://quit-requested" with the active count).
bool handle_close_requested(AppHandle& app);
// Quit guard on an exit request of the loop; an exit with a code always
// proceeds. True when the exit must be held back.
bool handle_exit_requested(AppHandle& app, std::optional<int> exit_code);

enum class DragKind { Enter, Over, Drop, Leave };
// Reports a drag over the window to the page ("orvane://drag"); on a drop the
// paths are granted as upload sources first and only granted ones are sent.
// `x`/`y` are physical pixels; `scale_factor` <= 0 counts as 1.
void handle_drag_event(AppHandle& app, DragKind kind, const std::vector<std::string>& paths, double x, double y,
                       double scale_factor);
// Forwards a native menu item's id to the page ("orvane://menu").
void handle_menu_event(AppHandle& app, std::string_view id);
// Sends "orvane://quit-requested" with `count`.
void emit_quit_requested(AppHandle& app, std::uint64_t count);

}  // namespace orvane

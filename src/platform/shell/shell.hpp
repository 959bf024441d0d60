// The desktop shell: one GTK application with WebKitGTK windows that show the
// page served from the app's own secure scheme ("orvane://localhost/"), the
// page's command bridge (window.__ORVANE__), and the platform services behind
// the AppHandle interfaces (clipboard, opener, dialogs).
//
// Start-up assembles a ShellBuilder (plug-ins in order, hooks, the command
// handler), builds the Shell from the configuration and hands the main thread
// to Shell::run until the process ends.
//
// Thread-safety: ShellBuilder and Shell::run belong to the main thread. The
// AppHandle that the shell hands out may be used from any thread (see
// lib/app_handle.hpp); dispatch_to_ui may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/invoke.hpp"
#include "platform/shell/main_thread.hpp"
#include "platform/shell/web_process_rule.hpp"

namespace orvane::shell {

// The page's origin; calls are dispatched only for a main frame showing it.
inline constexpr std::string_view kAppScheme = "orvane";
inline constexpr std::string_view kAppOrigin = "orvane://localhost";

// A window icon as straight (not premultiplied) RGBA pixels, row by row.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  // Page path on the app's origin ("index.html" or "/index.html").
  std::string page = "index.html";
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  // Files dropped on the window reach the window-event handler instead of the page.
  bool drag_drop_enabled = true;
};

// One page file, decompressed, as the scheme handler serves it.
struct Asset {
  std::string mime_type;
  std::vector<std::uint8_t> bytes;
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  // Application identifier: the D-Bus unique name and the data folder name.
  std::string identifier;
  // Windows created when the event loop starts, in this order.
  std::vector<WindowConfig> windows;
  // Looks up a page file by its path ("/index.html"); none when absent.
  std::function<std::optional<Asset>(std::string_view path)> load_asset;
  // The Content-Security-Policy header text for an HTML document at `path`.
  std::function<std::string(std::string_view path)> content_security_policy;
  // The icon of every window; none leaves the system's default.
  std::optional<WindowIcon> icon;
  // Development builds: the origin of the page's development server
  // ("http://127.0.0.1:1433"). Windows then load their page from it, and it
  // stands for the app's origin in every check (bridge, navigation). Empty:
  // the page comes from the asset table on the app's own scheme.
  std::string dev_server;
};

// --- Events handed to the program's hooks ---------------------------------

enum class WindowEventKind { CloseRequested, DragEnter, DragOver, DragDrop, DragLeave };

class WindowEvent {
 public:
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::string label;                      // the window's label
  std::vector<std::filesystem::path> paths;  // DragEnter, DragDrop
  double x = 0;                           // pointer position in physical pixels
  double y = 0;
  // The window's scale factor; none when it cannot be read.
  std::optional<double> scale_factor;

  // CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

enum class RunEventKind { Ready, ExitRequested, Exit };

class RunEvent {
 public:
  RunEventKind kind = RunEventKind::Ready;
  // ExitRequested: the code an exit request carried (none when the last
  // window closed).
  std::optional<int> code;

  // ExitRequested only: the loop keeps running.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

// The setup hook: runs once on the main thread when the loop starts, after the
// start-up windows exist and before any command is dispatched. An error text
// stops the program with "Failed to setup app: error encountered during setup
// hook: " + text.
using SetupHook = std::function<std::expected<void, std::string>(const std::shared_ptr<AppHandle>&)>;
using MenuHandler = std::function<void(AppHandle&, std::string_view item_id)>;
using WindowEventHandler = std::function<void(AppHandle&, WindowEvent&)>;
// Returns false when the command is unknown (the call is then rejected with
// "Command {} not found"); otherwise the handler owns the call's resolver.
using CommandHandler = std::function<bool(AppHandle&, InvokeCall&)>;
using RunEventHandler = std::function<void(AppHandle&, RunEvent&)>;
// A second start of the program: its arguments and working folder.
using SecondStartHandler =
    std::function<void(AppHandle&, const std::vector<std::string>& args, const std::filesystem::path& cwd)>;

// --- Plug-ins ---------------------------------------------------------------

class PluginImpl;  // private to the shell

// A shell plug-in; register with ShellBuilder::plugin in the order they
// should be set up.
struct Plugin {
  std::shared_ptr<PluginImpl> impl;
};

namespace plugins {
// One process per user session: a second start hands its arguments to the
// running instance (which calls `on_second_start`) and exits with code 0.
Plugin single_instance(SecondStartHandler on_second_start);
// Keeps each window's size, position, maximized, visible, decorated and
// full-screen state in `file_name` inside the roaming data folder
// ($XDG_DATA_HOME/<identifier>).
Plugin window_state(std::string file_name = ".window-state.json");
// Native file and message dialogs; the page's window.alert and window.confirm
// become native message boxes.
Plugin dialogs();
// Opening URLs and files with their default applications; the page's
// external links are opened by the system.
Plugin opener();
// Clipboard reads and writes through GtkClipboard.
Plugin clipboard();
// The software updater's place in the shell. The update check and install
// are driven by the program's commands; the shell keeps no updater state.
Plugin updater();
}  // namespace plugins

// --- Shell ----------------------------------------------------------------

class ShellImpl;

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the GTK event loop on the calling (main) thread until the program
  // exits; returns the exit code (the code an exit request carried, else 0).
  // A second start returns 0 at once after handing over to the first.
  int run(RunEventHandler on_run_event);

  // The handle the program's hooks and commands use.
  std::shared_ptr<AppHandle> handle() const;

 private:
  friend class ShellBuilder;
  explicit Shell(std::unique_ptr<ShellImpl> impl);
  std::unique_ptr<ShellImpl> impl_;
};

class ShellBuilder {
 public:
  ShellBuilder();
  ~ShellBuilder();

  ShellBuilder& plugin(Plugin plugin);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& on_menu_event(MenuHandler handler);
  ShellBuilder& on_window_event(WindowEventHandler handler);
  ShellBuilder& invoke_handler(CommandHandler handler);
  // Commands whose answer the page fetches as a stream from
  // "orvane://localhost/stream/<command>?args=<JSON>" (see scheme.cpp): the
  // call carries a body writer, and the handler returns false for a command
  // that cannot be fetched so.
  ShellBuilder& stream_handler(CommandHandler handler);
  // Allows WebKit automation (WebDriver); the driver's session gets the main
  // web view. Only test builds turn this on.
  ShellBuilder& allow_automation(bool allowed);
  // The bound on the web process (memory ceiling, answer check); the
  // defaults are the program's, tests give smaller ones.
  ShellBuilder& bound_web_process(WebProcessBound bound);

  // Checks the configuration and initializes GTK. Errors: no display, no
  // window, a window label given twice, no asset loader.
  std::expected<std::unique_ptr<Shell>, std::string> build(ShellConfig config);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace orvane::shell

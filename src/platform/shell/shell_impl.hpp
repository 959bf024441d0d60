// Private to the shell: the GTK side of Shell, its windows, plug-ins and the
// AppHandle it hands out. Everything here runs on the main thread unless a
// member says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/compositing_rule.hpp"
#include "platform/shell/services.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/web_process_rule.hpp"

namespace orvane::shell {

class ShellImpl;
class BridgeChannel;

// What the bound on the web process knows of one window's page
// (web_process_guard.cpp).
struct WebProcessWatch {
  // A document exists and answers are expected.
  bool page_live = false;
  // The ping not answered yet, and when it went out.
  std::optional<std::chrono::steady_clock::time_point> ping_sent;
  // Bumped when the process ends; answers to older pings are ignored.
  std::uint64_t generation = 0;
  // Why the shell is ending the process now; none while it is not.
  std::optional<PageEndReason> ending;
  // When the page was last loaded again, and how long the next reload waits.
  std::optional<std::chrono::steady_clock::time_point> loaded_at;
  std::chrono::milliseconds reload_delay{0};
  guint reload_source = 0;
};

struct WindowEntry {
  WindowConfig config;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Bumped whenever the view commits a new document; channels of an older
  // document are dead.
  std::uint64_t document = 0;
  // Last size and position seen while the window was neither maximized nor
  // full screen (the window-state plug-in keeps them).
  int width = 0, height = 0, x = 0, y = 0;
  int prev_x = 0, prev_y = 0;
  bool maximized = false, fullscreen = false, minimized = false;
  WebProcessWatch watch;
};

class PluginImpl {
 public:
  virtual ~PluginImpl() = default;
  virtual std::string_view id() const = 0;
  // At build, in registration order.
  virtual void on_build(ShellImpl&) {}
  // A window and its view exist, before the page loads and the window shows.
  virtual void on_window_created(ShellImpl&, WindowEntry&) {}
  // A window is about to be destroyed (its close was not held back).
  virtual void on_window_closing(ShellImpl&, WindowEntry&) {}
  // The program is about to exit or restart.
  virtual void on_exit(ShellImpl&) {}
};

class AppHandleImpl;

class ShellImpl final : public WindowHost {
 public:
  ShellImpl();
  ~ShellImpl() override;

  // --- WindowHost, for the dialogs and message boxes ---
  GtkWindow* main_gtk_window() override;
  GtkWindow* window_of(WebKitWebView* view) override;
  const std::string& product_name() const override { return config.product_name; }
  void script_dialog_shown() override { ++script_dialogs_open; }
  void script_dialog_closed() override { --script_dialogs_open; }

  // --- configuration, set by the builder ---
  ShellConfig config;
  std::vector<std::shared_ptr<PluginImpl>> plugins;
  SetupHook setup_hook;
  MenuHandler menu_handler;
  WindowEventHandler window_event_handler;
  CommandHandler command_handler;
  CommandHandler stream_handler;
  RunEventHandler run_event_handler;
  bool automation = false;

  // --- plug-in switches ---
  bool single_instance = false;
  SecondStartHandler second_start;
  bool native_script_dialogs = false;
  bool open_external_links = false;

  // --- state ---
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<WindowEntry>> windows;
  bool started = false;
  bool quitting = false;
  int exit_code = 0;
  std::shared_ptr<AppHandleImpl> handle;
  // Bumped whenever the main view commits a new document (read from any thread).
  std::atomic<std::uint64_t> main_document{0};
  std::string bridge_token;  // proves that a bridge message came from the injected script
  std::vector<char*> argv;   // for restart

  // The origin the page lives on: the app's scheme, or the development server.
  std::string page_origin;
  bool is_own_url(std::string_view url) const;
  // The address of `window`'s page on page_origin.
  std::string page_url(const WindowConfig& window) const;

  WindowEntry* find_window(std::string_view label);
  WindowEntry* main_window() { return windows.empty() ? nullptr : windows.front().get(); }
  WindowEntry* entry_for_view(WebKitWebView* view);

  int run(RunEventHandler on_run_event);
  void on_startup_command();  // the first activation: windows, setup, ready
  WindowEntry* create_window(const WindowConfig& window);
  void request_exit(std::optional<int> code);
  void quit_now(int code);
  [[noreturn]] void restart_now();

  // Sends an event to every web view; main thread.
  void emit_to_views(const std::string& event, const std::string& payload_json);
  void send_channel_message(std::uint32_t id, std::uint64_t seq, const std::string& message_json, bool last,
                            std::uint64_t document);

  // Theme (theme.cpp): the setting ("system", "light", "dark") and the
  // desktop's colour scheme from its settings portal, when it has one.
  std::string theme = "system";
  std::optional<std::uint32_t> portal_scheme;
  bool desktop_scheme_watched = false;
  // The GTK settings the program holds in place of the desktop's. Every write
  // of one makes GTK reload its theme and the web view restyle the page, which
  // takes seconds on a loaded machine: only a value that changes is written.
  bool theme_name_overridden = false;
  std::optional<bool> prefer_dark_set;
  void set_theme(std::string theme_setting);
  void apply_theme_settings();

  // GPU compositing of the web views (compositing.cpp): decided once, from the
  // display's GL renderer, before the first view is made; main thread.
  std::optional<Compositing> compositing;
  void choose_acceleration();
  void apply_acceleration(WebKitSettings* settings);

  // The bound on the web process (web_process_guard.cpp): a memory ceiling
  // on the web and network processes, an answer check, and a new page
  // whenever the web process ends.
  WebProcessBound bound;
  // What the page keeps across the end of its process; the bridge's keep
  // and recall calls reach it.
  PageMemory page_memory;
  std::vector<int> web_pids;  // the web processes found by the last look
  int network_pid = 0;        // the network process found by the last look, 0 for none
  int network_pidfd = -1;     // a handle on it that outlives its number
  bool look_for_processes = true;
  std::chrono::steady_clock::time_point last_look{};
  std::chrono::steady_clock::time_point last_answer_check{};
  std::chrono::steady_clock::time_point last_tick{};
  int script_dialogs_open = 0;
  guint guard_source = 0;
  std::chrono::milliseconds guard_delay{0};  // the wait before the tick now due
  void install_guard(WindowEntry& entry);
  // The next check of the web processes runs after `delay` (in place of one due).
  void schedule_guard(std::chrono::milliseconds delay);
  void stop_guard();
  // Checks memory and answers; answers how long until the next check.
  std::chrono::milliseconds check_web_processes();
  void find_page_processes();
  void end_web_process(WindowEntry& entry, PageEndReason reason, std::string_view detail);
  void end_network_process(std::string_view detail);

  // Bridge (bridge.cpp).
  void install_bridge(WindowEntry& entry, WebKitUserContentManager* manager);
  // Navigation and new windows (navigation.cpp).
  void install_navigation(WindowEntry& entry);
  // Cancels every download of the web context (navigation.cpp).
  void refuse_downloads();
  // The app's scheme (scheme.cpp).
  void register_scheme();
  // Whether a request came from the app's own page in the main view, as the
  // bridge checks its calls: the view shows the app's origin and the caller
  // holds the bridge's token.
  bool is_own_page_request(WebKitWebView* view, std::optional<std::string_view> token);

  // Channels the page created, by id (weak; bridge.cpp).
  std::mutex channels_mutex;
  std::map<std::uint32_t, std::weak_ptr<BridgeChannel>> channels;  // guarded by channels_mutex
};

// The shell's AppHandle. Thread-safe; holds the shell weakly through its
// lifetime (the shell lives until the process exits).
class AppHandleImpl final : public AppHandle, public std::enable_shared_from_this<AppHandleImpl> {
 public:
  explicit AppHandleImpl(ShellImpl* shell);

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void exit(int code) override;
  [[noreturn]] void restart() override;
  void apply_theme(std::string_view theme) override;
  void focus_main_window() override;
  Clipboard& clipboard() override;
  Opener& opener() override;
  Dialogs& dialogs() override;
  std::shared_ptr<Channel> channel(std::uint32_t id) override;
  std::string shell_version() const override;

 private:
  ShellImpl* shell_;
  std::unique_ptr<Clipboard> clipboard_;
  std::unique_ptr<Opener> opener_;
  std::unique_ptr<Dialogs> dialogs_;
};

// Outside file drags onto the window's view go to the window-event handler
// (drag_drop.cpp).
void install_drag_drop(ShellImpl& shell, WindowEntry& entry);

// The view's native tooltips wait, after a button press, until the pointer
// moves (tooltips.cpp, tooltip_rule.hpp).
void install_tooltip_gate(WindowEntry& entry);

// Arguments of calls into the page (events, channel messages) not released
// yet. Each call releases its arguments once WebKit has read them, so this is
// zero whenever the main loop is idle; tests watch it.
std::size_t page_arguments_alive();

}  // namespace orvane::shell

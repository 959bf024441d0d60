#include "platform/shell/shell.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "lib/log.hpp"
#include "lib/process_exit.hpp"
#include "platform/shell/link_rule.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/updater/updater.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell";

std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

// Ends the process after a start-up failure the program cannot go on from.
[[noreturn]] void stop(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  exit_process(101);
}

// The page is one document whose assets come from this process, and the web
// process otherwise keeps what a browser keeps for the next page: resources no
// longer shown (a closed preview's decoded image among them) in its memory
// cache, freed script and layout memory in its allocators. So the memory cache
// is off, and the web process gives memory back when its own footprint (its
// private memory) grows past what a freshly opened window holds (about
// 48 MiB): at each check above a third of the 100 MiB limit (WebKit's default
// fraction) it drops its caches, and above 55 MiB it also collects script
// garbage, drops compiled script and returns freed memory to the system.
// WebKit checks every 10 s; a collection then costs a few milliseconds. WebKit
// kills no process for its size (no kill threshold): the shell's own bound
// (web_process_guard.cpp) ends a web process that grows past its ceiling.
WebKitWebContext* new_web_context() {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, 100);
  // The conservative fraction stays WebKit's default; it must stay below the strict one.
  webkit_memory_pressure_settings_set_strict_threshold(memory, 0.55);
  webkit_memory_pressure_settings_set_poll_interval(memory, 10);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(memory);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace

// --- Plug-ins with little state -----------------------------------------

namespace {

class SingleInstancePlugin final : public PluginImpl {
 public:
  explicit SingleInstancePlugin(SecondStartHandler handler) : handler_(std::move(handler)) {}
  std::string_view id() const override { return "single-instance"; }
  void on_build(ShellImpl& shell) override {
    shell.single_instance = true;
    shell.second_start = handler_;
  }

 private:
  SecondStartHandler handler_;
};

class DialogsPlugin final : public PluginImpl {
 public:
  std::string_view id() const override { return "dialog"; }
  void on_build(ShellImpl& shell) override { shell.native_script_dialogs = true; }
};

class OpenerPlugin final : public PluginImpl {
 public:
  std::string_view id() const override { return "opener"; }
  void on_build(ShellImpl& shell) override { shell.open_external_links = true; }
};

class ClipboardPlugin final : public PluginImpl {
 public:
  std::string_view id() const override { return "clipboard-manager"; }
};

// The update check and install run in the program's commands, which read the
// feed themselves; this plug-in only holds the updater's place in the order.
class UpdaterPlugin final : public PluginImpl {
 public:
  std::string_view id() const override { return "updater"; }
};

}  // namespace

namespace plugins {
Plugin single_instance(SecondStartHandler on_second_start) {
  return Plugin{std::make_shared<SingleInstancePlugin>(std::move(on_second_start))};
}
Plugin dialogs() { return Plugin{std::make_shared<DialogsPlugin>()}; }
Plugin opener() { return Plugin{std::make_shared<OpenerPlugin>()}; }
Plugin clipboard() { return Plugin{std::make_shared<ClipboardPlugin>()}; }
Plugin updater() { return Plugin{std::make_shared<UpdaterPlugin>()}; }
}  // namespace plugins

// --- ShellImpl ----------------------------------------------------------------

ShellImpl::ShellImpl() : bridge_token(random_token()) {}

ShellImpl::~ShellImpl() {
  stop_guard();
  if (context) g_object_unref(context);
  if (app) g_object_unref(app);
}

bool ShellImpl::is_own_url(std::string_view url) const { return is_on_origin(url, page_origin); }

WindowEntry* ShellImpl::find_window(std::string_view label) {
  for (auto& entry : windows) {
    if (entry->config.label == label) return entry.get();
  }
  return nullptr;
}

WindowEntry* ShellImpl::entry_for_view(WebKitWebView* view) {
  for (auto& entry : windows) {
    if (entry->view == view) return entry.get();
  }
  return nullptr;
}

GtkWindow* ShellImpl::main_gtk_window() {
  auto* entry = main_window();
  return entry ? entry->window : nullptr;
}

GtkWindow* ShellImpl::window_of(WebKitWebView* view) {
  auto* entry = entry_for_view(view);
  return entry ? entry->window : nullptr;
}

namespace {

gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  WindowEntry* entry = nullptr;
  for (auto& e : shell->windows) {
    if (GTK_WIDGET(e->window) == widget) entry = e.get();
  }
  if (!entry) return FALSE;
  if (shell->window_event_handler && !shell->quitting) {
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    event.label = entry->config.label;
    shell->window_event_handler(*shell->handle, event);
    if (event.close_prevented()) return TRUE;
  }
  for (auto& plugin : shell->plugins) plugin->on_window_closing(*shell, *entry);
  return FALSE;
}

void on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  std::erase_if(shell->windows, [&](auto& e) { return GTK_WIDGET(e->window) == widget; });
  if (shell->windows.empty() && !shell->quitting) shell->request_exit(std::nullopt);
}

gboolean on_window_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  auto state = event->new_window_state;
  bool was_normal = !entry->maximized && !entry->fullscreen;
  entry->maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  entry->fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  entry->minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (was_normal && (entry->maximized || entry->fullscreen)) {
    entry->prev_x = entry->x;
    entry->prev_y = entry->y;
  }
  return FALSE;
}

gboolean on_configure_event(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* entry = static_cast<WindowEntry*>(data);
  if (!entry->maximized && !entry->fullscreen && !entry->minimized) {
    gtk_window_get_size(GTK_WINDOW(widget), &entry->width, &entry->height);
    gtk_window_get_position(GTK_WINDOW(widget), &entry->x, &entry->y);
  }
  return FALSE;
}

void on_load_committed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  if (load_event != WEBKIT_LOAD_COMMITTED) return;
  auto* shell = static_cast<ShellImpl*>(data);
  auto* entry = shell->entry_for_view(view);
  if (!entry) return;
  ++entry->document;
  if (entry == shell->main_window()) shell->main_document.store(entry->document);
}

void set_window_icon(GtkWindow* window, const WindowIcon& icon) {
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    log::warn(kTarget, "failed to load the default window icon from the application icon resource: "
                       "the pixels do not match the icon's size");
    return;
  }
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(pixels);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
}

GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  auto* entry = shell->main_window();
  return entry ? GTK_WIDGET(entry->view) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), shell);
}

// The page (or an automation session) asked to close its view: close the
// window the usual way, so the quit guard and the window state see it.
void on_view_close(WebKitWebView* view, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  if (auto* entry = shell->entry_for_view(view)) gtk_window_close(entry->window);
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  if (!shell->native_script_dialogs) return FALSE;
  return handle_script_dialog(*shell, view, dialog);
}

}  // namespace

WindowEntry* ShellImpl::create_window(const WindowConfig& window) {
  auto entry = std::make_unique<WindowEntry>();
  entry->config = window;
  entry->width = window.width;
  entry->height = window.height;

  auto* manager = webkit_user_content_manager_new();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            manager, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(manager);
  entry->view = view;

  auto* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, automation ? TRUE : FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  apply_acceleration(settings);

  GtkWidget* gtk_window = app ? gtk_application_window_new(app) : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = GTK_WINDOW(gtk_window);
  gtk_window_set_title(entry->window, window.title.c_str());
  gtk_window_set_default_size(entry->window, window.width, window.height);
  if (window.min_width > 0 || window.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = window.min_width;
    geometry.min_height = window.min_height;
    gtk_window_set_geometry_hints(entry->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (config.icon) set_window_icon(entry->window, *config.icon);
  gtk_window_set_resizable(entry->window, window.resizable);
  gtk_window_set_decorated(entry->window, window.decorations);
  if (window.center) gtk_window_set_position(entry->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));

  g_signal_connect(gtk_window, "delete-event", G_CALLBACK(on_delete_event), this);
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_window_destroy), this);
  g_signal_connect(gtk_window, "window-state-event", G_CALLBACK(on_window_state_event), entry.get());
  g_signal_connect(gtk_window, "configure-event", G_CALLBACK(on_configure_event), entry.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_committed), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);

  auto* raw = entry.get();
  windows.push_back(std::move(entry));
  install_bridge(*raw, webkit_web_view_get_user_content_manager(view));
  install_navigation(*raw);
  install_tooltip_gate(*raw);
  install_guard(*raw);
  if (window.drag_drop_enabled) install_drag_drop(*this, *raw);
  for (auto& plugin : plugins) plugin->on_window_created(*this, *raw);

  gtk_widget_show(GTK_WIDGET(view));
  if (window.visible) gtk_widget_show(gtk_window);

  webkit_web_view_load_uri(view, page_url(window).c_str());
  return raw;
}

std::string ShellImpl::page_url(const WindowConfig& window) const {
  std::string page = window.page;
  if (!page.starts_with('/')) page.insert(page.begin(), '/');
  return page_origin + page;
}

void ShellImpl::on_startup_command() {
  started = true;
  for (auto& window : config.windows) {
    if (!create_window(window)) stop("Failed to setup app: unable to create the window \"" + window.label + "\"");
  }
  if (setup_hook) {
    auto result = setup_hook(handle);
    if (!result) stop("Failed to setup app: error encountered during setup hook: " + result.error());
  }
  if (run_event_handler) {
    RunEvent ready;
    ready.kind = RunEventKind::Ready;
    run_event_handler(*handle, ready);
  }
}

void ShellImpl::request_exit(std::optional<int> code) {
  if (quitting) return;
  if (run_event_handler) {
    RunEvent event;
    event.kind = RunEventKind::ExitRequested;
    event.code = code;
    run_event_handler(*handle, event);
    if (event.exit_prevented()) return;
  }
  quit_now(code.value_or(0));
}

void ShellImpl::quit_now(int code) {
  if (quitting) return;
  quitting = true;
  exit_code = code;
  stop_guard();
  for (auto& plugin : plugins) plugin->on_exit(*this);
  // Destroying a window erases it from `windows`; take the list first.
  std::vector<GtkWidget*> to_destroy;
  for (auto& entry : windows) to_destroy.push_back(GTK_WIDGET(entry->window));
  for (auto* widget : to_destroy) gtk_widget_destroy(widget);
  if (app) g_application_quit(G_APPLICATION(app));
}

void ShellImpl::restart_now() {
  quitting = true;
  for (auto& plugin : plugins) plugin->on_exit(*this);
  // Give up the unique name first, so the new image does not hand over to
  // the process it replaces.
  if (app) {
    if (auto* connection = g_application_get_dbus_connection(G_APPLICATION(app))) {
      GVariant* reply =
          g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", config.identifier.c_str()),
                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
      g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    }
  }
  std::fflush(stdout);
  // exec ends this image like _Exit: its coverage counters go first.
  flush_coverage();
  std::vector<char*> args = argv;
  args.push_back(nullptr);
  // After an update the running file's folder was replaced: start the newly
  // installed program, not the old one behind /proc/self/exe.
  const std::string program = restart_program_path().string();
  execv(program.c_str(), args.data());
  log::error(kTarget, "restart failed", {{"error", g_strerror(errno)}});
  exit_process(1);
}

namespace {

std::atomic<std::size_t> g_page_arguments_alive{0};

void release_page_arguments(gpointer data) {
  g_free(data);
  g_page_arguments_alive.fetch_sub(1, std::memory_order_relaxed);
}

// Ends `dict` as the arguments of a call into the page: one reference the
// caller owns, to a value already in serialized form in memory whose release
// is counted (page_arguments_alive). WebKit would serialize the value anyway.
GVariant* page_arguments(GVariantDict* dict) {
  GVariant* tree = g_variant_ref_sink(g_variant_dict_end(dict));
  const gsize size = g_variant_get_size(tree);
  gpointer data = g_malloc(size);  // aligned for any GVariant
  g_variant_store(tree, data);
  g_variant_unref(tree);
  g_page_arguments_alive.fetch_add(1, std::memory_order_relaxed);
  GBytes* bytes = g_bytes_new_with_free_func(data, size, release_page_arguments, data);
  GVariant* arguments = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, TRUE));
  g_bytes_unref(bytes);
  return arguments;
}

// A delivery fails only when the page is gone or broke its own globals; the
// sender does not wait for it.
void on_delivered(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log::debug(kTarget, "a delivery to the page failed", {{"error", error->message}});
    g_error_free(error);
  }
}

// Runs `body` in the page of `view` with the named `arguments` (from
// page_arguments) and releases the caller's reference. WebKit reads the
// arguments during the call and takes no reference of its own.
void call_in_page(WebKitWebView* view, const char* body, GVariant* arguments) {
  webkit_web_view_call_async_javascript_function(view, body, -1, arguments, nullptr, nullptr, nullptr, on_delivered,
                                                 nullptr);
  g_variant_unref(arguments);
}

}  // namespace

std::size_t page_arguments_alive() { return g_page_arguments_alive.load(std::memory_order_relaxed); }

void ShellImpl::emit_to_views(const std::string& event, const std::string& payload_json) {
  if (windows.empty()) return;
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "name", "s", event.c_str());
  g_variant_dict_insert(&dict, "payload", "s", payload_json.c_str());
  GVariant* arguments = page_arguments(&dict);
  static constexpr char kBody[] = "const ipc = window.__ORVANE_IPC__; if (ipc) ipc.event(name, payload);";
  for (auto& entry : windows) call_in_page(entry->view, kBody, g_variant_ref(arguments));
  g_variant_unref(arguments);
}

void ShellImpl::send_channel_message(std::uint32_t id, std::uint64_t seq, const std::string& message_json, bool last,
                                     std::uint64_t document) {
  auto* entry = main_window();
  if (!entry || entry->document != document) return;  // the page that made the channel is gone
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "id", "d", static_cast<double>(id));
  // Numbers go over as doubles: JavaScript has no 64-bit integer argument.
  g_variant_dict_insert(&dict, "seq", "d", static_cast<double>(seq));
  g_variant_dict_insert(&dict, "message", "s", message_json.c_str());
  g_variant_dict_insert(&dict, "last", "d", last ? 1.0 : 0.0);
  static constexpr char kBody[] =
      "const ipc = window.__ORVANE_IPC__; if (ipc) ipc.channel(id, seq, message, last);";
  call_in_page(entry->view, kBody, page_arguments(&dict));
}

namespace {

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  if (!shell->started) {
    shell->on_startup_command();
    return 0;
  }
  // A later start of the program, forwarded over D-Bus by the unique name.
  if (shell->second_start) {
    std::vector<std::string> args;
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(command_line);
    shell->second_start(*shell->handle, args, cwd ? std::filesystem::path(cwd) : std::filesystem::path());
  }
  return 0;
}

}  // namespace

int ShellImpl::run(RunEventHandler on_run_event) {
  run_event_handler = std::move(on_run_event);
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (single_instance ? 0 : G_APPLICATION_NON_UNIQUE));
  app = gtk_application_new(config.identifier.c_str(), flags);
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), this);
  // Windows come and go; the loop ends only through quit_now.
  g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication* application, gpointer) {
                     g_application_hold(application);
                   }),
                   nullptr);
  int status = g_application_run(G_APPLICATION(app), static_cast<int>(argv.size()), argv.data());
  if (run_event_handler && started) {
    RunEvent exit_event;
    exit_event.kind = RunEventKind::Exit;
    exit_event.code = exit_code;
    run_event_handler(*handle, exit_event);
  }
  if (!started) return status;  // a second start, or registration failed
  return exit_code;
}

// --- AppHandleImpl -----------------------------------------------------------

AppHandleImpl::AppHandleImpl(ShellImpl* shell)
    : shell_(shell),
      clipboard_(make_gtk_clipboard()),
      opener_(make_gio_opener()),
      dialogs_(make_gtk_dialogs(*shell)) {}

void AppHandleImpl::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  // Serialize on the calling thread; only the hand-over runs on the main loop.
  auto text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  dispatch_to_ui([shell = shell_, name = std::string(event), text = std::move(text)] {
    shell->emit_to_views(name, text);
  });
}

void AppHandleImpl::exit(int code) {
  dispatch_to_ui([shell = shell_, code] { shell->request_exit(code); });
}

void AppHandleImpl::restart() {
  if (on_main_thread()) shell_->restart_now();
  dispatch_to_ui([shell = shell_] { shell->restart_now(); });
  for (;;) pause();
}

void AppHandleImpl::apply_theme(std::string_view theme) {
  dispatch_to_ui([shell = shell_, theme = std::string(theme)] { shell->set_theme(theme); });
}

void AppHandleImpl::focus_main_window() {
  dispatch_to_ui([shell = shell_] {
    auto* entry = shell->find_window("main");
    if (!entry) return;
    // Restore, then focus; a hidden window stays hidden.
    if (entry->minimized) gtk_window_deiconify(entry->window);
    if (gtk_widget_get_visible(GTK_WIDGET(entry->window))) gtk_window_present(entry->window);
  });
}

Clipboard& AppHandleImpl::clipboard() { return *clipboard_; }
Opener& AppHandleImpl::opener() { return *opener_; }
Dialogs& AppHandleImpl::dialogs() { return *dialogs_; }

std::string AppHandleImpl::shell_version() const {
  return fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version());
}

// --- Shell and ShellBuilder -----------------------------------------------------

Shell::Shell(std::unique_ptr<ShellImpl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

int Shell::run(RunEventHandler on_run_event) { return impl_->run(std::move(on_run_event)); }

std::shared_ptr<AppHandle> Shell::handle() const { return impl_->handle; }

struct ShellBuilder::Parts {
  std::vector<Plugin> plugins;
  SetupHook setup;
  MenuHandler menu;
  WindowEventHandler window_event;
  CommandHandler command;
  CommandHandler stream;
  bool automation = false;
  WebProcessBound bound;
};

ShellBuilder::ShellBuilder() : parts_(std::make_unique<Parts>()) {}
ShellBuilder::~ShellBuilder() = default;

ShellBuilder& ShellBuilder::plugin(Plugin plugin) {
  parts_->plugins.push_back(std::move(plugin));
  return *this;
}
ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  parts_->setup = std::move(hook);
  return *this;
}
ShellBuilder& ShellBuilder::on_menu_event(MenuHandler handler) {
  parts_->menu = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::on_window_event(WindowEventHandler handler) {
  parts_->window_event = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
  parts_->command = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::stream_handler(CommandHandler handler) {
  parts_->stream = std::move(handler);
  return *this;
}
ShellBuilder& ShellBuilder::allow_automation(bool allowed) {
  parts_->automation = allowed;
  return *this;
}
ShellBuilder& ShellBuilder::bound_web_process(WebProcessBound bound) {
  parts_->bound = bound;
  return *this;
}

std::expected<std::unique_ptr<Shell>, std::string> ShellBuilder::build(ShellConfig config) {
  if (config.identifier.empty() || !g_application_id_is_valid(config.identifier.c_str())) {
    return std::unexpected("invalid application identifier \"" + config.identifier + "\"");
  }
  if (config.windows.empty()) return std::unexpected(std::string("no window is configured"));
  for (std::size_t i = 0; i < config.windows.size(); ++i) {
    for (std::size_t j = i + 1; j < config.windows.size(); ++j) {
      if (config.windows[i].label == config.windows[j].label) {
        return std::unexpected("a window with label `" + config.windows[i].label + "` already exists");
      }
    }
  }
  if (!config.load_asset && config.dev_server.empty()) return std::unexpected(std::string("no page assets"));
  if (!config.dev_server.empty() && !(config.dev_server.starts_with("http://127.0.0.1:") ||
                                      config.dev_server.starts_with("http://localhost:"))) {
    return std::unexpected("the development server must be on this machine: \"" + config.dev_server + "\"");
  }
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("failed to initialize GTK: no display"));

  auto impl = std::make_unique<ShellImpl>();
  impl->page_origin = config.dev_server.empty() ? std::string(kAppOrigin) : config.dev_server;
  while (impl->page_origin.ends_with('/')) impl->page_origin.pop_back();
  impl->config = std::move(config);
  impl->setup_hook = std::move(parts_->setup);
  impl->menu_handler = std::move(parts_->menu);
  impl->window_event_handler = std::move(parts_->window_event);
  impl->command_handler = std::move(parts_->command);
  impl->stream_handler = std::move(parts_->stream);
  impl->automation = parts_->automation;
  impl->bound = parts_->bound;
  for (auto& plugin : parts_->plugins) {
    if (plugin.impl) impl->plugins.push_back(plugin.impl);
  }
  impl->handle = std::make_shared<AppHandleImpl>(impl.get());
  static char program_name[] = "orvane";
  impl->argv.push_back(program_name);

  impl->context = new_web_context();
  // The web process, which will parse bytes from buckets (object previews),
  // runs in WebKit's sandbox: bubblewrap with its own mount namespace and a
  // seccomp filter. No path is added to what WebKit itself exposes: the page
  // reads no file, its assets come through the app's scheme from this process.
  // Must be set before the first web process starts.
  webkit_web_context_set_sandbox_enabled(impl->context, TRUE);
  if (impl->automation) {
    webkit_web_context_set_automation_allowed(impl->context, TRUE);
    g_signal_connect(impl->context, "automation-started", G_CALLBACK(on_automation_started), impl.get());
  }
  impl->register_scheme();
  impl->refuse_downloads();
  for (auto& plugin : impl->plugins) plugin->on_build(*impl);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

}  // namespace orvane::shell

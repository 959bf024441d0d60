// The window-state plug-in: restores each window's size, position and
// maximized, decorated and full-screen state when it is created, and records
// them when it closes and when the program exits or restarts.
#include <filesystem>

#include "lib/log.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/shell/window_state.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell::window_state";

// True when the window's top-left corner lies on one of the monitors, so a
// window is never restored out of sight after a monitor was removed.
bool on_some_monitor(int x, int y) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (x >= area.x && y >= area.y && x < area.x + area.width && y < area.y + area.height) return true;
  }
  return false;
}

class WindowStatePlugin final : public PluginImpl {
 public:
  explicit WindowStatePlugin(std::string file_name) : file_name_(std::move(file_name)) {}
  std::string_view id() const override { return "window-state"; }

  void on_build(ShellImpl& shell) override {
    file_ = std::filesystem::path(g_get_user_data_dir()) / shell.config.identifier / file_name_;
    states_ = load_window_states(file_);
  }

  void on_window_created(ShellImpl&, WindowEntry& entry) override {
    auto it = states_.find(entry.config.label);
    if (it == states_.end()) return;
    const auto& record = it->second;
    gtk_window_set_decorated(entry.window, record.decorated);
    if (record.width > 0 && record.height > 0) {
      gtk_window_set_default_size(entry.window, record.width, record.height);
      entry.width = record.width;
      entry.height = record.height;
    }
    if (on_some_monitor(record.x, record.y)) {
      gtk_window_set_position(entry.window, GTK_WIN_POS_NONE);
      gtk_window_move(entry.window, record.x, record.y);
      entry.x = record.x;
      entry.y = record.y;
    }
    entry.prev_x = record.prev_x;
    entry.prev_y = record.prev_y;
    if (record.maximized) gtk_window_maximize(entry.window);
    if (record.fullscreen) gtk_window_fullscreen(entry.window);
    // A stored "hidden" is not applied: a main window that never shows would
    // leave the user no way back into the program.
  }

  void on_window_closing(ShellImpl&, WindowEntry& entry) override {
    record(entry);
    save();
  }

  void on_exit(ShellImpl& shell) override {
    for (auto& entry : shell.windows) record(*entry);
    save();
  }

 private:
  void record(WindowEntry& entry) {
    WindowStateRecord r;
    r.width = entry.width;
    r.height = entry.height;
    r.x = entry.x;
    r.y = entry.y;
    r.prev_x = entry.maximized || entry.fullscreen ? entry.prev_x : entry.x;
    r.prev_y = entry.maximized || entry.fullscreen ? entry.prev_y : entry.y;
    r.maximized = entry.maximized;
    r.fullscreen = entry.fullscreen;
    r.visible = gtk_widget_get_visible(GTK_WIDGET(entry.window));
    r.decorated = gtk_window_get_decorated(entry.window);
    states_[entry.config.label] = r;
  }

  void save() {
    if (!save_window_states(file_, states_)) {
      log::warn(kTarget, "failed to save the window state", {{"path", file_.string()}});
    }
  }

  std::string file_name_;
  std::filesystem::path file_;
  WindowStates states_;
};

}  // namespace

namespace plugins {
Plugin window_state(std::string file_name) { return Plugin{std::make_shared<WindowStatePlugin>(std::move(file_name))}; }
}  // namespace plugins

}  // namespace orvane::shell

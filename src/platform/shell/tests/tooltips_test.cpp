// The view's native tooltips in one real window: after a button press the view
// answers no tooltip query until the pointer has moved away from the press,
// and then answers them again. Presses and movements reach the view as GTK
// delivers them, through its event signals.
//
// Needs a display and a D-Bus session (tests/with-display.sh provides both);
// skips without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/shell/shell.hpp"

namespace orvane::shell {
namespace {

constexpr char kPage[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body style="margin:0;height:100vh">
<div title="a tooltip" style="width:100%;height:100%"></div>
<script>window.__ORVANE__.invoke('ready', {});</script>
</body></html>)html";

// Main thread only.
std::vector<std::string> g_steps;  // each step and whether a tooltip could show after it
bool g_ran = false;

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = find_view(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

WebKitWebView* the_view() {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* it = toplevels; it && !found; it = it->next) found = find_view(GTK_WIDGET(it->data));
  g_list_free(toplevels);
  return found;
}

// Whether the view's tooltip query reaches a handler connected after the
// shell's: the shell stops the query while tooltips are held back.
bool tooltip_may_show(GtkWidget* view) {
  bool reached = false;
  const gulong probe = g_signal_connect(view, "query-tooltip",
                                        G_CALLBACK(+[](GtkWidget*, gint, gint, gboolean, GtkTooltip*, gpointer data) {
                                          *static_cast<bool*>(data) = true;
                                          return FALSE;
                                        }),
                                        &reached);
  auto* tooltip = GTK_TOOLTIP(g_object_new(GTK_TYPE_TOOLTIP, nullptr));
  gboolean shown = FALSE;
  g_signal_emit_by_name(view, "query-tooltip", 40, 40, FALSE, tooltip, &shown);
  g_object_unref(tooltip);
  g_signal_handler_disconnect(view, probe);
  return reached;
}

void send(GtkWidget* view, GdkEventType type, double x, double y) {
  GdkEvent* event = gdk_event_new(type);
  GdkWindow* window = gtk_widget_get_window(view);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  gdk_event_set_device(event, gdk_seat_get_pointer(seat));
  if (type == GDK_MOTION_NOTIFY) {
    event->motion.window = GDK_WINDOW(g_object_ref(window));
    event->motion.x = x;
    event->motion.y = y;
    event->motion.time = GDK_CURRENT_TIME;
  } else {
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.x = x;
    event->button.y = y;
    event->button.button = 1;
    event->button.time = GDK_CURRENT_TIME;
  }
  gtk_widget_event(view, event);
  gdk_event_free(event);
}

void run_steps() {
  GtkWidget* view = GTK_WIDGET(the_view());
  if (!view) return;
  auto record = [&](const char* step) {
    g_steps.push_back(std::string(step) + (tooltip_may_show(view) ? ": shown" : ": held"));
  };
  send(view, GDK_MOTION_NOTIFY, 40, 40);
  record("pointer over the page");
  send(view, GDK_BUTTON_PRESS, 40, 40);
  send(view, GDK_BUTTON_RELEASE, 40, 40);
  record("a click");
  send(view, GDK_MOTION_NOTIFY, 42, 41);
  record("a tremor");
  send(view, GDK_MOTION_NOTIFY, 60, 40);
  record("moved away");
  g_ran = true;
}

TEST(Tooltips, HeldAfterAPressUntilThePointerMovesAway) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  ShellConfig config;
  config.product_name = "Orvane test";
  config.version = "0.0.0";
  config.identifier = "com.holvern.orvane.tooltiptest";
  WindowConfig window;
  window.title = "tooltip test";
  config.windows.push_back(window);
  config.load_asset = [](std::string_view path) -> std::optional<Asset> {
    if (path != "/index.html") return std::nullopt;
    std::string_view page = kPage;
    return Asset{"text/html", std::vector<std::uint8_t>(page.begin(), page.end())};
  };
  config.content_security_policy = [](std::string_view) { return std::string(); };
  ShellBuilder builder;
  builder.invoke_handler([](AppHandle& app, InvokeCall& call) {
    if (call.command != "ready") return false;
    run_steps();
    call.resolver->resolve(nullptr);
    call.resolver.reset();
    app.exit(0);
    return true;
  });
  auto built = builder.build(std::move(config));
  ASSERT_TRUE(built) << built.error();
  auto shell = std::move(*built);
  // A page that never says it is ready fails the test instead of hanging it.
  std::thread([handle = shell->handle()] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    if (!g_ran) handle->exit(3);
  }).detach();
  EXPECT_EQ(shell->run([](AppHandle&, RunEvent&) {}), 0);
  ASSERT_TRUE(g_ran) << "the page never became ready, or no web view was found";
  EXPECT_EQ(g_steps, (std::vector<std::string>{"pointer over the page: shown", "a click: held", "a tremor: held",
                                               "moved away: shown"}));
}

}  // namespace
}  // namespace orvane::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

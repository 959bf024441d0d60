// Files dragged from another program onto the window reach the window-event
// handler as enter, over and drop with the file's path, and never the page.
// A child process (this binary with --drag-source) offers a file as
// text/uri-list; xdotool moves the pointer from it onto the shell's window.
//
// Needs a display, a D-Bus session and xdotool (tests/e2e/run.sh provides
// them); skips without them.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/shell/shell.hpp"

namespace orvane::shell {
namespace {

constexpr char kPage[] = R"html(<!doctype html><html><body style="margin:0;height:100vh">
<script>
for (const type of ['dragenter', 'drop']) {
  document.addEventListener(type, () => window.__ORVANE__.invoke('page-saw', {type}));
}
// Messages reach the handler in order: once 'flushed' arrives, every
// 'page-saw' the drag could have caused has arrived before it.
window.__ORVANE__.listen('test://flush', () => window.__ORVANE__.invoke('flushed', {}))
  .then(() => window.__ORVANE__.invoke('ready', {}));
</script></body></html>)html";

constexpr char kSourceTitle[] = "orvane drag source";
constexpr char kTargetTitle[] = "orvane drop target";

std::string g_self;
std::mutex g_mutex;
std::vector<WindowEvent> g_events;  // guarded by g_mutex
int g_page_events = 0;              // guarded by g_mutex

int run_drag_source(const char* uri) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kSourceTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  auto on_data_get = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
    gchar* uris[2] = {static_cast<gchar*>(uri), nullptr};
    gtk_selection_data_set_uris(data, uris);
  };
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), const_cast<char*>(uri));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  g_timeout_add_seconds(90, [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  return 0;
}

TEST(DragDrop, OutsideFileDropReachesTheHandlerNotThePage) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";

  auto dir = std::filesystem::temp_directory_path() / ("orvane-dnd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "dropped file.txt";
  std::ofstream(file) << "x";
  GFile* gfile = g_file_new_for_path(file.c_str());
  gchar* uri = g_file_get_uri(gfile);
  g_object_unref(gfile);

  pid_t source = fork();
  ASSERT_GE(source, 0);
  if (source == 0) {
    execl(g_self.c_str(), g_self.c_str(), "--drag-source", uri, static_cast<char*>(nullptr));
    _exit(127);
  }
  g_free(uri);

  ShellConfig config;
  config.product_name = "Orvane test";
  config.version = "0.0.0";
  config.identifier = "com.holvern.orvane.dndtest";
  WindowConfig window;
  window.title = kTargetTitle;
  window.width = 800;
  window.height = 600;
  config.windows.push_back(window);
  config.load_asset = [](std::string_view path) -> std::optional<Asset> {
    if (path != "/index.html") return std::nullopt;
    std::string_view page = kPage;
    return Asset{"text/html", std::vector<std::uint8_t>(page.begin(), page.end())};
  };
  config.content_security_policy = [](std::string_view) { return std::string(); };

  ShellBuilder builder;
  builder.on_window_event([](AppHandle& app, WindowEvent& event) {
    std::lock_guard lock(g_mutex);
    g_events.push_back(event);
    if (event.kind == WindowEventKind::DragDrop) app.emit("test://flush", nullptr);
  });
  builder.invoke_handler([](AppHandle& app, InvokeCall& call) {
    if (call.command == "page-saw") {
      std::lock_guard lock(g_mutex);
      ++g_page_events;
      call.resolver->resolve(nullptr);
      return true;
    }
    if (call.command == "flushed") {
      call.resolver->resolve(nullptr);
      app.exit(0);
      return true;
    }
    if (call.command != "ready") return false;
    call.resolver->resolve(nullptr);
    // Both windows must be on screen before the pointer moves: the source is
    // another process and maps in its own time. Then press on the source
    // (top-left corner) and move to the middle of the screen, where the
    // shell's window is centred. The button stays pressed, the pointer nudged,
    // until the handler has seen the drag enter and move over the window: a
    // loaded machine can take any time to start a drag, and a release before
    // that drops nothing.
    std::thread([] {
      std::system(("xdotool search --sync --onlyvisible --name '^" + std::string(kSourceTitle) +
                   "$' >/dev/null && xdotool search --sync --onlyvisible --name '^" + std::string(kTargetTitle) +
                   "$' >/dev/null")
                      .c_str());
      std::system("xdotool mousemove 100 100 mousedown 1 mousemove 120 120 mousemove 400 300");
      auto seen = [](WindowEventKind kind) {
        std::lock_guard lock(g_mutex);
        for (const auto& event : g_events) {
          if (event.kind == kind) return true;
        }
        return false;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
      for (int i = 0; !seen(WindowEventKind::DragOver) && std::chrono::steady_clock::now() < deadline; ++i) {
        std::system(i % 2 ? "xdotool mousemove 960 540" : "xdotool mousemove 955 535");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::system("xdotool mousemove 960 540 mouseup 1");
    }).detach();
    return true;
  });
  auto built = builder.build(std::move(config));
  ASSERT_TRUE(built) << built.error();
  auto shell = std::move(*built);
  // A drop that never comes ends the run with a failure, not a hang.
  std::thread([handle = shell->handle()] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    handle->exit(3);
  }).detach();
  EXPECT_EQ(shell->run([](AppHandle&, RunEvent&) {}), 0);

  kill(source, SIGTERM);
  int status = 0;
  waitpid(source, &status, 0);
  std::filesystem::remove_all(dir);

  std::lock_guard lock(g_mutex);
  EXPECT_EQ(g_page_events, 0) << "the page saw the outside drag";
  ASSERT_GE(g_events.size(), 2u);
  EXPECT_EQ(g_events.front().kind, WindowEventKind::DragEnter);
  EXPECT_EQ(g_events.front().paths, std::vector<std::filesystem::path>{file});
  EXPECT_EQ(g_events.back().kind, WindowEventKind::DragDrop);
  EXPECT_EQ(g_events.back().paths, std::vector<std::filesystem::path>{file});
  EXPECT_EQ(g_events.back().label, "main");
  ASSERT_TRUE(g_events.back().scale_factor.has_value());
  EXPECT_GT(g_events.back().x, 0);
  for (std::size_t i = 1; i + 1 < g_events.size(); ++i) EXPECT_EQ(g_events[i].kind, WindowEventKind::DragOver);
}

}  // namespace
}  // namespace orvane::shell

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--drag-source") return orvane::shell::run_drag_source(argv[2]);
  orvane::shell::g_self = std::filesystem::canonical("/proc/self/exe");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

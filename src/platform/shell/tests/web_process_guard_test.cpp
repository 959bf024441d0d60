// The bound on the web process inside one real window: a page that stops
// answering, a page that takes memory without end and a page whose stored
// data grows the network process are each ended by the shell and loaded again, later
// each time, and the new page gets back what the old one kept and why it
// ended. A page waiting on a confirm box its user has not answered, and a
// page that keeps answering well past the answer limit, are not ended.
//
// Needs a display and a D-Bus session (tests/e2e/run.sh provides both); skips
// without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "platform/shell/shell.hpp"

namespace orvane::shell {
namespace {

// Each load of the page recalls what the shell kept and goes on from the
// phase its place says.
constexpr char kPage[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const b = window.__ORVANE__;
  const recalled = await b.recall();
  const phase = recalled.place === null ? 0 : recalled.place.phase;
  await b.invoke('loaded', {phase, recalled});
  if (phase === 0) {
    // Drawing an object, the page asks its user and waits longer than the
    // answer check's limit: it is waiting, not stuck.
    await b.keep('place', {phase: 1});
    await b.keep('preview', {key: 'asking'});
    await b.invoke('answer-later', {});
    const confirmed = confirm('Go on?');
    await b.invoke('confirmed', {confirmed});
    await b.keep('preview', {key: 'frozen'});
    for (;;) {}
  }
  if (phase === 1) {
    await b.keep('place', {phase: 2});
    await b.keep('preview', {key: 'hungry'});
        const kept = [];
    const grow = () => {
      for (let i = 0; i < 4; i++) kept.push(new Uint8Array(16 << 20).fill(1));
      setTimeout(grow, 0);
    };
    grow();
    return;
  }
  if (phase === 2) {
    // What a page stores is held by the network process (here in memory:
    // the context keeps no data on disk); the web process keeps only what it
    // is sending. A gigabyte of it is far past the ceiling.
    await b.keep('place', {phase: 3});
    await b.keep('preview', {key: 'stored'});
    const db = await new Promise((done, failed) => {
      const open = indexedDB.open('fill', 1);
      open.onupgradeneeded = () => open.result.createObjectStore('chunks');
      open.onsuccess = () => done(open.result);
      open.onerror = () => failed(open.error);
    });
    const chunk = new Uint8Array(1 << 20).fill(7);
    for (let i = 0; i < 1024; i += 8) {
      await new Promise((done, failed) => {
        const writing = db.transaction('chunks', 'readwrite');
        for (let j = i; j < i + 8; j++) writing.objectStore('chunks').put(chunk, j);
        writing.oncomplete = done;
        writing.onerror = () => failed(writing.error);
      });
    }
    await b.invoke('stored', {});
    return;
  }
  // A healthy page answers for three times the answer limit.
  await b.keep('preview', null);
  await new Promise((go) => setTimeout(go, 3 * 4000));
  await b.invoke('done', {});
})();
</script></body></html>)html";

using Clock = std::chrono::steady_clock;

// Main thread only.
std::vector<nlohmann::json> g_loads;  // what each load recalled
// When the web process ended, and when the next load started, after the first load.
std::vector<Clock::time_point> g_ended_at;
std::vector<Clock::time_point> g_reloaded_at;
bool g_stored = false;  // the page stored a gigabyte and was not ended
bool g_confirmed = false;
bool g_done = false;
bool g_skip = false;

WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* it = children; it && !found; it = it->next) found = find_view(GTK_WIDGET(it->data));
  g_list_free(children);
  return found;
}

// Records when the view's web process ends and when its next load starts.
void watch_the_view() {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* view = nullptr;
  for (GList* it = toplevels; it && !view; it = it->next) view = find_view(GTK_WIDGET(it->data));
  g_list_free(toplevels);
  if (!view) return;
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
                     g_ended_at.push_back(Clock::now());
                   }),
                   nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_STARTED) g_reloaded_at.push_back(Clock::now());
                   }),
                   nullptr);
}

bool handle(AppHandle& app, InvokeCall& call) {
  const auto& payload = call.payload;
  if (call.command == "loaded") {
    if (g_loads.empty()) watch_the_view();
    g_loads.push_back(payload);
  } else if (call.command == "stored") {
    g_stored = true;
    app.exit(4);
  } else if (call.command == "answer-later") {
    // Answers the confirm box well after the answer check's limit.
    g_timeout_add(6000, [](gpointer) -> gboolean {
      GList* toplevels = gtk_window_list_toplevels();
      bool answered = false;
      for (GList* it = toplevels; it; it = it->next) {
        if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
          gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_OK);
          answered = true;
          break;
        }
      }
      g_list_free(toplevels);
      return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    }, nullptr);
  } else if (call.command == "confirmed") {
    g_confirmed = payload.at("confirmed").get<bool>();
  } else if (call.command == "done") {
    g_done = true;
    app.exit(0);
  } else {
    return false;
  }
  call.resolver->resolve(nullptr);
  call.resolver.reset();
  return true;
}

class WebProcessGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) {
      g_skip = true;
      return;
    }
    ShellConfig config;
    config.product_name = "Orvane test";
    config.version = "0.0.0";
    config.identifier = "com.holvern.orvane.guardtest";
    WindowConfig window;
    window.title = "guard test";
    config.windows.push_back(window);
    config.load_asset = [](std::string_view path) -> std::optional<Asset> {
      if (path != "/index.html") return std::nullopt;
      std::string_view page = kPage;
      return Asset{"text/html", std::vector<std::uint8_t>(page.begin(), page.end())};
    };
    config.content_security_policy = [](std::string_view) { return std::string(); };
    WebProcessBound bound;
    bound.ceiling_bytes = 400ull << 20;
    bound.answer_timeout = std::chrono::milliseconds(4000);
    bound.answer_poll = std::chrono::milliseconds(250);
    // Longer than a new web process takes to start on a loaded machine, so a
    // wait is told from a slow start.
    bound.reload_wait_first = std::chrono::milliseconds(3000);
    ShellBuilder builder;
    builder.plugin(plugins::dialogs());
    builder.invoke_handler(handle);
    builder.bound_web_process(bound);
    auto built = builder.build(std::move(config));
    ASSERT_TRUE(built) << built.error();
    auto shell = std::move(*built);
    // A page that never finishes fails the suite instead of hanging it.
    std::thread([handle = shell->handle()] {
      std::this_thread::sleep_for(std::chrono::seconds(300));
      if (!g_done) handle->exit(3);
    }).detach();
    EXPECT_EQ(shell->run([](AppHandle&, RunEvent&) {}), 0);
  }

  void SetUp() override {
    if (g_skip) GTEST_SKIP() << "no display";
    ASSERT_FALSE(g_stored) << "a page stored a gigabyte under a ceiling of 400 MiB";
    ASSERT_TRUE(g_done) << "the page did not come back through every phase; loads seen: " << g_loads.size();
    ASSERT_EQ(g_loads.size(), 4u);
    ASSERT_EQ(g_ended_at.size(), 3u);
    ASSERT_EQ(g_reloaded_at.size(), 3u);
  }
};

TEST_F(WebProcessGuardTest, AFirstPageIsToldNothing) {
  EXPECT_EQ(g_loads[0]["recalled"], nlohmann::json::parse(R"({"ended":null,"place":null,"stopped":[]})"));
}

TEST_F(WebProcessGuardTest, APageWaitingOnItsUserIsNotEnded) { EXPECT_TRUE(g_confirmed); }

TEST_F(WebProcessGuardTest, APageThatStopsAnsweringIsEndedAndLoadedAgain) {
  const auto& recalled = g_loads[1]["recalled"];
  EXPECT_EQ(recalled["ended"]["reason"], "unresponsive");
  EXPECT_EQ(recalled["ended"]["object"], nlohmann::json({{"key", "frozen"}}));
  EXPECT_EQ(recalled["place"], nlohmann::json({{"phase", 1}}));
  EXPECT_EQ(recalled["stopped"], nlohmann::json::parse(R"([{"key":"frozen"}])"));
}

TEST_F(WebProcessGuardTest, APageThatTakesMemoryWithoutEndIsEndedAndLoadedAgain) {
  const auto& recalled = g_loads[2]["recalled"];
  EXPECT_EQ(recalled["ended"]["reason"], "memory");
  EXPECT_EQ(recalled["ended"]["object"], nlohmann::json({{"key", "hungry"}}));
  EXPECT_EQ(recalled["place"], nlohmann::json({{"phase", 2}}));
  EXPECT_EQ(recalled["stopped"], nlohmann::json::parse(R"([{"key":"frozen"},{"key":"hungry"}])"));
}

TEST_F(WebProcessGuardTest, WhatTheNetworkProcessHoldsForThePageCountsUnderTheCeiling) {
  const auto& recalled = g_loads[3]["recalled"];
  EXPECT_EQ(recalled["ended"]["reason"], "memory");
  EXPECT_EQ(recalled["ended"]["object"], nlohmann::json({{"key", "stored"}}));
  EXPECT_EQ(recalled["place"], nlohmann::json({{"phase", 3}}));
}

TEST_F(WebProcessGuardTest, APageThatKeepsAnsweringIsNotEnded) {
  // The last page ran three answer limits and finished: no fifth load.
  EXPECT_EQ(g_loads.size(), 4u);
}

TEST_F(WebProcessGuardTest, APageThatEndsSoonAfterItsReloadIsLoadedLaterEachTime) {
  // The first page was never loaded again: it comes back at once. Its reload
  // ended within half a minute, so the next waits the first wait (3 s here),
  // and the one after twice as long.
  EXPECT_GE(g_reloaded_at[1] - g_ended_at[1], std::chrono::milliseconds(3000));
  EXPECT_GE(g_reloaded_at[2] - g_ended_at[2], std::chrono::milliseconds(6000));
}

}  // namespace
}  // namespace orvane::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

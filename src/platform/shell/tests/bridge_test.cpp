// The command bridge end to end inside one real window: a page served from the
// app's scheme runs a scenario against window.__ORVANE__ and reports what it
// saw through a command; the tests then check each part of the report.
// Commands answer from worker threads, as the program's commands do.
//
// Needs a display and a D-Bus session (tests/e2e/run.sh provides both); skips
// without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "platform/shell/shell.hpp"
#include "platform/shell/shell_impl.hpp"

namespace orvane::shell {
namespace {

// Runs one shell session during the suite's setup and lets the tests read its outcome afterwards.
// The page script works through its steps in order, collects each outcome in r and sends it with
// the report command; handle stores that in g_report and ends the loop. handle answers the plain
// commands and handle_stream the streamed ones, mostly from detached workers, while timers on the
// main loop press the dialogs' buttons. The order of the script's steps matters, because choosers
// and message boxes are answered by their position.
constexpr char kPage[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body>
<script>
(async () => {
  const b = window.__ORVANE__;
  const r = {};
  const settle = (p) => p.then((v) => ({ok: true, v}), (e) => ({ok: false, e: e instanceof Error ? "Error: " + e.message : e}));
  const sleep = (ms) => new Promise((res) => setTimeout(res, ms));
  const until = async (check) => { for (let i = 0; i < 100 && !check(); i++) await sleep(50); };
  r.secure = window.isSecureContext;
  r.echo = await settle(b.invoke('echo', {a: 1, text: "quote\" apostrophe' <\/script> \u2603"}));
  r.noArgs = await settle(b.invoke('echo'));
  const bytes = await settle(b.invoke('bytes', {}));
  r.bytes = {ok: bytes.ok, uint8: bytes.v instanceof Uint8Array, values: bytes.ok ? Array.from(bytes.v) : null};
  r.fail = await settle(b.invoke('fail', {}));
  r.unknown = await settle(b.invoke('nope', {}));
  r.dropped = await settle(b.invoke('drop', {}));
  r.parallel = await Promise.all([1, 2, 3, 4, 5].map((n) => b.invoke('echo', {n}).then((v) => v.n)));

  const got = [];
  const unlisten = await b.listen('test://event', (p) => got.push(p));
  const unlistenSecond = await b.listen('test://event', () => got.push('second'));
  unlistenSecond();
  await b.invoke('emit', {payload: {k: "v <\/script>", n: [1, 2]}});
  await until(() => got.length >= 1);
  unlisten();
  await b.invoke('emit', {payload: 2});
  await sleep(200);
  r.events = got;

  const channel = new b.Channel();
  const messages = [];
  channel.onmessage = (m) => messages.push(m);
  r.channelJson = JSON.parse(JSON.stringify({onBatch: channel}));
  await b.invoke('stream', {onBatch: channel, count: 300});
  await until(() => messages.length >= 300);
  r.channel = messages;

  // Messages that reach the page out of order are handed over in order.
  const reorder = new b.Channel();
  const seen = [];
  reorder.onmessage = (m) => seen.push(m);
  window.__ORVANE_IPC__.channel(reorder.id, 1, '"second"', false);
  window.__ORVANE_IPC__.channel(reorder.id, 0, '"first"', false);
  r.reorder = seen;

  // Many events; the shell must release what it handed over for each.
  let many = 0;
  const unlistenMany = await b.listen('test://many', () => many++);
  await b.invoke('emit-many', {count: 2000});
  await until(() => many >= 2000);
  unlistenMany();
  r.many = many;

  // Answers fetched as streams from the app's scheme.
  const streamed = await settle(b.fetchBytes('stream_bytes', {size: 3000000}));
  r.streamed = {ok: streamed.ok, uint8: streamed.v instanceof Uint8Array, length: streamed.ok ? streamed.v.length : -1,
                sum: streamed.ok ? streamed.v.reduce((a, x) => (a * 31 + x) % 1000003, 0) : -1};
  r.streamRefused = await settle(b.fetchBytes('stream_refuse', {}));
  r.streamBroken = await settle(b.fetchBytes('stream_break', {}));
  r.streamUnknown = await settle(b.fetchBytes('echo', {}));
  // Only the bridge's own fetch holds the token; a page script's is refused.
  const plain = await fetch('orvane://localhost/stream/stream_bytes?args=' + encodeURIComponent('{"size":10}'));
  r.noToken = {status: plain.status, body: await plain.json()};
  // The page that aborts its fetch ends the command's read.
  const controller = new AbortController();
  const pending = b.fetchBytes('stream_endless', {}, controller.signal).then(() => "resolved", (e) => e.name);
  await b.invoke('wait_streaming', {});
  controller.abort();
  r.aborted = await pending;
  r.abandoned = await b.invoke('wait_abandoned', {});

  r.clipboard = await settle(b.invoke('clipboard', {text: 'copied \u2603'}));

  // window.confirm and window.alert become native message boxes; the test
  // answers OK, then Cancel, then OK.
  await b.invoke('answer-dialogs', {});
  r.confirmOk = confirm('First question?');
  r.confirmCancel = confirm('Second question?');
  alert('A note.');
  r.afterAlert = true;

  r.pickFile = await settle(b.invoke('pick-file', {}));
  r.pickCancelled = await settle(b.invoke('pick-file', {}));
  r.saveFile = await settle(b.invoke('save-file', {}));

  await b.invoke('report', r);
})();
</script></body></html>)html";

// Filled by the report command while the loop runs; the tests read it only after shell->run has
// returned.
nlohmann::json g_report;
bool g_reported = false;
bool g_skip = false;
std::size_t g_arguments_alive_after_run = 0;
std::vector<std::string> g_dialog_texts;  // main thread only
std::vector<std::string> g_chooser_titles;  // main thread only
std::filesystem::path g_chooser_dir;

// Answers file choosers on the main loop, like a user: the first and third
// are filled in and accepted, the second cancelled. A chooser may refuse a
// response while it still loads its folder, so the answer is repeated until
// the chooser is gone.
gboolean answer_file_choosers(gpointer) {
  // Kept between ticks so that a chooser already filled in is recognised: its title is recorded
  // once, and its fields are not set again while it waits for its answer.
  static GtkWidget* current = nullptr;
  static int ticks = 0;
  GtkWidget* visible = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) {
      visible = GTK_WIDGET(it->data);
    }
  }
  // The list belongs to the caller but the widgets in it do not, so only the list is freed and
  // visible stays usable for the rest of this tick.
  g_list_free(toplevels);
  if (!visible) {
    // Forgetting the closed chooser makes the next one count as new, even if GTK allocates it at
    // the same address.
    current = nullptr;
    return G_SOURCE_CONTINUE;
  }
  auto* chooser = GTK_FILE_CHOOSER(visible);
  if (visible != current) {
    current = visible;
    ticks = 0;
    g_chooser_titles.emplace_back(gtk_window_get_title(GTK_WINDOW(visible)));
    // A save chooser gets a folder and a name because chosen.json does not exist; the open chooser
    // is pointed at a.txt, which the suite's setup has created.
    if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_folder(chooser, g_chooser_dir.c_str());
      gtk_file_chooser_set_current_name(chooser, "chosen.json");
    } else {
      gtk_file_chooser_set_filename(chooser, (g_chooser_dir / "a.txt").c_str());
    }
    return G_SOURCE_CONTINUE;
  }
  // The tick that fills the chooser in returns early, so the first answer comes on the third tick
  // after it, about 300 ms later at the 100 ms interval, and again on every third tick while the
  // chooser stays visible.
  if (++ticks % 3 == 0) {
    // One title is recorded per chooser, so the number of titles is the position of the current
    // one: 1 accepts, 2 cancels, 3 accepts.
    bool cancel = g_chooser_titles.size() == 2;
    gtk_dialog_response(GTK_DIALOG(visible), cancel ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
  }
  return G_SOURCE_CONTINUE;
}

// Runs `work` on a thread of its own, as a command's task would.
void on_worker(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// What the endless stream saw: its first chunk went out, the page dropped it,
// and whether a write after that still went through.
std::mutex g_stream_mutex;
// Shared by both flags below; g_stream_mutex guards the flags and g_written_after.
std::condition_variable g_stream_changed;
bool g_first_written = false;
bool g_abandoned = false;
// Starts at the failing value, so a run in which the endless stream's worker never gets past its
// wait does not look like a refused write.
bool g_written_after = true;

// Takes the flag by reference so that the predicate sees later changes, and checks it under the
// lock. A flag that is already set returns true at once; one still unset after 30 seconds returns
// false, so a worker cannot hang here.
bool wait_stream_flag(const bool& flag) {
  std::unique_lock lock(g_stream_mutex);
  return g_stream_changed.wait_for(lock, std::chrono::seconds(30), [&] { return flag; });
}
void set_stream_flag(bool& flag) {
  std::lock_guard lock(g_stream_mutex);
  flag = true;
  // Workers waiting for different flags sleep on the same condition variable, and two can wait for
  // g_abandoned at once: the endless stream's and wait_abandoned's. Waking just one could leave
  // the other asleep until its timeout.
  g_stream_changed.notify_all();
}

// Builds both the value a stream rejects with and the value the tests expect, so the two are
// compared key for key.
nlohmann::json app_error(const char* code, const char* message, bool retryable) {
  return {{"code", code}, {"message", message}, {"retryable", retryable}};
}

// Answers the commands that stream. Returning false leaves call.resolver in place and nothing
// written, which the page sees as "Command echo not found" when it streams a command known only to
// handle.
bool handle_stream(AppHandle&, InvokeCall& call) {
  // The workers capture these copies by value, because the answer goes on after this function has
  // returned and call may be gone by then.
  auto resolver = call.resolver;
  auto body = call.body;
  auto payload = call.payload;
  if (!body) return false;
  if (call.command == "stream_bytes") {
    on_worker([=] {
      const std::size_t size = payload.at("size").get<std::size_t>();
      std::string chunk;
      // Sends size bytes in pieces of up to 65536, where the byte at position i is i % 251. For
      // 3000000 that is 45 full chunks and a last one of 50880 bytes, nearly three times
      // kBacklogBytes, so the answer cannot sit in the backlog whole. The chunk is never empty
      // inside the loop, so at always advances.
      for (std::size_t at = 0; at < size; at += chunk.size()) {
        chunk.clear();
        for (std::size_t i = at; i < std::min(size, at + 65536); ++i) chunk.push_back(static_cast<char>(i % 251));
        if (!body->write(chunk)) break;
      }
      resolver->resolve(nullptr);
    });
  } else if (call.command == "stream_refuse") {
    on_worker([=] { resolver->reject(app_error("no_such_key", "The object does not exist.", false)); });
  } else if (call.command == "stream_break") {
    on_worker([=] {
      // Three bytes go out before the failure, yet the page must end up with the error object and
      // not with a short array.
      body->write("abc");
      resolver->reject(app_error("network", "The download was interrupted.", true));
    });
  } else if (call.command == "stream_endless") {
    on_worker([=] {
      // Registered before the first write. The page aborts only after g_first_written is set, so
      // the callback is in place by then.
      body->on_abandoned([] { set_stream_flag(g_abandoned); });
      // 65536 bytes fit well within the 1 MiB backlog, so this write does not depend on how fast
      // the page reads.
      body->write(std::string(65536, 'x'));
      set_stream_flag(g_first_written);
      // As a read waiting on a slow server: only the page's drop ends it.
      wait_stream_flag(g_abandoned);
      {
        // The lock is released again before the write below, because the abandon callback takes
        // the same mutex in set_stream_flag and must not be held up by a write in progress.
        std::lock_guard lock(g_stream_mutex);
        g_written_after = false;
      }
      bool written = body->write("more");
      {
        std::lock_guard lock(g_stream_mutex);
        g_written_after = written;
      }
      resolver->reject(app_error("cancelled", "The operation was cancelled.", false));
    });
  } else {
    return false;
  }
  call.resolver.reset();
  return true;
}

// Answers the plain commands. Workers that capture app by reference finish with it before they
// resolve, and the page awaits each answer before it sends report, which ends the loop; a new
// command must keep that order. Returning false leaves the call unanswered, which the page sees as
// "Command nope not found".
bool handle(AppHandle& app, InvokeCall& call) {
  auto resolver = call.resolver;
  auto payload = call.payload;
  if (call.command == "echo") {
    on_worker([=] { resolver->resolve(nlohmann::ordered_json(payload)); });
  } else if (call.command == "bytes") {
    // The values include a zero, which would end a C string, and 128 and 255, which are not valid
    // UTF-8 here, so a detour through text would show in the result.
    on_worker([=] { resolver->resolve_bytes({0, 1, 2, 127, 128, 255}); });
  } else if (call.command == "fail") {
    on_worker([=] {
      resolver->reject(nlohmann::json{{"code", "not_found"}, {"message", "Nothing here."}, {"retryable", false}});
    });
  } else if (call.command == "drop") {
    // The worker takes over the call's own reference, but the local copy above lives until handle
    // returns. Whichever of the two goes last drops the call, so this can happen on either thread.
    on_worker([resolver = std::move(call.resolver)]() mutable { resolver.reset(); });
  } else if (call.command == "emit") {
    on_worker([=, &app] {
      app.emit("test://event", nlohmann::ordered_json(payload.at("payload")));
      resolver->resolve(nullptr);
    });
  } else if (call.command == "emit-many") {
    int count = payload.at("count").get<int>();
    on_worker([=, &app] {
      for (int i = 0; i < count; ++i) {
        // The 1000 characters give each delivery some weight: 2000 events carry about 2 MB of text
        // that would pile up if the arguments were not released.
        app.emit("test://many", nlohmann::ordered_json{{"i", i}, {"text", std::string(1000, 'x')}});
      }
      resolver->resolve(nullptr);
    });
  } else if (call.command == "stream") {
    // The page's Channel turns into an object with this one key when it is serialised, and the
    // number in it is how the command finds the channel again.
    auto channel = app.channel(payload.at("onBatch").at("__orvaneChannel").get<std::uint32_t>());
    int count = payload.at("count").get<int>();
    on_worker([=] {
      // A single worker sends all the messages, so the order 0, 1, 2 and so on is fixed at the
      // sender and any change of order arises on the way to the page.
      for (int i = 0; i < count; ++i) channel->send(nlohmann::ordered_json{{"i", i}});
      resolver->resolve(nullptr);
    });
  } else if (call.command == "clipboard") {
    auto text = payload.at("text").get<std::string>();
    on_worker([=, &app] {
      bool written = app.clipboard().write_text(text);
      // Text the clipboard cannot hold whole is refused and changes nothing.
      bool nul_written = app.clipboard().write_text(std::string("ab\0cd", 5));
      bool bad_utf8_written = app.clipboard().write_text("\xff\xfe");
      // Read after the two refused writes, so getting the first text back shows that neither of
      // them replaced it.
      auto read = app.clipboard().read_text();
      bool cleared = app.clipboard().clear();
      auto after = app.clipboard().read_text();
      resolver->resolve(nlohmann::ordered_json{
          {"written", written}, {"refused", !nul_written && !bad_utf8_written}, {"read", read.value_or("<none>")}, {"cleared", cleared}, {"after", after.value_or("<none>")}});
    });
  } else if (call.command == "answer-dialogs") {
    // Polls for message boxes on the main loop and answers each in turn.
    g_timeout_add(50, [](gpointer) -> gboolean {
      // Handles one visible box per tick. The title count has its counterpart here in
      // g_dialog_texts, whose size after the append gives the position of the answer.
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* it = toplevels; it; it = it->next) {
        if (!GTK_IS_MESSAGE_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
        gchar* text = nullptr;
        // g_object_get hands over a copy of the string, which has to be freed here, and may leave
        // it null.
        g_object_get(it->data, "text", &text, nullptr);
        g_dialog_texts.emplace_back(text ? text : "");
        g_free(text);
        static constexpr int kAnswers[] = {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_OK};
        std::size_t index = g_dialog_texts.size() - 1;
        gtk_dialog_response(GTK_DIALOG(it->data), kAnswers[index < 3 ? index : 2]);
        // The response can destroy the dialog, and the list holds no references to its widgets, so
        // the walk stops here.
        break;
      }
      g_list_free(toplevels);
      return g_dialog_texts.size() < 3 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }, nullptr);
    // The page awaits this answer before it calls confirm, so the timer is already installed when
    // the first box blocks the script.
    resolver->resolve(nullptr);
  } else if (call.command == "pick-file" || call.command == "save-file") {
    bool save = call.command == "save-file";
    on_worker([=, &app] {
      // Stays null when the user cancels, which the page can tell apart from a chosen path and
      // from an object with "error".
      nlohmann::ordered_json result = nullptr;
      if (save) {
        auto path = app.dialogs().save_file("Save the export", "export.json", {{"JSON", {"json"}}}, {});
        // The result has two layers: the outer test catches a failed dialog, the inner one a
        // dialog closed without a choice.
        if (!path) {
          result = {{"error", path.error().message}};
        } else if (*path) {
          result = (*path)->string();
        }
      } else {
        auto paths = app.dialogs().pick_files("Choose files", true, {{"Text", {"txt"}}});
        if (!paths) {
          result = {{"error", paths.error().message}};
        } else if (*paths) {
          result = nlohmann::ordered_json::array();
          for (auto& p : **paths) result.push_back(p.string());
        }
      }
      resolver->resolve(result);
    });
  } else if (call.command == "wait_streaming") {
    // The page waits for this before it aborts, so the abort hits a stream whose first chunk has
    // been written and not a request that has yet to start.
    on_worker([=] { resolver->resolve(wait_stream_flag(g_first_written)); });
  } else if (call.command == "wait_abandoned") {
    on_worker([=] {
      bool abandoned = wait_stream_flag(g_abandoned);
      // The endless stream's last write follows the abandonment at once.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard lock(g_stream_mutex);
      resolver->resolve(nlohmann::ordered_json{{"abandoned", abandoned}, {"writtenAfter", g_written_after}});
    });
  } else if (call.command == "report") {
    g_report = payload;
    g_reported = true;
    resolver->resolve(nullptr);
    // The zero is what shell->run is expected to return; the time limit in SetUpTestSuite exits
    // with 3 instead.
    app.exit(0);
  } else {
    return false;
  }
  // Gives up the call's reference, so that the worker's copy alone keeps the answer open once this
  // function has returned.
  call.resolver.reset();
  return true;
}

// The window is opened once for the whole suite, and each test checks its own part of the same
// report, so the tests do not depend on one another's order.
class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) {
      g_skip = true;
      return;
    }
    // The process id keeps test runs that share a temporary directory apart.
    g_chooser_dir = std::filesystem::temp_directory_path() / ("orvane-chooser-" + std::to_string(getpid()));
    std::filesystem::create_directories(g_chooser_dir);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // chooser looks for it.
    std::ofstream(g_chooser_dir / "a.txt") << "a";
    ShellConfig config;
    config.product_name = "Orvane test";
    config.version = "0.0.0";
    config.identifier = "com.holvern.orvane.shelltest";
    WindowConfig window;
    window.title = "bridge test";
    config.windows.push_back(window);
    config.load_asset = [](std::string_view path) -> std::optional<Asset> {
      if (path != "/index.html") return std::nullopt;
      // Going through a string_view stops at the terminating zero, which would otherwise be sent
      // as the last byte of the page.
      std::string_view page = kPage;
      return Asset{"text/html", std::vector<std::uint8_t>(page.begin(), page.end())};
    };
    config.content_security_policy = [](std::string_view) { return std::string(); };
    ShellBuilder builder;
    builder.plugin(plugins::dialogs());
    builder.plugin(plugins::clipboard());
    builder.invoke_handler(handle);
    // The two handlers know separate sets of commands, which is why the page can ask for echo as a
    // stream and be told it does not exist.
    builder.stream_handler(handle_stream);
    auto built = builder.build(std::move(config));
    ASSERT_TRUE(built) << built.error();
    auto shell = std::move(*built);
    // A page that never reports fails the suite instead of hanging it.
    std::thread([handle = shell->handle()] {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      if (!g_reported) handle->exit(3);
    }).detach();
    g_timeout_add(100, answer_file_choosers, nullptr);
    int code = shell->run([](AppHandle&, RunEvent&) {});
    EXPECT_EQ(code, 0);
    // Work the loop still holds runs now, as it would before the next frame.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Counted only after the loop above has drained, since a release still queued there would look
    // like a leak.
    g_arguments_alive_after_run = page_arguments_alive();
    ASSERT_TRUE(g_reported) << "the page never reported";
  }

  void SetUp() override {
    if (g_skip) GTEST_SKIP() << "no display";
    // If building the shell failed there is no report, and each test that gets this far stops here
    // instead of comparing against empty values.
    ASSERT_TRUE(g_reported);
  }
};

TEST_F(BridgeTest, PageIsASecureContext) { EXPECT_EQ(g_report["secure"], true); }

TEST_F(BridgeTest, ResolvesWithTheJsonResult) {
  EXPECT_EQ(g_report["echo"]["ok"], true);
  EXPECT_EQ(g_report["echo"]["v"]["a"], 1);
  EXPECT_EQ(g_report["echo"]["v"]["text"], "quote\" apostrophe' </script> \u2603");
  // No argument object sends an empty one.
  EXPECT_EQ(g_report["noArgs"]["v"], nlohmann::json::object());
  // Promise.all keeps the order of the calls, whichever worker finishes first, so this checks that
  // each answer reached its own call.
  EXPECT_EQ(g_report["parallel"], nlohmann::json({1, 2, 3, 4, 5}));
}

TEST_F(BridgeTest, ResolvesRawBytesAsUint8Array) {
  EXPECT_EQ(g_report["bytes"]["ok"], true);
  EXPECT_EQ(g_report["bytes"]["uint8"], true);
  EXPECT_EQ(g_report["bytes"]["values"], nlohmann::json({0, 1, 2, 127, 128, 255}));
}

TEST_F(BridgeTest, RejectsWithTheErrorObjectOrText) {
  EXPECT_EQ(g_report["fail"],
            nlohmann::json::parse(R"({"ok":false,"e":{"code":"not_found","message":"Nothing here.","retryable":false}})"));
  EXPECT_EQ(g_report["unknown"], nlohmann::json::parse(R"({"ok":false,"e":"Command nope not found"})"));
  // A command that drops its call without answering still settles it.
  EXPECT_EQ(g_report["dropped"]["ok"], false);
  EXPECT_EQ(g_report["dropped"]["e"], "command drop ended without an answer");
}

TEST_F(BridgeTest, EventsReachListenersUntilTheyUnsubscribe) {
  // A single entry proves three things: the first listener got the event, the second was gone
  // before it was sent, and the later payload 2 found no listener, even after the 200 ms the page
  // waits for stragglers.
  EXPECT_EQ(g_report["events"], nlohmann::json::parse(R"([{"k":"v </script>","n":[1,2]}])"));
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrder) {
  EXPECT_EQ(g_report["channelJson"]["onBatch"].size(), 1u);
  EXPECT_TRUE(g_report["channelJson"]["onBatch"]["__orvaneChannel"].is_number_integer());
  const auto& messages = g_report["channel"];
  ASSERT_EQ(messages.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(messages[i]["i"], i);
  // The page was given message 1 before message 0, so "second" had to be held back until "first"
  // had arrived.
  EXPECT_EQ(g_report["reorder"], nlohmann::json({"first", "second"}));
}

// Every event and channel message hands the page its arguments: each must be
// freed once delivered, or a long session's memory grows with every transfer
// tick.
TEST_F(BridgeTest, DeliveriesReleaseWhatTheyHandOver) {
  // Checked first because a count of zero live arguments would mean little if the events had never
  // arrived.
  EXPECT_EQ(g_report["many"], 2000);
  EXPECT_EQ(g_arguments_alive_after_run, 0u);
}

// Answers fetched as streams: raw bytes, the command's own failure before
// the first byte, an interrupted download after it, and only for commands
// that stream and for the app's own page.
TEST_F(BridgeTest, StreamedAnswersArriveAsBytesOrTheCommandsFailure) {
  std::int64_t sum = 0;
  // Repeats the page's checksum over the expected bytes. It depends on the order: bytes 0, 1, 2, 3
  // give 0, 1, 33, 1026, so swapped chunks would show where the length alone would not. The
  // largest intermediate value is about 31 million, which JavaScript numbers also hold exactly.
  for (std::int64_t i = 0; i < 3000000; ++i) sum = (sum * 31 + i % 251) % 1000003;
  EXPECT_EQ(g_report["streamed"], nlohmann::json({{"ok", true}, {"uint8", true}, {"length", 3000000}, {"sum", sum}}));
  EXPECT_EQ(g_report["streamRefused"],
            nlohmann::json({{"ok", false}, {"e", app_error("no_such_key", "The object does not exist.", false)}}));
  EXPECT_EQ(g_report["streamBroken"],
            nlohmann::json({{"ok", false}, {"e", app_error("network", "The download was interrupted.", true)}}));
  EXPECT_EQ(g_report["streamUnknown"], nlohmann::json::parse(R"({"ok":false,"e":"Command echo not found"})"));
  // The request names a real streaming command with valid arguments, so the missing token is the
  // one thing left to refuse it for.
  EXPECT_EQ(g_report["noToken"],
            nlohmann::json::parse(R"({"status":403,"body":"the command bridge only serves the app's own page"})"));
}

// Aborting the page's fetch is what stops the command's read.
TEST_F(BridgeTest, AnAbortedFetchAbandonsTheStreamedAnswer) {
  EXPECT_EQ(g_report["aborted"], "AbortError");
  // The page's side of the abort is checked above; this is the command's side, where the callback
  // ran and the next write returned false.
  EXPECT_EQ(g_report["abandoned"], nlohmann::json::parse(R"({"abandoned":true,"writtenAfter":false})"));
}

TEST_F(BridgeTest, ClipboardWritesReadsAndClears) {
  EXPECT_EQ(g_report["clipboard"]["v"],
            nlohmann::json::parse(R"({"written":true,"refused":true,"read":"copied \u2603","cleared":true,"after":""})"));
}

TEST_F(BridgeTest, FileDialogsAnswerTheChosenPathsOrNothing) {
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(g_chooser_titles, (std::vector<std::string>{"Choose files", "Choose files", "Save the export"}));
  EXPECT_EQ(g_report["pickFile"]["v"], nlohmann::json::array({(g_chooser_dir / "a.txt").string()}));
  EXPECT_EQ(g_report["pickCancelled"]["v"], nullptr);
  EXPECT_EQ(g_report["saveFile"]["v"], (g_chooser_dir / "chosen.json").string());
  std::filesystem::remove_all(g_chooser_dir);
}

TEST_F(BridgeTest, AlertAndConfirmAreNativeMessageBoxes) {
  EXPECT_EQ(g_dialog_texts, (std::vector<std::string>{"First question?", "Second question?", "A note."}));
  EXPECT_EQ(g_report["confirmOk"], true);
  // Only the second box was answered with Cancel, so a true here would mean that the button
  // pressed does not reach the script.
  EXPECT_EQ(g_report["confirmCancel"], false);
  EXPECT_EQ(g_report["afterAlert"], true);
}

}  // namespace
}  // namespace orvane::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Skipped tests do not count as failures, so a run without a display still returns 0.
  return RUN_ALL_TESTS();
}

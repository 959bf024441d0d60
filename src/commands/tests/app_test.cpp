/*
 * Tests the application commands, the window, drag and menu handlers, the delayed clipboard clears
 * and the startup code against a real database in temporary folders, with a fake app that records
 * events, opened links and the exit code. The base fixture builds the state by hand and passes it
 * to the commands directly. The handler fixture moves that state into the global registration and
 * takes it back before the base teardown runs. The setup fixture lets setup_app build and register
 * the state itself.
 */
#include "commands/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "lib/json_reader.hpp"
#include "lib/tests/fake_app.hpp"
#include "security/path_grants.hpp"
#include "state/app_state.hpp"
#include "state/setup.hpp"
#include "storage/database.hpp"
#include "storage/settings.hpp"
#include "storage/tests/sandbox.hpp"
#include "runtime/runtime.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Registered during static initialization, so the sandbox is set up before the first test runs.
// GoogleTest takes ownership of the object, and the variable exists just to make the call happen.
[[maybe_unused]] auto* const g_sandbox = ::testing::AddGlobalTestEnvironment(new testing::SandboxEnvironment);

const char* kProfile = "3f2a1c9e-8b7d-4e6f-9a1b-2c3d4e5f6a7b";

// An AppState over a real database in a temporary folder and a real
// transfer queue without attempts.
class AppCommandsTest : public ::testing::Test {
 protected:
  // The folders have to exist before the database file is opened inside one of them.
  void SetUp() override {
    state_ = std::make_unique<AppState>();
    state_->data_dir = dir_ / "data";
    state_->local_data_dir = dir_ / "local";
    fs::create_directories(state_->data_dir);
    fs::create_directories(state_->local_data_dir);
    state_->db = open_database(state_->data_dir / "orvane.db").value();
    TransferManagerOptions options;
    options.start_ticker = false;
    state_->transfer_manager =
        TransferManager::create(nullptr, TransferSettings{}, [](TransferDelta) {}, rt::task_pool(), options);
    state_->grants = std::make_unique<PathGrants>();
  }
  void TearDown() override {
    // The state may be missing or half built if SetUp stopped early, so both pointers are checked
    // before the queue is shut down.
    if (state_ && state_->transfer_manager) state_->transfer_manager->shutdown();
  }

  // Reads what is really in the database, not what a command answered. The database lock ends with
  // the function, so a test can call a command right after.
  AppSettings stored_settings() {
    auto db = state_->db->lock();
    return load_settings(db).value();
  }
  void store_settings(const AppSettings& settings) {
    auto db = state_->db->lock();
    // ASSERT leaves just this helper. After a failed save the calling test goes on, with the
    // failure recorded.
    ASSERT_TRUE(save_settings(db, settings));
  }
  std::int64_t settings_rows() {
    auto db = state_->db->lock();
    auto stmt = db.prepare("SELECT COUNT(*) FROM settings").value();
    // The step has to yield the row before its column can be read.
    EXPECT_TRUE(stmt.step().value());
    return stmt.column_int64(0).value();
  }

  // Declared first and so destroyed last: the state with its open database is gone before the
  // folder is removed.
  testing::TempDir dir_;
  testing::FakeApp app_;
  std::unique_ptr<AppState> state_;
};

TEST_F(AppCommandsTest, GetSettingsOnFirstRunAnswersDefaultsAndWritesNothing) {
  auto answer = get_settings(*state_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), settings_to_json(AppSettings{}).dump());
  // The defaults are computed for the answer. Reading settings must not store them as if the user
  // had chosen them.
  EXPECT_EQ(settings_rows(), 0);
}

// Some settings do not belong to the page that sends the update: the download folder, the default
// profile and the last location. Whatever the argument says or omits about them, the stored values
// must survive.
TEST_F(AppCommandsTest, UpdateSettingsKeepsOwnKeysClampsAndReachesQueue) {
  AppSettings stored;
  stored.download_dir = (dir_ / "dl").string();
  stored.default_profile_id = Uuid::parse(kProfile);
  stored.last_location = Location{*Uuid::parse(kProfile), "bucket", "a/"};
  store_settings(stored);

  // The argument tries three things at once: an empty language, which ends up as "en", a foreign
  // download folder, which is ignored, and a concurrency of 40, which ends up as 16.
  auto argument = settings_from_value(nlohmann::json{
      {"theme", "dark"}, {"language", ""}, {"downloadDir", "/elsewhere"}, {"transfers", {{"concurrency", 40}}}});
  ASSERT_TRUE(argument) << argument.error();
  auto answer = update_settings(*state_, app_, *argument);
  ASSERT_TRUE(answer) << answer.error().message;

  auto saved = stored_settings();
  EXPECT_EQ(saved.theme, Theme::Dark);
  EXPECT_EQ(saved.language, "en");
  EXPECT_EQ(saved.transfers.concurrency, 16u);
  EXPECT_EQ(saved.download_dir, stored.download_dir);
  EXPECT_EQ(saved.default_profile_id, stored.default_profile_id);
  EXPECT_EQ(saved.last_location, stored.last_location);
  // The answer has to show the folder that was kept, not the one that was sent.
  EXPECT_EQ((*answer)["downloadDir"], stored.download_dir);
  // The running queue takes the clamped value as part of the same call, without a restart.
  EXPECT_EQ(state_->transfer_manager->settings().concurrency, 16u);
}

// A malformed id is refused while the argument is read, before update_settings could store
// anything.
TEST_F(AppCommandsTest, UpdateSettingsArgumentRefusesNonUuidDefaultProfile) {
  auto argument = settings_from_value(nlohmann::json{{"defaultProfileId", "nope"}});
  EXPECT_FALSE(argument);
}

// The bridge's reader keeps a key given twice visible, so the strict reader
// refuses it instead of taking the last value.
TEST_F(AppCommandsTest, UpdateSettingsArgumentRefusesAKeyGivenTwice) {
  // One text repeats a key at the top level and the other inside a nested object, so the check has
  // to reach both depths.
  for (const char* text : {R"({"theme":"dark","theme":"light"})", R"({"ui":{"sidebarWidth":300,"sidebarWidth":310}})"}) {
    auto payload = parse_json_checked(text);
    // Parsing itself succeeds on the repeated key. The refusal has to come from from_arg below.
    ASSERT_TRUE(payload) << text;
    auto argument = AppSettingsArg::from_arg(payload->root);
    ASSERT_FALSE(argument) << text;
    EXPECT_NE(argument.error().find("a key given twice"), std::string::npos) << argument.error();
  }
}

// Links are opened by a fixed name, not by an address from the caller. Names match exactly, so
// "Website" is refused although "website" is known.
TEST_F(AppCommandsTest, OpenExternalLinks) {
  struct Case {
    const char* target;
    bool ok;
  } cases[] = {{"website", true}, {"security", true}, {"docs", true},      {"releases", true}, {"contact", true},
               {"account", true}, {"sso-docs", true}, {"Website", false}, {"", false},        {"x", false}};
  for (const auto& c : cases) {
    auto result = open_external(app_, c.target);
    EXPECT_EQ(result.has_value(), c.ok) << c.target;
    if (!c.ok) {
      EXPECT_EQ(result.error().code, ErrorCode::InvalidInput);
      EXPECT_EQ(result.error().message, "Unknown link.");
    }
  }
  EXPECT_EQ(external_link("releases"), external_link("website") + "#download");
  EXPECT_EQ(external_link("docs"), external_link("website"));
  EXPECT_TRUE(external_link("website").ends_with("/products/orvane.html"));
  EXPECT_TRUE(external_link("account").ends_with("/dashboard"));
  EXPECT_TRUE(external_link("sso-docs").ends_with("/cli/latest/userguide/sso-configure-profile-token.html"));
  // Seven of the ten cases are accepted, so a count of seven also shows that the three refused
  // names did not reach the opener.
  EXPECT_EQ(app_.opener_.opened().size(), 7u);
}

// A clipboard that lets a test wait for what a clear did to it.
class WatchedClipboard : public Clipboard {
 public:
  // Text and counters change under one mutex and each change wakes the waiters, so a waiting test
  // sees a matching pair of text and count.
  bool write_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    text_ = text;
    ++writes_;
    cv_.notify_all();
    return true;
  }
  std::optional<std::string> read_text() override {
    std::lock_guard lock(mutex_);
    ++reads_;
    cv_.notify_all();
    return text_;
  }
  // Goes through write_text, so a clear counts as a write and shows up as an empty text.
  bool clear() override { return write_text(""); }

  // Waits until the clipboard was read `reads` times in all; then answers
  // the text and how many writes there were.
  std::pair<std::string, int> after_reads(int reads) {
    // The predicate is tested before waiting, so a read that happened earlier is not missed. The
    // limit of 20 seconds turns a clear that does not come into a failure instead of a hang.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return reads_ >= reads; })) << "no clear looked at the clipboard";
    return {text_, writes_};
  }
  bool wait_text(const std::string& text) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return text_ == text; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string text_;
  int reads_ = 0;
  int writes_ = 0;
};

// A delayed clear may empty the clipboard just when it still holds the text the clear was
// scheduled for.
TEST_F(AppCommandsTest, ClipboardClearingOnlyClearsOwnText) {
  WatchedClipboard clipboard;
  clipboard.write_text("own text");
  clear_clipboard_later(clipboard, "own text", 1ms);
  EXPECT_TRUE(clipboard.wait_text(""));

  // The user copied something else since: the clear reads and leaves it.
  WatchedClipboard changed;
  changed.write_text("newer text");
  clear_clipboard_later(changed, "own text", 1ms);
  // The clear writes, when it does, right after its one read.
  auto [text, writes] = changed.after_reads(1);
  EXPECT_EQ(text, "newer text");
  // The one write is the test's own from above. A second would mean that the clear had touched the
  // newer text.
  EXPECT_EQ(writes, 1);

  // With a delay of 0 the copied text is still there afterwards.
  ASSERT_TRUE(copy_sensitive(app_, "kept", 0));
  EXPECT_EQ(app_.clipboard_.read_text(), "kept");
}

// Pending clears wait on the runtime's one timer, not on pool threads, and a
// text keeps only its latest clear.
TEST_F(AppCommandsTest, PendingClipboardClearsHoldNoThreadAndOnePerText) {
  // Both counts are taken as baselines, because the pool and the pending clears belong to the
  // whole process and earlier tests may have left some behind.
  const std::size_t threads_before = rt::task_pool().thread_count();
  const std::size_t pending_before = pending_clipboard_clears();
  // The texts differ, so none replaces another, and an hour's delay keeps them all pending while
  // the test counts them.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(copy_sensitive(app_, "secret " + std::to_string(i), 3600));
  EXPECT_EQ(pending_clipboard_clears(), pending_before + 300);
  // A small margin lets the pool grow for other reasons. One blocked thread for each clear would
  // exceed it by far.
  EXPECT_LE(rt::task_pool().thread_count(), threads_before + 4);

  // The same text again: still one clear for it, the latest copy's.
  WatchedClipboard clipboard;
  clipboard.write_text("token");
  // The delay goes up and then down again, so replacement must work whether the new clear is due
  // later or earlier than the old one.
  clear_clipboard_later(clipboard, "token", 1h);
  clear_clipboard_later(clipboard, "token", 2h);
  clear_clipboard_later(clipboard, "token", 1h);
  // The 300 copies from above plus a single entry for "token", although it was scheduled three
  // times.
  EXPECT_EQ(pending_clipboard_clears(), pending_before + 301);
  // Replaced by a short one: it fires, and the text has no clear left.
  clear_clipboard_later(clipboard, "token", 1ms);
  EXPECT_TRUE(clipboard.wait_text(""));
  // Two writes: the test's own "token" and the one clear that emptied it.
  EXPECT_EQ(clipboard.after_reads(1).second, 2);
}

// With an idle queue even an unforced request goes straight through: the quit is marked as
// confirmed, the queue's root token is cancelled and the app exits with code 0.
TEST_F(AppCommandsTest, RequestQuitWithNothingActiveExits) {
  auto answer = request_quit(*state_, app_, /*force=*/false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"needsConfirmation":false,"activeTransfers":0})");
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_TRUE(state_->quit_confirmed.load());
  EXPECT_TRUE(state_->transfer_manager->root_token().is_cancelled());
}

TEST_F(AppCommandsTest, RequestQuitWithPlanningAsksThenForceExits) {
  auto batch = Uuid::new_v4();
  // A planning in progress is enough to count as one active transfer, so no real transfer has to
  // be started.
  auto token = state_->transfer_manager->begin_planning(batch);
  auto answer = request_quit(*state_, app_, /*force=*/false);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"needsConfirmation":true,"activeTransfers":1})");
  EXPECT_FALSE(app_.exit_code());
  // Asking for confirmation must not confirm anything, or the close guard would let the next
  // attempt through.
  EXPECT_FALSE(state_->quit_confirmed.load());

  // The planning notices cancellation and ends, as a real one does.
  std::thread planner([&] {
    // Waits on its own thread while the forced quit below cancels the token. The limit keeps the
    // thread from waiting forever if no cancellation comes.
    token.wait_for(30s);
    state_->transfer_manager->end_planning(batch);
  });
  answer = request_quit(*state_, app_, /*force=*/true);
  // Joined before the next ASSERT, since a failing one returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  planner.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->dump(), R"({"needsConfirmation":false,"activeTransfers":0})");
  EXPECT_EQ(app_.exit_code(), 0);
  EXPECT_TRUE(token.is_cancelled());
}

TEST_F(AppCommandsTest, ClearRecentActivity) {
  {
    // This lock is confined to the block, because store_settings below takes the database lock
    // itself.
    auto db = state_->db->lock();
    ASSERT_TRUE(db.execute(std::string("INSERT INTO profiles (id, data, updated_at) VALUES ('") + kProfile +
                           "', '{}', '2025-01-01T00:00:00+00:00')"))
        << "schema changed";
    ASSERT_TRUE(db.execute(std::string("INSERT INTO recents (profile_id, bucket, prefix, visited_at) VALUES ('") +
                           kProfile + "', 'b', '', '2025-01-01T00:00:00+00:00')"));
  }
  AppSettings stored;
  stored.last_location = Location{*Uuid::parse(kProfile), "b", ""};
  // A setting unrelated to recent activity, to show that clearing does not reset the rest.
  stored.theme = Theme::Light;
  store_settings(stored);
  fs::create_directories(state_->local_data_dir / "opened" / "x");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // clear runs.
  std::ofstream(state_->local_data_dir / "opened" / "x" / "file.txt") << "data";

  ASSERT_TRUE(clear_recent_activity(*state_));
  auto saved = stored_settings();
  // Three traces have to go: the last location in the settings, the folder of opened files and the
  // rows in recents.
  EXPECT_FALSE(saved.last_location);
  EXPECT_EQ(saved.theme, Theme::Light);
  EXPECT_FALSE(fs::exists(state_->local_data_dir / "opened"));
  {
    auto db = state_->db->lock();
    auto stmt = db.prepare("SELECT COUNT(*) FROM recents").value();
    ASSERT_TRUE(stmt.step().value());
    EXPECT_EQ(stmt.column_int64(0).value(), 0);
  }
  // A missing folder is no failure.
  EXPECT_TRUE(clear_recent_activity(*state_));
}

TEST_F(AppCommandsTest, AppInfoReportsFoldersAndDownloadDir) {
  auto info = app_info(*state_, app_);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_EQ((*info)["dataDir"], state_->data_dir.string());
  EXPECT_EQ((*info)["shellVersion"], "2.50.0");
  std::vector<std::string> keys;
  for (auto& [key, value] : info->items()) keys.push_back(key);
  // Comparing the keys as a vector fixes their order as well as their names, so adding or moving a
  // field in the answer means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "shellVersion", "os", "arch", "dataDir",
                                            "credentialStore", "credentialStoreAvailable", "website",
                                            "defaultDownloadDir"}));
  AppSettings stored;
  stored.download_dir = "/chosen/folder";
  store_settings(stored);
  // The stored folder replaces the system default in the answer.
  EXPECT_EQ((*app_info(*state_, app_))["defaultDownloadDir"], "/chosen/folder");
}

// The system Downloads folder is offered as the default only when it exists;
// otherwise there is no default and the page asks for a folder.
TEST_F(AppCommandsTest, MissingDownloadsFolderIsNoDefault) {
  // The steps run through the states of one path in turn: missing, a plain file, a folder, and
  // missing again with a chosen folder stored.
  auto downloads = system_downloads_folder();
  ASSERT_TRUE(downloads);
  // The sandbox's folder, never the user's.
  ASSERT_TRUE(downloads->string().starts_with(std::string(std::getenv("HOME")) + "/")) << *downloads;
  // Really deletes the folder with its contents. The check above is an ASSERT for that reason: a
  // path outside the sandbox's home ends the test before this line.
  fs::remove_all(*downloads);
  EXPECT_TRUE((*app_info(*state_, app_))["defaultDownloadDir"].is_null());
  // A file of that name is no folder either.
  std::ofstream(*downloads) << "not a folder";
  EXPECT_TRUE((*app_info(*state_, app_))["defaultDownloadDir"].is_null());
  // The plain file has to go first, as a folder cannot be created under a name that is taken.
  fs::remove(*downloads);
  fs::create_directories(*downloads);
  EXPECT_EQ((*app_info(*state_, app_))["defaultDownloadDir"], downloads->string());
  // A folder the user chose stays the default whether or not it exists.
  AppSettings stored;
  stored.download_dir = "/chosen/folder";
  store_settings(stored);
  fs::remove_all(*downloads);
  // The system folder is missing again here, so the answer can come from nothing but the stored
  // setting.
  EXPECT_EQ((*app_info(*state_, app_))["defaultDownloadDir"], "/chosen/folder");
}

// Handlers of window, run and menu events over a registered state.
class HandlersTest : public AppCommandsTest {
 protected:
  // The state is moved into the registration, which leaves state_ empty. Tests of this fixture
  // have to reach it through app_state().
  void SetUp() override {
    AppCommandsTest::SetUp();
    register_app_state(std::move(state_));
  }
  void TearDown() override {
    // Takes the state back first, so that the base teardown finds the queue to shut down and no
    // registration is left for the next test.
    state_ = unregister_app_state_for_testing();
    AppCommandsTest::TearDown();
  }
};

// A handler answers true when it holds the close or exit back. With nothing active the window may
// close, and the page is told nothing.
TEST_F(HandlersTest, CloseGuard) {
  EXPECT_FALSE(handle_close_requested(app_));
  EXPECT_TRUE(app_.events().empty());

  auto batch = Uuid::new_v4();
  (void)app_state().transfer_manager->begin_planning(batch);
  EXPECT_TRUE(handle_close_requested(app_));
  // Asked a second time on purpose: each blocked close sends its own event, so the page hears of
  // every attempt.
  EXPECT_TRUE(handle_close_requested(app_));
  auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "orvane://quit-requested");
  // The payload is the number of active transfers, here the one planning.
  EXPECT_EQ(events[0].second, 1);

  // An exit that carries a code is let through even while a planning runs. One without a code is
  // held back like a close.
  EXPECT_FALSE(handle_exit_requested(app_, 0));
  EXPECT_TRUE(handle_exit_requested(app_, std::nullopt));
  // Once the quit is confirmed both handlers let go, although the planning is still active.
  app_state().quit_confirmed = true;
  EXPECT_FALSE(handle_close_requested(app_));
  EXPECT_FALSE(handle_exit_requested(app_, std::nullopt));
  // Ends the planning by hand, so that none is still open when the teardown shuts the queue down.
  app_state().transfer_manager->end_planning(batch);
}

TEST_F(HandlersTest, DragEventsPayloads) {
  auto file = dir_ / "a.txt";
  std::ofstream(file) << "x";
  // Positions are divided by the scale factor: 300 / 1.5 = 200 and 150 / 1.5 = 100. Entering
  // reports the paths as given, including one that does not exist.
  handle_drag_event(app_, DragKind::Enter, {file.string(), "/gone/b"}, 300, 150, 1.5);
  // A scale of 0 must not be divided by. The position comes out unchanged, as 30 and 15.
  handle_drag_event(app_, DragKind::Over, {}, 30, 15, 0);
  // Unlike entering, a drop reports just the paths that exist, in canonical form, so "missing"
  // disappears from the list.
  handle_drag_event(app_, DragKind::Drop, {file.string(), (dir_ / "missing").string()}, 3, 3, 1);
  handle_drag_event(app_, DragKind::Leave, {}, 0, 0, 1);
  handle_menu_event(app_, "settings");
  auto events = app_.events();
  // Four drag events and the menu event, in the order they were handled.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].second.dump(),
            nlohmann::ordered_json({{"type", "enter"}, {"paths", {file.string(), "/gone/b"}}, {"x", 200.0}, {"y", 100.0}})
                .dump());
  EXPECT_EQ(events[1].second.dump(), R"({"type":"over","x":30.0,"y":15.0})");
  EXPECT_EQ(events[2].second["paths"], nlohmann::ordered_json::array({fs::canonical(file).string()}));
  EXPECT_EQ(events[3].second.dump(), R"({"type":"leave"})");
  EXPECT_EQ(events[4].first, "orvane://menu");
  EXPECT_EQ(events[4].second, "settings");
}

// setup_app over the sandboxed XDG folders.
class SetupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Setup may have failed on purpose, in which case no state is registered and there is no queue
    // to stop.
    if (auto state = unregister_app_state_for_testing()) state->transfer_manager->shutdown();
  }
};

TEST_F(SetupTest, FirstStartCreatesFoldersAndDatabase) {
  // The usual umask: what the folders and files get is setup's own doing.
  struct UmaskScope {
    // Under this mask new folders normally get mode 755 and new files 644, so the stricter modes
    // checked below cannot come from the environment. The destructor restores the old mask even
    // when an ASSERT leaves the test early.
    mode_t previous = ::umask(022);
    ~UmaskScope() { ::umask(previous); }
  } umask_scope;
  auto app = std::make_shared<testing::FakeApp>();
  auto folders = resolve_known_folders("com.holvern.orvane").value();
  // Leftovers of an earlier run, which setup is expected to remove.
  fs::create_directories(fs::path(folders.local_data_dir) / "opened" / "old");
  AppSettings settings;
  // A stored download folder that does not exist must not keep the application from starting.
  settings.download_dir = "/no/such/folder";
  {
    // The settings are written before setup runs. The block ends the lock and lets go of the
    // database before setup_app opens the same file.
    fs::create_directories(folders.data_dir);
    auto db = open_database(fs::path(folders.data_dir) / "orvane.db").value();
    auto guard = db->lock();
    ASSERT_TRUE(save_settings(guard, settings));
  }
  auto result = setup_app(app, nullptr);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(app_state_registered());
  EXPECT_TRUE(fs::is_directory(folders.data_dir));
  EXPECT_TRUE(fs::exists(fs::path(folders.data_dir) / "orvane.db"));
  // Both folders are the owner's alone, also the one that existed before.
  for (const auto& dir : {folders.data_dir, folders.local_data_dir}) {
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
  }
  // The database file is readable and writable by its owner and closed to everyone else.
  EXPECT_EQ(fs::status(fs::path(folders.data_dir) / "orvane.db").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(fs::path(folders.local_data_dir) / "opened"));
  EXPECT_TRUE(app_state().transfer_manager);
}

TEST_F(SetupTest, DataFolderThatIsAFileStopsSetup) {
  testing::TempDir root;
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  std::string saved = std::getenv("XDG_DATA_HOME");
  ::setenv("XDG_DATA_HOME", root.path().c_str(), 1);
  // A plain file takes the name of the data folder, so the folder cannot be created.
  std::ofstream(root / "com.holvern.orvane") << "not a folder";
  // The result is kept and the variable restored before anything is asserted. A failing ASSERT
  // would otherwise leave later tests with a path into a removed folder.
  auto result = setup_app(std::make_shared<testing::FakeApp>(), nullptr);
  ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  ASSERT_FALSE(result);
  // A failed setup must not leave a state registered behind it.
  EXPECT_FALSE(app_state_registered());
}

}  // namespace
}  // namespace orvane

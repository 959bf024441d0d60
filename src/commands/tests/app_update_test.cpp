/*
 * Tests checking for and installing updates from end to end: a local HTTPS server offers signed
 * packages and an installation in a temporary folder is really replaced. A check stores its offer
 * in the fixture's slot, and an install takes it from there, so a test publishes, checks and then
 * installs. Transfers come from a scripted queue, except in one test that uses the real one. The
 * last tests cover the built-in updater configuration and the wording of messages.
 */
#include "commands/app_update.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "config/builtin_configuration.hpp"
#include "lib/app_handle.hpp"
#include "lib/uuid.hpp"
#include "runtime/runtime.hpp"
#include "platform/updater/tests/update_test_support.hpp"
#include "platform/updater/update_signature.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using updater::testing::HttpsServer;
using updater::testing::make_installation;
using updater::testing::make_package;
using updater::testing::snapshot;
using updater::testing::TempDir;

// Keeps each message as text in the order sent. After close() it answers false, as for an
// undelivered message, but still records, so a test can see what was attempted.
class RecordingChannel : public Channel {
 public:
  bool send(const nlohmann::ordered_json& message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(message.dump());
    return !closed_;
  }
  std::uint32_t id() const override { return 7; }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void close() { closed_ = true; }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
  // Atomic, because close() sets it without taking the mutex that send() holds.
  std::atomic<bool> closed_{false};
};

// Stands in for the transfer queue: a test sets how many transfers are active and whether waiting
// for them succeeds, then reads how often they were cancelled and how long the wait was allowed to
// be. Cancelling does not lower the active count.
struct FakeQueue {
  std::uint64_t active = 0;
  bool stops = true;
  int cancel_calls = 0;
  std::vector<std::chrono::milliseconds> waits;

  // The callbacks point back to this object, so it has to outlive the view, and changes to its
  // fields are seen by views made earlier.
  ActiveTransfers view() {
    return ActiveTransfers{
        [this] { return active; },
        [this] { ++cancel_calls; },
        [this](std::chrono::milliseconds limit) {
          waits.push_back(limit);
          return stops;
        },
    };
  }
};

class AppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_installation(app(), "program 1.0.0");
    // The untouched installation, for tests that expect a failed update to change no file.
    before_ = snapshot(app());
  }

  fs::path app() const { return tmp_.path() / "app"; }
  // The slot refers to the fixture's own members, as a mutex and an atomic cannot be copied. Tests
  // can therefore set or inspect pending_ and installing_ directly.
  UpdateSlot slot() { return UpdateSlot{mutex_, pending_, installing_}; }

  // Describes an installed version 1.0.0, with the key of this fixture and the test server's own
  // certificate authority, without which its HTTPS certificate would not be accepted.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = server().url("/releases/update.json");
    c.pubkey_base64 = keys_.public_key_text;
    c.current_version = "1.0.0";
    c.install_dir = app();
    c.executable_name = "orvane";
    c.ca_file = server().ca_file();
    return c;
  }

  // Puts a package and a matching manifest on the server. `package` is what gets served, while the
  // signature is made over the genuine package of `version` and bound to `signed_version`. A test
  // breaks the signature by passing a different package or another signed version. `kind` picks
  // the path, and so the way the server sends the file.
  void publish(const std::string& version, const std::string& package, const std::string& signed_version,
               const std::string& kind = "files", bool with_notes = true) {
    std::string name = "orvane-" + version + ".tar.gz";
    server().put_file(name, package);
    nlohmann::json manifest = {
        {"version", version},
        {"platforms",
         {{std::string(updater::current_platform_key()),
           {{"url", server().url("/" + kind + "/" + name)},
            {"signature", updater::testing::sign(keys_.secret_key_text, make_package("program " + version),
                                                 signed_version)}}}}},
    };
    // Without notes both keys are left out of the manifest altogether, not set to null.
    if (with_notes) {
      manifest["notes"] = "Release " + version;
      manifest["pub_date"] = "2025-03-01T09:05:03Z";
    }
    server().put_manifest(manifest.dump());
  }

  Result<nlohmann::ordered_json> check() { return check_for_update(slot(), config()); }

  // Takes a fresh view for each call and goes through the same slot that check() fills.
  Result<void> install(bool cancel) { return install_update(slot(), queue_.view(), cancel, channel_); }

  static HttpsServer& server() {
    // One server is shared by all tests of the process, so what a test published stays until the
    // next one publishes over it.
    static HttpsServer* server = new HttpsServer();  // ends with the test process (its stdin closes)
    return *server;
  }

  TempDir tmp_;
  // A new key pair for each test, so a signature left over from another test does not verify here.
  updater::UpdateKeyPair keys_ = updater::generate_update_key_pair();
  std::map<std::string, std::string> before_;
  std::mutex mutex_;
  std::shared_ptr<UpdateOffer> pending_;
  std::atomic<bool> installing_{false};
  FakeQueue queue_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
};

TEST_F(AppUpdateTest, CheckDescribesAndRemembersTheOffer) {
  publish("1.1.0", make_package("program 1.1.0"), "1.1.0");
  auto info = check();
  ASSERT_TRUE(info) << info.error().message;
  // The date is rewritten for display: "2025-03-01T09:05:03Z" becomes "2025-03-01 9:05:03.0
  // +00:00:00", with no leading zero in the hour.
  EXPECT_EQ(info->dump(),
            R"({"version":"1.1.0","currentVersion":"1.0.0","notes":"Release 1.1.0","date":"2025-03-01 9:05:03.0 +00:00:00"})");
  // The offer has to be kept in the slot, since an install is given no version and relies on it.
  ASSERT_TRUE(pending_);
  EXPECT_EQ(pending_->version, "1.1.0");
}

TEST_F(AppUpdateTest, CheckWithoutNotesOrDateGivesNulls) {
  publish("1.1.0", make_package("program 1.1.0"), "1.1.0", "files", /*with_notes=*/false);
  auto info = check();
  ASSERT_TRUE(info) << info.error().message;
  // Missing notes and date are still present in the answer, as nulls.
  EXPECT_EQ(info->dump(), R"({"version":"1.1.0","currentVersion":"1.0.0","notes":null,"date":null})");
}

TEST_F(AppUpdateTest, CheckWithoutOfferDiscardsTheRememberedOne) {
  publish("1.1.0", make_package("program 1.1.0"), "1.1.0");
  ASSERT_TRUE(check());
  ASSERT_TRUE(pending_);
  // The same version as the installed one is no update, so the check succeeds with null and
  // empties the slot.
  publish("1.0.0", make_package("program 1.0.0"), "1.0.0");
  auto info = check();
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_TRUE(info->is_null());
  EXPECT_FALSE(pending_);
}

// A check that fails says nothing about whether an update exists, so it must not discard an offer
// found earlier. Compare the test above, where a successful check without an update does.
TEST_F(AppUpdateTest, FailedChecksKeepTheRememberedOffer) {
  publish("1.1.0", make_package("program 1.1.0"), "1.1.0");
  ASSERT_TRUE(check());
  // A copy of the shared pointer, so the comparisons below ask for the very same offer object, not
  // an equal one.
  auto remembered = pending_;

  // Breaks the manifest itself. The user reads a general message that invites a retry, and the
  // parse error goes into the detail.
  server().put_manifest("{ not json");
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ErrorCode::Update);
  EXPECT_EQ(failed.error().message, "Could not check for updates. Check your connection and try again.");
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_NE(failed.error().detail.value_or("").find("not valid JSON"), std::string::npos);
  EXPECT_EQ(pending_, remembered);

  // A configuration that could not be built arrives as an error in place of the config. Trying
  // again would not help, so this one is not retryable.
  auto unconfigured = check_for_update(slot(), std::unexpected(std::string("no update endpoint is configured")));
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().code, ErrorCode::Update);
  EXPECT_EQ(unconfigured.error().message, "The updater is not configured.");
  EXPECT_EQ(unconfigured.error().detail, "no update endpoint is configured");
  EXPECT_FALSE(unconfigured.error().retryable);
  EXPECT_EQ(pending_, remembered);
}

TEST_F(AppUpdateTest, ActiveTransfersBlockTheInstallUnlessCancelled) {
  struct Case {
    std::uint64_t active;
    const char* message;
  };
  // One and three, because the sentence changes between singular and plural.
  const Case kCases[] = {
      {1, "1 transfer is still running. Wait for them to finish or cancel them before updating."},
      {3, "3 transfers are still running. Wait for them to finish or cancel them before updating."},
  };
  publish("1.1.0", make_package("program 1.1.0"), "1.1.0");
  ASSERT_TRUE(check());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.active);
    queue_.active = c.active;
    // The refusal must have no side effects: nothing is cancelled, the offer stays for a later
    // attempt and the installing flag is free again.
    auto result = install(/*cancel=*/false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::Conflict);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().retryable);
    EXPECT_EQ(queue_.cancel_calls, 0);
    EXPECT_TRUE(pending_);
    EXPECT_FALSE(installing_);
  }
}

TEST_F(AppUpdateTest, OnlyOneInstallationAtATime) {
  publish("1.1.0", make_package("program 1.1.0"), "1.1.0");
  ASSERT_TRUE(check());
  // Pretends that another installation is under way.
  installing_ = true;
  auto result = install(/*cancel=*/false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::Conflict);
  EXPECT_EQ(result.error().message, "An update is already being installed.");
  // The flag belongs to the other installation, so the refused call must not reset it on its way
  // out.
  EXPECT_TRUE(installing_);
  EXPECT_TRUE(pending_);
}

// The offer is looked for before transfers are touched. Otherwise a pointless install would cancel
// the user's two running transfers.
TEST_F(AppUpdateTest, InstallWithoutOfferAsksForACheckAndCancelsNothing) {
  queue_.active = 2;
  auto result = install(/*cancel=*/true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(result.error().message, "Check for updates first.");
  EXPECT_EQ(queue_.cancel_calls, 0);
  EXPECT_TRUE(queue_.waits.empty());
  EXPECT_FALSE(installing_);
}

TEST_F(AppUpdateTest, InstallReportsProgressInOrder) {
  std::string package = make_package("program 1.1.0");
  publish("1.1.0", package, "1.1.0");
  ASSERT_TRUE(check());
  auto result = install(/*cancel=*/true);
  ASSERT_TRUE(result) << result.error().message << " " << result.error().detail.value_or("");
  auto messages = channel_->messages();
  // At least one message of each kind: started, progress and installing. The indexing below
  // depends on it.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), R"({"event":"started","contentLength":)" + std::to_string(package.size()) + "}");
  EXPECT_EQ(messages.back(), R"({"event":"installing"})");
  // The last progress message reports the full package size, so the page can show a finished
  // download before the installation starts.
  EXPECT_EQ(messages[messages.size() - 2], R"({"event":"progress","downloaded":)" + std::to_string(package.size()) + "}");
  std::uint64_t last = 0;
  // Skips the first and the last message. Writing the bound as i + 1 avoids subtracting from an
  // unsigned size.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    auto m = nlohmann::json::parse(messages[i]);
    ASSERT_EQ(m["event"], "progress") << messages[i];
    // Strictly increasing from 0, so neither a repeated amount nor a first report of zero bytes is
    // accepted.
    EXPECT_GT(m["downloaded"].get<std::uint64_t>(), last);
    last = m["downloaded"].get<std::uint64_t>();
  }
  // Nothing was active, so nothing was cancelled or awaited.
  EXPECT_EQ(queue_.cancel_calls, 0);
  EXPECT_TRUE(queue_.waits.empty());
  // A finished installation uses up the offer and frees the flag.
  EXPECT_FALSE(pending_);
  EXPECT_FALSE(installing_);
  EXPECT_EQ(snapshot(app())["orvane"], "program 1.1.0");
}

TEST_F(AppUpdateTest, ChunkedDownloadAnnouncesNoLength) {
  // The server sends this package in chunks, without saying its length beforehand.
  publish("1.1.0", make_package("program 1.1.0"), "1.1.0", "chunked");
  ASSERT_TRUE(check());
  channel_->close();  // undeliverable messages do not disturb the installation
  auto result = install(/*cancel=*/false);
  ASSERT_TRUE(result) << result.error().message;
  auto messages = channel_->messages();
  ASSERT_GE(messages.size(), 3u);
  // The length is an explicit null, not 0 or a missing key, so the page can tell an unknown size
  // from an empty one.
  EXPECT_EQ(messages[0], R"({"event":"started","contentLength":null})");
  EXPECT_TRUE(messages[1].starts_with(R"({"event":"progress","downloaded":)"));
}

TEST_F(AppUpdateTest, CancelsActiveTransfersAndInstallsEvenIfTheyLinger) {
  publish("1.1.0", make_package("program 1.1.0"), "1.1.0");
  ASSERT_TRUE(check());
  queue_.active = 2;
  // The wait ends without the transfers having stopped. The installation goes ahead all the same.
  queue_.stops = false;
  auto result = install(/*cancel=*/true);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(queue_.cancel_calls, 1);
  // Exactly one wait, checked with ASSERT because the next line reads its entry.
  ASSERT_EQ(queue_.waits.size(), 1u);
  EXPECT_EQ(queue_.waits[0], std::chrono::seconds(20));
  EXPECT_EQ(snapshot(app())["orvane"], "program 1.1.0");
}

TEST_F(AppUpdateTest, RefusedSignatureLeavesTheVersionAndNeedsANewCheck) {
  struct Case {
    const char* name;
    std::string served;
    std::string signed_version;
  };
  // The first case serves other bytes than the ones signed. In the second the bytes are genuine,
  // but the signature was made for 1.0.9 and the manifest offers 1.1.0.
  const Case kCases[] = {
      {"tampered package", make_package("program 1.1.0 tampered"), "1.1.0"},
      {"signature for another version", make_package("program 1.1.0"), "1.0.9"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    publish("1.1.0", c.served, c.signed_version);
    // The check still succeeds, because the signature is not judged until the package has been
    // downloaded. It is repeated for each case, since a refused install uses up the offer.
    ASSERT_TRUE(check());
    auto result = install(/*cancel=*/false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::Update);
    EXPECT_EQ(result.error().message,
              "The update was rejected because its signature could not be verified. It was not installed.");
    EXPECT_NE(result.error().detail.value_or("").find("signature"), std::string::npos);
    EXPECT_FALSE(result.error().retryable);
    // The installing message was sent before the signature was checked.
    EXPECT_EQ(channel_->messages().back(), R"({"event":"installing"})");
    EXPECT_FALSE(installing_);
    // Compares the whole folder, so a partly replaced installation or a leftover file would show
    // too.
    EXPECT_EQ(snapshot(app()), before_);

    // A second attempt does not download the refused package again. It first needs a new check.
    auto again = install(/*cancel=*/false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Check for updates first.");
  }
}

TEST_F(AppUpdateTest, OtherInstallFailuresGiveTheGenericMessage) {
  publish("1.1.0", make_package("program 1.1.0"), "1.1.0");
  // Without this file the program does not regard its folder as one it may update.
  fs::remove(app() / ".orvane-install");
  // Taken again, because removing the file has just changed the folder that is compared at the
  // end.
  before_ = snapshot(app());
  ASSERT_TRUE(check());
  auto result = install(/*cancel=*/false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::Update);
  EXPECT_EQ(result.error().message,
            "The update could not be downloaded or installed. Your current version is unchanged.");
  // The user gets the general message, while the actual reason is kept in the detail.
  EXPECT_NE(result.error().detail.value_or("").find("cannot update itself"), std::string::npos);
  EXPECT_FALSE(installing_);
  // This failure, too, uses up the offer, although the signature was not the cause.
  EXPECT_FALSE(pending_);
  EXPECT_EQ(snapshot(app()), before_);
}

// The real queue: a folder planning in progress counts as an active
// transfer, is left alone until the install may go ahead, and is cancelled
// and awaited then.
TEST_F(AppUpdateTest, WorksWithTheTransferQueue) {
  TransferManagerOptions options;
  options.start_ticker = false;
  auto manager = TransferManager::create(nullptr, TransferSettings{}, [](TransferDelta) {}, rt::task_pool(), options);
  Uuid batch = Uuid::new_v4();
  rt::CancellationToken planning = manager->begin_planning(batch);
  // The planner ends its planning once it notices the cancellation.
  std::thread planner([&] {
    // Bounded, so the thread ends even if no cancellation arrives.
    planning.wait_for(std::chrono::seconds(30));
    manager->end_planning(batch);
  });
  ActiveTransfers queue = active_transfers_of(manager);
  EXPECT_EQ(queue.count(), 1u);

  // First attempt: cancelling is not allowed, so the planning alone blocks the install.
  auto blocked = install_update(slot(), queue, /*cancel=*/false, channel_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message,
            "1 transfer is still running. Wait for them to finish or cancel them before updating.");
  // Second attempt: cancelling is allowed, but no check has been made. The planning must still be
  // running afterwards.
  auto unchecked = install_update(slot(), queue, /*cancel=*/true, channel_);
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().message, "Check for updates first.");
  EXPECT_FALSE(planning.is_cancelled());

  publish("1.1.0", make_package("program 1.1.0"), "1.1.0");
  ASSERT_TRUE(check());
  // Third attempt: with an offer in the slot the planning is cancelled, which lets the planner
  // thread end it, and the package is installed.
  auto result = install_update(slot(), queue, /*cancel=*/true, channel_);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(planning.is_cancelled());
  // After the join the planning has surely been ended, so the count below does not depend on
  // timing.
  planner.join();
  EXPECT_EQ(queue.count(), 0u);
  EXPECT_EQ(snapshot(app())["orvane"], "program 1.1.0");
  manager->shutdown();
}

// The build's own updater section (server and key settings) must make a
// usable updater; a key in another form would only show at the first check.
TEST(UpdaterConfigTest, TheBuiltInConfigurationBuildsAnUpdater) {
  PageAssets assets;
  BuiltinConfiguration builtin = build_configuration(assets);
  auto config = updater_config_from(&builtin);
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->endpoint.starts_with("https://"));
  EXPECT_TRUE(config->endpoint.ends_with("/releases/update.json"));
  EXPECT_EQ(config->current_version, builtin.package.version);
  // Building the updater from the settings is the real test here, as it shows that the key has a
  // usable form.
  auto updater = Updater::create(*config);
  EXPECT_TRUE(updater) << updater.error();

  // Without a configuration, or with an empty list of endpoints, an error comes back instead of a
  // config that could not work.
  EXPECT_FALSE(updater_config_from(nullptr));
  builtin.plugins.updater.endpoints.clear();
  EXPECT_FALSE(updater_config_from(&builtin));
}

TEST(UpdateFailureMessageTest, ChoosesBySignatureInAnyCase) {
  struct Case {
    const char* text;
    bool signature;
  };
  // The word "signature" decides, whatever its case. A text without it, even an empty one, gets
  // another message.
  const Case kCases[] = {
      {"the update signature does not match", true},
      {"Signature missing", true},
      {"bad SIGNATURE", true},
      {"could not download the update package: Timeout was reached", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Comparing the match with the expected flag covers both directions: the rejection text has to
    // appear for the first three and must not appear for the others.
    EXPECT_EQ(update_failure_message(c.text) ==
                  "The update was rejected because its signature could not be verified. It was not installed.",
              c.signature);
  }
}

// A count of two digits is written out in full and takes the plural form.
TEST(ActiveTransfersMessageTest, CountsInDecimal) {
  EXPECT_EQ(active_transfers_message(12),
            "12 transfers are still running. Wait for them to finish or cancel them before updating.");
}

}  // namespace
}  // namespace orvane

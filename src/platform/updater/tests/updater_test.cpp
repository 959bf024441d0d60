/*
 * Runs the updater end to end against a local HTTPS server: create from a configuration, check for
 * an offer, then download, verify and install it. The fixture gives each test its own installation
 * folder and signing keys, while one server, and with it the last published manifest, is shared by
 * all of them. A test therefore publishes or replaces the manifest before it checks. Failure tests
 * compare the folder with a snapshot taken earlier, so each change a test makes to the folder
 * beforehand calls for a new snapshot.
 */
#include "platform/updater/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/tests/unprivileged.hpp"
#include "platform/updater/tests/update_test_support.hpp"
#include "platform/updater/update_signature.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using updater::testing::HttpsServer;
using updater::testing::make_installation;
using updater::testing::make_package;
using updater::testing::snapshot;
using updater::testing::TempDir;

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_installation(app(), "program 1.0.0");
    // The baseline for expect_unchanged, to be taken again by a test that alters the folder on
    // purpose.
    before_ = snapshot(app());
  }

  // The installation is a subfolder, so that anything the updater leaves beside it shows up in
  // tmp_.
  fs::path app() const { return tmp_.path() / "app"; }

  // A configuration that works as it stands; tests change single fields to bring about one failure
  // at a time.
  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoint = server_.url("/releases/update.json");
    c.pubkey_base64 = keys_.public_key_text;
    c.current_version = "1.0.0";
    c.install_dir = app();
    c.executable_name = "orvane";
    // The server's certificate comes from its own test authority, so without this file the
    // connection is refused.
    c.ca_file = server_.ca_file();
    return c;
  }

  // Publishes `package` as files/<name> and a manifest offering `version`
  // from `path_kind` ("files", "chunked", ...) with `signature`.
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               const std::string& path_kind = "files") {
    // The same pattern as the default file name in sign(), and it has to stay so: the file name is
    // part of what is signed.
    std::string name = "orvane-" + version + ".tar.gz";
    server_.put_file(name, package);
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Release " + version},
        {"pub_date", "2025-03-01T09:05:03Z"},
        {"platforms",
         {{std::string(updater::current_platform_key()),
           {{"url", server_.url("/" + path_kind + "/" + name)}, {"signature", signature}}}}},
    };
    server_.put_manifest(manifest.dump());
  }

  // Returns null both when there is no newer version and when something failed, but a failure has
  // already been recorded by EXPECT_TRUE. ASSERT macros cannot be used here, as they need a
  // function that returns void.
  std::shared_ptr<UpdateOffer> check_offer(const UpdaterConfig& c) {
    auto updater = Updater::create(c);
    EXPECT_TRUE(updater) << updater.error();
    if (!updater) return nullptr;
    auto offer = updater->check();
    EXPECT_TRUE(offer) << offer.error();
    return offer ? *offer : nullptr;
  }

  struct Progress {
    std::vector<std::size_t> chunks;
    // One entry for each chunk, so a test can require that the total is the same in every call; it
    // is empty when the server announces no length.
    std::vector<std::optional<std::uint64_t>> totals;
    int downloaded_calls = 0;
  };

  // Takes only the offer, so timeouts and the test hook must be set in the configuration before
  // check_offer is called.
  std::expected<void, std::string> install(const UpdateOffer& offer, Progress& p) {
    return download_and_install(
        offer,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          // The end of the download may be announced only after the last chunk, so the count must
          // still be zero whenever a chunk arrives.
          EXPECT_EQ(p.downloaded_calls, 0) << "a chunk after the end of the download";
          p.chunks.push_back(n);
          p.totals.push_back(total);
        },
        [&] { ++p.downloaded_calls; });
  }

  void expect_unchanged() {
    // Names, contents and link targets are compared; file modes are not part of a snapshot.
    EXPECT_EQ(snapshot(app()), before_);
    // No staging folder is left beside the installation.
    for (const auto& entry : fs::directory_iterator(tmp_.path())) {
      EXPECT_EQ(entry.path().filename(), "app") << entry.path();
    }
  }

  static HttpsServer& server_static() {
    // Started on first use and never deleted, so the tests share one child process and its
    // certificates.
    static HttpsServer* server = new HttpsServer();  // ends with the test process (its stdin closes)
    return *server;
  }

  TempDir tmp_;
  HttpsServer& server_ = server_static();
  // A new pair for each test, so a signature left on the shared server by an earlier test cannot
  // verify here.
  updater::UpdateKeyPair keys_ = updater::generate_update_key_pair();
  std::map<std::string, std::string> before_;
};

TEST_F(UpdaterTest, OffersANewerVersion) {
  std::string package = make_package("program 1.1.0");
  publish("1.1.0", package, updater::testing::sign(keys_.secret_key_text, package, "1.1.0"));
  auto offer = check_offer(config());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.1.0");
  EXPECT_EQ(offer->current_version, "1.0.0");
  EXPECT_EQ(offer->notes, "Release 1.1.0");
  ASSERT_TRUE(offer->date);
  EXPECT_EQ(updater::format_update_date(*offer->date), "2025-03-01 9:05:03.0 +00:00:00");
}

TEST_F(UpdaterTest, OffersOnlyStrictlyNewerVersions) {
  struct Case {
    // The version in the manifest, while `current` is the one installed.
    const char* feed;
    const char* current;
    bool offered;
  };
  const Case kCases[] = {
      {"1.0.0", "1.0.0", false}, {"0.9.9", "1.0.0", false},    {"1.0.1", "1.0.0", true},
      {"1.0.0", "1.0.0-rc.1", true}, {"1.0.0-rc.2", "1.0.0", false}, {"2.0.0", "1.10.3", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.feed) + " over " + c.current);
    // Neither the package nor the signature is real: check() is expected to make the offer without
    // downloading or verifying, which is left to the install.
    publish(c.feed, "x", "sig");
    UpdaterConfig cfg = config();
    cfg.current_version = c.current;
    auto offer = check_offer(cfg);
    EXPECT_EQ(offer != nullptr, c.offered);
  }
}

TEST_F(UpdaterTest, NoPackageForThisPlatformIsNoOffer) {
  // The version is far newer, so only the missing platform entry can prevent an offer. That counts
  // as a successful check with nothing to offer, not as an error.
  server_.put_manifest(R"({"version": "9.0.0", "platforms": {"windows-x86_64": {"url": "https://x/y", "signature": "s"}}})");
  EXPECT_EQ(check_offer(config()), nullptr);
}

TEST_F(UpdaterTest, CheckFailuresAreReported) {
  struct Case {
    const char* name;
    std::string manifest;  // empty: no manifest file (404)
    bool trust_test_ca;
    const char* error_part;
    std::string endpoint = "";  // empty: the HTTPS server's manifest
  };
  // If this manifest were accepted, the check would succeed with a null offer, so a failure can
  // come only from the connection.
  const std::string no_offer = R"({"version": "2.0.0", "platforms": {}})";
  // The oversized body is 3 << 19 = 1572864 spaces, or 1.5 MiB, before "{}". Leading spaces are
  // legal JSON, so the size limit has to be what refuses it.
  const Case kCases[] = {
      {"missing manifest", "", true, "404"},
      {"broken manifest", "{", true, "not valid JSON"},
      {"plain-HTTP package", R"({"version": "2.0.0", "platforms": {")" + std::string(updater::current_platform_key()) +
                                 R"(": {"url": "http://127.0.0.1/p", "signature": "s"}}})",
       true, "not an HTTPS URL"},
      {"oversized manifest", std::string(3 << 19, ' ') + "{}", true, "larger than 1 MiB"},
      {"untrusted certificate", no_offer, false, "certificate"},
      // Both would answer the manifest if they were let through.
      {"redirect to plain HTTP", no_offer, true, "Protocol \"http\" not supported",
       server_.url("/to-http/releases/update.json")},
      {"certificate for another host", no_offer, true, "127.0.0.1",
       server_.wrong_name_url("/releases/update.json")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    if (c.manifest.empty()) {
      // The authority file lies in <root>/certs/, so two steps up from it is the server's root.
      // The manifest must be removed because an earlier test may have left one.
      fs::remove(fs::path(server_.ca_file()).parent_path().parent_path() / "releases" / "update.json");
    } else {
      server_.put_manifest(c.manifest);
    }
    UpdaterConfig cfg = config();
    if (!c.trust_test_ca) cfg.ca_file.clear();
    if (!c.endpoint.empty()) cfg.endpoint = c.endpoint;
    auto updater = Updater::create(cfg);
    // Creation has to succeed in every row; these faults appear only when check() fetches and
    // reads the manifest.
    ASSERT_TRUE(updater) << updater.error();
    auto offer = updater->check();
    ASSERT_FALSE(offer);
    EXPECT_NE(offer.error().find(c.error_part), std::string::npos) << offer.error();
  }
}

// The refusals above are about the scheme and the name, not redirects or
// the server: the same routes over HTTPS with the right name are followed.
TEST_F(UpdaterTest, RedirectsWithinHttpsAreFollowed) {
  publish("1.1.0", "x", "sig");
  UpdaterConfig cfg = config();
  // Only the endpoint goes through the redirect; the manifest it leads to is the ordinary one.
  cfg.endpoint = server_.url("/to-https/releases/update.json");
  auto offer = check_offer(cfg);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, "1.1.0");
}

TEST_F(UpdaterTest, CreationRefusesUnusableConfigurations) {
  struct Case {
    const char* name;
    // Applied to a configuration that works, so each row has a single fault and the error can be
    // tied to it.
    std::function<void(UpdaterConfig&)> edit;
    const char* error_part;
  };
  const Case kCases[] = {
      {"no endpoint", [](UpdaterConfig& c) { c.endpoint.clear(); }, "no update endpoint"},
      {"plain HTTP", [](UpdaterConfig& c) { c.endpoint = "http://127.0.0.1/releases/update.json"; }, "HTTPS"},
      {"not a URL", [](UpdaterConfig& c) { c.endpoint = "releases/update.json"; }, "HTTPS"},
      {"no key", [](UpdaterConfig& c) { c.pubkey_base64.clear(); }, "public key"},
      {"bad key", [](UpdaterConfig& c) { c.pubkey_base64 = "AAAA"; }, "public key"},
      {"bad version", [](UpdaterConfig& c) { c.current_version = "1.0"; }, "semantic version"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    UpdaterConfig cfg = config();
    c.edit(cfg);
    auto updater = Updater::create(cfg);
    // A bad configuration must already fail here, without a call to check().
    ASSERT_FALSE(updater);
    EXPECT_NE(updater.error().find(c.error_part), std::string::npos) << updater.error();
  }
}

TEST_F(UpdaterTest, InstallsASignedPackageWithAnnouncedLength) {
  std::string package = make_package("program 1.1.0");
  publish("1.1.0", package, updater::testing::sign(keys_.secret_key_text, package, "1.1.0"));
  // A staging folder left by an attempt that was cut short.
  updater::testing::write_file(tmp_.path() / ".app.update-Ab12Cd" / "package.tar.gz", "partial");
  auto offer = check_offer(config());
  ASSERT_TRUE(offer);
  Progress p;
  auto result = install(*offer, p);
  ASSERT_TRUE(result) << result.error();
  std::size_t sum = 0;
  for (auto n : p.chunks) sum += n;
  // Chunks report their own size and not a running total, so together they must make up the
  // package exactly.
  EXPECT_EQ(sum, package.size());
  ASSERT_FALSE(p.totals.empty());
  // The announced total is the full package size in every call, not what is left to download.
  for (const auto& t : p.totals) EXPECT_EQ(t, package.size());
  EXPECT_EQ(p.downloaded_calls, 1);
  auto after = snapshot(app());
  EXPECT_EQ(after["orvane"], "program 1.1.0");
  // The package lacks this file, so the new folder must take the place of the old one and not be
  // copied over it.
  EXPECT_FALSE(after.contains("old-only.txt"));
  // The expected path is made canonical because the temporary folder may itself be reached through
  // a link.
  EXPECT_EQ(installed_update_program(), fs::canonical(app()) / "orvane");
  EXPECT_EQ(restart_program_path(), fs::canonical(app()) / "orvane");
  for (const auto& entry : fs::directory_iterator(tmp_.path())) EXPECT_EQ(entry.path().filename(), "app");
}

// What restart_app executes after an install is the new program.
TEST_F(UpdaterTest, TheRestartTargetIsTheNewProgram) {
  std::string package = updater::testing::TarBuilder()
                            .file(".orvane-install", "")
                            .file("orvane", "#!/bin/sh\necho started 1.1.0\n", 0755)
                            .tar_gz();
  publish("1.1.0", package, updater::testing::sign(keys_.secret_key_text, package, "1.1.0"));
  auto offer = check_offer(config());
  ASSERT_TRUE(offer);
  Progress p;
  auto result = install(*offer, p);
  ASSERT_TRUE(result) << result.error();
  // popen hands the path to a shell, which runs the file now at that place. The old program text
  // is no script that prints this line, so the output proves the swap.
  FILE* child = ::popen(restart_program_path().c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
  ::pclose(child);
  EXPECT_STREQ(line, "started 1.1.0\n");
}

TEST_F(UpdaterTest, InstallsFromAChunkedResponseWithoutLength) {
  std::string package = make_package("program 1.1.0");
  // Only the route differs. The file name stays the same, so the signature is still valid for it.
  publish("1.1.0", package, updater::testing::sign(keys_.secret_key_text, package, "1.1.0"), "chunked");
  auto offer = check_offer(config());
  ASSERT_TRUE(offer);
  Progress p;
  auto result = install(*offer, p);
  ASSERT_TRUE(result) << result.error();
  ASSERT_FALSE(p.totals.empty());
  // Without an announced length, each call must pass an empty total and not zero or a guess.
  for (const auto& t : p.totals) EXPECT_EQ(t, std::nullopt);
  EXPECT_EQ(snapshot(app())["orvane"], "program 1.1.0");
}

TEST_F(UpdaterTest, RefusesBadSignaturesAndKeepsTheInstallation) {
  std::string package = make_package("program 1.1.0");
  std::string tampered = make_package("program 1.1.0 with a backdoor");
  // A valid key pair the configuration does not know, so its signature is well formed but made
  // with the wrong key.
  updater::UpdateKeyPair stranger = updater::generate_update_key_pair();
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
  };
  // Each row breaks one link between package and signature: the bytes, the version, the key, the
  // presence of a signature, or the file name.
  const Case kCases[] = {
      {"tampered package", tampered, updater::testing::sign(keys_.secret_key_text, package, "1.1.0")},
      {"signed for another version", package, updater::testing::sign(keys_.secret_key_text, package, "1.0.5")},
      {"signed by another key", package, updater::testing::sign(stranger.secret_key_text, package, "1.1.0")},
      {"no signature", package, ""},
      {"signed for another package file", package,
       updater::testing::sign(keys_.secret_key_text, package, "1.1.0", "orvane-1.1.0-debug.tar.gz")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    publish("1.1.0", c.served, c.signature);
    auto offer = check_offer(config());
    // The offer is still made, even with an empty signature; the refusal belongs to the install.
    ASSERT_TRUE(offer);
    Progress p;
    auto result = install(*offer, p);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("signature"), std::string::npos) << result.error();
    // Verification comes after the download has been announced as complete.
    EXPECT_EQ(p.downloaded_calls, 1);
    expect_unchanged();
  }
}

TEST_F(UpdaterTest, DownloadFailuresKeepTheInstallation) {
  std::string package = make_package("program 1.1.0");
  publish("1.1.0", package, updater::testing::sign(keys_.secret_key_text, package, "1.1.0"));
  auto offer = check_offer(config());
  ASSERT_TRUE(offer);
  struct Case {
    const char* name;
    std::string url;
    const char* error_part;
  };
  const Case kCases[] = {
      {"missing package", server_.url("/status/404"), "404"},
      {"redirect to plain HTTP", server_.url("/to-http/files/orvane-1.1.0.tar.gz"), "Protocol \"http\" not supported"},
      {"certificate for another host", server_.wrong_name_url("/files/orvane-1.1.0.tar.gz"), "127.0.0.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy with only the URL changed. Version and signature stay correct, so nothing but the
    // transfer can fail.
    UpdateOffer failing = *offer;
    failing.package_url = c.url;
    Progress p;
    auto result = install(failing, p);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    // A failed transfer must not be reported as a bad signature, so this word has to be absent.
    EXPECT_EQ(result.error().find("signature"), std::string::npos);
    // The body of an error answer such as the 404 must not be counted as download progress.
    EXPECT_TRUE(p.chunks.empty());
    expect_unchanged();
  }
}

// The time limit covers connecting and stalls, not the whole download: a
// download that keeps moving for longer than the limit still installs.
TEST_F(UpdaterTest, SlowDownloadsFinishAndStalledOnesFail) {
  std::string package = make_package("program 1.1.0");
  publish("1.1.0", package, updater::testing::sign(keys_.secret_key_text, package, "1.1.0"), "slow");
  UpdaterConfig cfg = config();
  // Set before the check, as the offer carries the limits on to the install. One second keeps the
  // stalled case short.
  cfg.timeouts.connect = std::chrono::seconds(1);
  cfg.timeouts.stall = std::chrono::seconds(1);
  auto offer = check_offer(cfg);
  ASSERT_TRUE(offer);
  auto begin = std::chrono::steady_clock::now();
  Progress slow;
  auto result = install(*offer, slow);
  ASSERT_TRUE(result) << result.error();
  // Guards the test itself: unless the download takes clearly longer than the one-second limits,
  // its success would say nothing about them.
  EXPECT_GT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  // More than four chunks show that data kept arriving in pieces, not in one burst after a pause.
  EXPECT_GT(slow.chunks.size(), 4u);

  UpdateOffer stalled = *offer;
  stalled.package_url = server_.url("/stall/orvane-1.1.0.tar.gz");
  // The slow download has just installed 1.1.0, so the baseline must be taken again before the
  // stalled attempt.
  before_ = snapshot(app());
  Progress p;
  result = install(stalled, p);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("Timeout"), std::string::npos) << result.error();
  expect_unchanged();
}

TEST_F(UpdaterTest, AnInstallationThatCannotUpdateItselfIsRefusedBeforeDownloading) {
  std::string package = make_package("program 1.1.0");
  publish("1.1.0", package, updater::testing::sign(keys_.secret_key_text, package, "1.1.0"));
  // Without this marker the folder does not count as one the updater may replace. The snapshot
  // after it records the folder as the failed install must leave it.
  fs::remove(app() / ".orvane-install");
  before_ = snapshot(app());
  auto offer = check_offer(config());
  // The check does not look at the marker, so a user still learns of the new version.
  ASSERT_TRUE(offer);
  Progress p;
  auto result = install(*offer, p);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("This installation cannot update itself"), std::string::npos) << result.error();
  // No chunk may arrive: the refusal comes before any data is fetched.
  EXPECT_TRUE(p.chunks.empty());
  expect_unchanged();
}

TEST_F(UpdaterTest, AFailureDuringTheInstallKeepsTheInstallation) {
  std::string package = make_package("program 1.1.0");
  publish("1.1.0", package, updater::testing::sign(keys_.secret_key_text, package, "1.1.0"));
  // The two points lie after unpacking and just before the folders are exchanged, when a staging
  // folder exists that has to be cleaned up.
  for (const char* step : {"unpacked", "before-swap"}) {
    SCOPED_TRACE(step);
    UpdaterConfig cfg = config();
    // Returning false makes the install fail at the named step; every other step returns true and
    // goes on. The pointer is captured by value, so the hook does not depend on the loop variable.
    cfg.fault_for_testing = [step](std::string_view s) { return s != step; };
    auto offer = check_offer(cfg);
    ASSERT_TRUE(offer);
    Progress p;
    auto result = install(*offer, p);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("could not be installed"), std::string::npos) << result.error();
    // Also proves that the first round left nothing behind for the second one, which reuses the
    // same folder and package.
    expect_unchanged();
  }
}

TEST_F(UpdaterTest, AReadOnlyInstallationIsRefused) {
  std::string package = make_package("program 1.1.0");
  publish("1.1.0", package, updater::testing::sign(keys_.secret_key_text, package, "1.1.0"));
  // Mode 0555 takes away write access but leaves the folder readable, so the refusal is about
  // writing and not about finding the program.
  fs::permissions(app(), static_cast<fs::perms>(0555));
  orvane::testing::let_others_pass(tmp_.path());
  auto offer = check_offer(config());
  ASSERT_TRUE(offer);
  Progress p;
  // Starts out as success, so if the call below never assigned it, the check for a failure would
  // catch that.
  std::expected<void, std::string> result;
  // Permission bits do not hold back root, so under a root test run the install would succeed
  // without this wrapper. An empty string means the wrapper itself had no error.
  ASSERT_EQ(orvane::testing::run_unprivileged([&] { result = install(*offer, p); }), "");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("not writable"), std::string::npos) << result.error();
  // Write access is given back so that the temporary folder can be emptied and removed at the end.
  fs::permissions(app(), static_cast<fs::perms>(0755));
  expect_unchanged();
}

}  // namespace
}  // namespace orvane

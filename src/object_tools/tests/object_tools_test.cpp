// Key search, prefix summaries, opening objects, presigned URLs and the
// metadata rewrite against moto (the presigned URLs against the server with
// its signature checks on, fetched with curl), a fault proxy that cuts a
// body short, and a stand-in service whose listing repeats its token.
#include "object_tools/object_tools.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "aws/client_cache.hpp"
#include "aws/tests/aws_test_support.hpp"
#include "lib/app_handle.hpp"
#include "lib/tests/fake_app.hpp"
#include "s3_operations_peer.hpp"
#include "s3_test_support.hpp"
#include "storage/transfer_settings.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using sdk::s3test::MotoServer;

// Collects batches; can hold the sender inside its first send until released.
class RecordingChannel : public Channel {
 public:
  // Records the message and wakes waiters before it blocks, so a test can see the first batch
  // while its sender is still held. Waiting gives up the mutex, which lets messages(), wait_for()
  // and release() go on meanwhile.
  bool send(const ojson& message) override {
    std::unique_lock lock(mutex_);
    messages_.push_back(message);
    changed_.notify_all();
    // Only the send that makes the count 1 can block; later ones pass straight through.
    if (hold_first_ && messages_.size() == 1) changed_.wait(lock, [&] { return released_; });
    return true;
  }
  std::uint32_t id() const override { return 1; }
  // Returns a copy taken under the lock, because a sender on another thread may still be
  // appending.
  std::vector<ojson> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Takes no lock, so it has to be called before the sending thread starts.
  void hold_first() { hold_first_ = true; }
  // Has no timeout: a test that waits for more batches than are sent does not end.
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return messages_.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // The flag stays set, so a release that comes before the sender starts to wait is not lost.
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  // Serves two conditions, a new message and the release, which is why notify_all is used for
  // both.
  std::condition_variable changed_;
  std::vector<ojson> messages_;
  bool hold_first_ = false;
  bool released_ = false;
};

// Gives each test its own database, secret store, client cache, registries and local folder, while
// the servers come from shared helpers. Tests therefore separate their objects by bucket, not by
// server.
class ObjectToolsTest : public ::testing::Test {
 protected:
  ObjectToolsTest() {
    // The cache works on this test's database and store, so a profile inserted by profile_for is
    // found by the functions under test.
    clients_ = new_client_cache(db_.db(), store_);
    // Only the path is set; the folder is not made here, so open_object has to create it.
    local_data_dir_ = local_dir_.path() / "local";
  }

  // search_objects posting its batches to `channel` (none: dropped).
  Result<void> search(const Uuid& profile, const std::string& bucket, const std::string& prefix,
                      const std::string& query, const std::string& search_id,
                      std::shared_ptr<RecordingChannel> channel) {
    // Calls the function under test on the calling thread: when it returns, the channel already
    // holds every batch.
    return search_objects(*clients_, searches_, profile, bucket, prefix, query, search_id,
                          [&](const ojson& batch) {
                            if (channel) (void)channel->send(batch);
                          });
  }

  // A profile for `server` (or any endpoint) with the auth server's keys.
  Uuid profile_for(const std::string& endpoint, AuthConfig auth = auth::Static{}) {
    const MotoServer& keys = sdk::s3test::moto();
    Profile p = awstest::make_profile(std::move(auth), endpoint);
    p.region = "us-east-1";
    // One attempt only, so that a failure staged by a test is reported instead of being hidden by
    // a retry.
    p.options.max_attempts = 1;
    db_.insert(p);
    (void)store_->save_profile_secret(p.id, awstest::bound(p, awstest::keys(keys.access_key, keys.secret_key)));
    return p.id;
  }
  // A client that goes around the profile and the cache, for preparing and checking objects
  // independently of the code under test.
  static sdk::S3Client client_of(const MotoServer& server) {
    return sdk::s3test::make_client(server.endpoint, sdk::s3test::moto_config());
  }
  static std::string bucket_on(const MotoServer& server, const std::string& stem) {
    // A new name each time, so tests that share a server do not see each other's keys.
    std::string bucket = sdk::s3test::unique_bucket(stem);
    auto made = client_of(server).create_bucket({bucket, std::nullopt}, rt::CancellationToken());
    // Throws because gtest's ASSERT macros cannot be used in a function that returns a value.
    if (!made) throw std::runtime_error(made.error().describe());
    return bucket;
  }
  static void put(const MotoServer& server, const std::string& bucket, const std::string& key,
                  const std::string& body = "x", sdk::ObjectHeaders headers = {}) {
    aws::testing::put_text(client_of(server), bucket, key, body, headers);
  }
  // `count` keys "name-NNNNN" under `prefix`, put from four threads.
  static void put_many(const MotoServer& server, const std::string& bucket, const std::string& prefix, int count) {
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      // `w` is captured by value because the loop changes it while the threads run; the rest can
      // be shared by reference since all threads are joined before the return.
      workers.emplace_back([&, w] {
        // Each worker takes every fourth number from its own start: worker 1 puts 1, 5, 9 and so
        // on, so no key is put twice. Padding to five digits makes the listing's text order the
        // same as the numeric order.
        for (int i = w; i < count; i += 4) put(server, bucket, fmt::format("{}name-{:05}", prefix, i));
      });
    }
    for (auto& t : workers) t.join();
  }

  awstest::TestDatabase db_;
  std::shared_ptr<awstest::MemoryStore> store_ = std::make_shared<awstest::MemoryStore>();
  testing::TempDir local_dir_;
  std::shared_ptr<ClientCache> clients_;
  // Two registries, as the functions expect: a search cancels everything in its own registry and
  // so must not share it with the scans. Tests also check that they are empty afterwards.
  rt::TokenRegistry searches_;
  rt::TokenRegistry scans_;
  fs::path local_data_dir_;
};

// Keeps the order of the batch, so comparing with a list checks the order as well.
std::vector<std::string> keys_of(const ojson& batch) {
  std::vector<std::string> out;
  for (const auto& m : batch["matches"]) out.push_back(m["key"]);
  return out;
}

// --- Search ---------------------------------------------------------------------

TEST_F(ObjectToolsTest, SearchMatchesBelowThePrefixIgnoringCase) {
  const MotoServer& server = sdk::s3test::moto_open();
  std::string bucket = bucket_on(server, "search");
  // The escapes spell an accented capital and small letter in UTF-8, which plain ASCII lowering
  // would not match. "logs/" equals the prefix and has nothing left to match, and "other/logs.txt"
  // lies outside it.
  for (const char* key : {"logs/app.txt", "logs/old-logs/a.txt", "logs/Reports/\xC3\x89t\xC3\xA9.csv", "logs/",
                          "other/logs.txt"}) {
    put(server, bucket, key);
  }
  Uuid profile = profile_for(server.endpoint);
  struct Case {
    std::string query;
    std::vector<std::string> keys;
  };
  // The first query occurs in every key's prefix but only once below it; the second needs trimming
  // and lowering; the third needs the lowering of a non-ASCII letter.
  for (const auto& c : std::vector<Case>{
           {"logs", {"logs/old-logs/a.txt"}},
           {"  REPORTS ", {"logs/Reports/\xC3\x89t\xC3\xA9.csv"}},
           {"\xC3\xA9t\xC3\xA9", {"logs/Reports/\xC3\x89t\xC3\xA9.csv"}},
       }) {
    auto channel = std::make_shared<RecordingChannel>();
    ASSERT_TRUE(search(profile, bucket, "logs/", c.query, "s1", channel)) << c.query;
    auto batches = channel->messages();
    // One batch for the only page and one final batch.
    ASSERT_EQ(batches.size(), 2u) << c.query;
    EXPECT_EQ(keys_of(batches[0]), c.keys) << c.query;
    // Four keys start with "logs/", the folder key included: it is scanned although it can never
    // match.
    EXPECT_EQ(batches[0]["scanned"], 4) << c.query;
    // Comparing the text also fixes the order of the fields and the null error.
    EXPECT_EQ(batches[1].dump(),
              R"({"searchId":"s1","matches":[],"scanned":4,"done":true,"limitReached":false,"error":null})");
  }
  // Each finished search has removed its own entry.
  EXPECT_TRUE(searches_.empty());

  // A blank query is refused before anything runs.
  auto blank = search(profile, bucket, "", " \t", "s2", nullptr);
  // A space and a tab trim to nothing. The null channel shows that no batch is needed to learn of
  // the refusal.
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "Enter something to search for.");
}

TEST_F(ObjectToolsTest, SearchPostsABatchPerPageAndANewSearchCancelsTheOld) {
  const MotoServer& server = sdk::s3test::moto_open();
  std::string bucket = bucket_on(server, "pages");
  // Enough for three pages, two full ones of 1000 and one of 500.
  put_many(server, bucket, "", 2500);
  Uuid profile = profile_for(server.endpoint);

  auto all = std::make_shared<RecordingChannel>();
  // Nothing matches, so the batches show that pages are reported for their progress alone.
  ASSERT_TRUE(search(profile, bucket, "", "no-such-text", "all", all));
  std::vector<std::uint64_t> scanned;
  for (const auto& b : all->messages()) scanned.push_back(b["scanned"]);
  // A running total per page, and the final batch repeats the last one because it scans nothing
  // itself.
  EXPECT_EQ(scanned, (std::vector<std::uint64_t>{1000, 2000, 2500, 2500}));
  EXPECT_TRUE(all->messages().back()["done"]);

  // The first search is held inside its first batch while a second starts.
  auto first = std::make_shared<RecordingChannel>();
  first->hold_first();
  // Needs its own thread, because the search posts on the thread that called it and will be held
  // there.
  auto running = std::async(std::launch::async, [&] {
    return search(profile, bucket, "", "name", "first", first);
  });
  // From here on the first search is certain to be registered and blocked inside its post, so the
  // second one meets it halfway.
  first->wait_for(1);
  auto second = std::make_shared<RecordingChannel>();
  // Runs to its end while the first is held, and cancels the first one's token when it registers.
  ASSERT_TRUE(search(profile, bucket, "", "name-0000", "second", second));
  // Only now can the first search go on. It finds its token cancelled before it asks for its
  // second page.
  first->release();
  ASSERT_TRUE(running.get());
  auto batches = first->messages();
  // The one page it had before the cancel, and the final batch.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]["matches"].size(), 1000u);
  EXPECT_EQ(batches[1]["searchId"], "first");
  EXPECT_TRUE(batches[1]["done"]);
  // A cancelled search ends like a finished one, with `done` set and no error.
  EXPECT_TRUE(batches[1]["error"].is_null());
  // Only the first page was counted, which shows that no further page was read after the cancel.
  EXPECT_EQ(batches[1]["scanned"], 1000);
  EXPECT_EQ(second->messages().front()["matches"].size(), 10u);  // name-00000 .. name-00009
}

TEST_F(ObjectToolsTest, SearchReportsAFailedPageInItsFinalBatchOnly) {
  const MotoServer& server = sdk::s3test::moto_open();
  Uuid profile = profile_for(server.endpoint);
  auto channel = std::make_shared<RecordingChannel>();
  // The call itself succeeds although the bucket does not exist: the profile is found, and the
  // listing error belongs in the batch.
  ASSERT_TRUE(search(profile, "no-such-bucket-here", "", "a", "gone", channel));
  auto batches = channel->messages();
  // The failure came before the first page, so no progress batch was posted.
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0]["done"]);
  EXPECT_EQ(batches[0]["scanned"], 0);
  EXPECT_EQ(batches[0]["error"]["code"], "no_such_bucket");
}

// A stand-in whose listing hands back the same token forever.
struct TokenLoop {
  TokenLoop() {
    process = sdk::s3test::ChildProcess::start(
        {"python3", std::string(ORVANE_OBJECT_TOOLS_TEST_PEERS) + "/token_loop.py"});
    // The script prints its port as its first line, so no fixed port has to be free.
    std::string port = process->read_line();
    endpoint = "http://127.0.0.1:" + port;
    // A printed port need not accept connections yet, so wait until it does before a test uses it.
    if (!sdk::s3test::wait_for_port(std::stoi(port), 10000)) throw std::runtime_error("token loop did not start");
  }
  std::unique_ptr<sdk::s3test::ChildProcess> process;
  std::string endpoint;
};

TEST_F(ObjectToolsTest, ListingsStopWhenTheServiceRepeatsItsToken) {
  TokenLoop loop;
  Uuid profile = profile_for(loop.endpoint);
  auto channel = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(search(profile, "loop", "", "loop", "l", channel));
  auto batches = channel->messages();
  ASSERT_EQ(batches.size(), 2u);  // the first page; the page that repeated ends the search
  // The first page is delivered, because its token is new at that point; it is the second page
  // that gets dropped.
  EXPECT_EQ(keys_of(batches[0]), std::vector<std::string>{"photos/loop.jpg"});
  EXPECT_EQ(batches[1]["error"]["code"], "service");
  EXPECT_TRUE(batches[1]["done"]);

  // The same listing through the other caller: here the repeated token makes the whole call fail,
  // without the count of the first page.
  auto summary = summarize_prefixes(*clients_, scans_, profile, "loop", {"photos"}, "scan");
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().code, ErrorCode::Service);
  // The entry is removed on the error path too.
  EXPECT_TRUE(scans_.empty());
}

// --- Summaries ---------------------------------------------------------------------

TEST_F(ObjectToolsTest, SummariesCountEveryObjectBelowEachPrefix) {
  const MotoServer& server = sdk::s3test::moto_open();
  std::string bucket = bucket_on(server, "sum");
  // The bodies have 5, 10, 3 and 2 bytes, so each sum tells which objects were counted.
  put(server, bucket, "photos/a.jpg", "12345");
  put(server, bucket, "photos/2024/b.jpg", "1234567890");
  put(server, bucket, "photos-old/c.jpg", "123");
  put(server, bucket, "top.txt", "12");
  Uuid profile = profile_for(server.endpoint);
  // Covers a prefix with and without its slash, the whole bucket, and a prefix that matches
  // nothing.
  auto summary = summarize_prefixes(*clients_, scans_, profile, bucket, {"photos", "photos/", "", "empty"}, "s");
  ASSERT_TRUE(summary) << summary.error().message;
  // "photos" is answered as "photos/" with 5 + 10 = 15 bytes, so "photos-old" is not in it. The
  // empty prefix counts all four objects, 20 bytes. A prefix given twice in effect is answered
  // twice, and an empty one gives zeros instead of an error.
  EXPECT_EQ(summary->dump(),
            R"([{"prefix":"photos/","objects":2,"bytes":15,"truncated":false},)"
            R"({"prefix":"photos/","objects":2,"bytes":15,"truncated":false},)"
            R"({"prefix":"","objects":4,"bytes":20,"truncated":false},)"
            R"({"prefix":"empty/","objects":0,"bytes":0,"truncated":false}])");
  // No prefixes is a valid request with an empty answer.
  auto none = summarize_prefixes(*clients_, scans_, profile, bucket, {}, "s");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
}

TEST_F(ObjectToolsTest, CancelScanRejectsThatScanOnlyWithNoPartialResult) {
  // Every listing through the proxy waits two seconds, so the scan is still
  // running when it is cancelled; another scan with its own id is unaffected.
  aws::testing::FaultProxy slow("slow2,slow2,slow2,slow2,slow2");
  const MotoServer& server = sdk::s3test::moto_open();
  std::string bucket = bucket_on(server, "cancel");
  put(server, bucket, "a/1");
  // Two profiles for the same bucket, one through the slow proxy and one directly, so only the
  // first scan is delayed.
  Uuid slow_profile = profile_for(slow.endpoint);
  Uuid profile = profile_for(server.endpoint);

  auto scan = std::async(std::launch::async, [&] {
    return summarize_prefixes(*clients_, scans_, slow_profile, bucket, {"a", "b", "c", "d", "e"}, "slow");
  });
  // A cancel sent before the scan is registered would find nothing to cancel, so wait for the
  // entry.
  while (true) {
    if (scans_.contains("slow")) break;
    std::this_thread::yield();
  }
  // Completes while the slow scan is still registered, which shows that scans do not cancel each
  // other.
  auto other = summarize_prefixes(*clients_, scans_, profile, bucket, {"a"}, "other");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ((*other)[0]["objects"], 1);
  scans_.cancel("slow");
  // Cancelling an unknown id must do nothing.
  scans_.cancel("never-registered");
  auto cancelled = scan.get();
  // The whole call fails, so prefixes counted before the cancel are not returned.
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(cancelled.error().message, "The operation was cancelled.");
  // Both the finished and the cancelled scan have removed their entries.
  EXPECT_TRUE(scans_.empty());
}

// --- Opening objects ------------------------------------------------------------------

TEST(OpenNameTest, RefusesNamesWithoutExtensionOrWithARunnableOne) {
  // "docs/.bashrc" passes because its leading dot makes "bashrc" the extension, and
  // "archive.tar.gz" because only "gz" is looked at.
  for (std::string_view key : {"Report.PDF", "docs/.bashrc", "archive.tar.gz", "photo.jpeg", "a/b/notes.txt"}) {
    EXPECT_TRUE(open_name_allowed(key)) << key;
  }
  // "README" and "Makefile" have no extension at all, "setup.EXE", "run.Sh" and "x.Desktop" need
  // the lowering, and "backup.tar.sh" is caught by its last extension. "deploy.bash",
  // "app.flatpakref" and "tool.x86_64" come from the second table.
  for (std::string_view key : {"setup.EXE", "run.Sh", "README", "Makefile", "docs/", "backup.tar.sh",
                               "dir/tool.exe/", "", "deploy.bash", "app.flatpakref", "tool.x86_64", "x.Desktop"}) {
    EXPECT_FALSE(open_name_allowed(key)) << key;
  }
}

TEST(OpenContentTypeTest, RefusesContentThatTheDesktopWouldRun) {
  // Without a known extension the opener goes by the bytes.
  EXPECT_TRUE(content_type_can_run_code(guess_content_type("notes.zzq", "#!/bin/sh\nrm -rf ~\n")));
  // The guesses here come from the MIME database installed on the machine, so these expectations
  // depend on it as well as on the code.
  EXPECT_TRUE(content_type_can_run_code(guess_content_type("launch.jnlp", "<jnlp/>")));
  EXPECT_TRUE(content_type_can_run_code(guess_content_type("app.flatpakref", "[Flatpak Ref]\n")));
  // Given directly, without a guess, to test the table by itself.
  EXPECT_TRUE(content_type_can_run_code("application/x-desktop"));
  EXPECT_TRUE(content_type_can_run_code("application/x-sharedlib"));
  // Ordinary documents must still pass; a check that refused everything would satisfy the lines
  // above.
  EXPECT_FALSE(content_type_can_run_code(guess_content_type("notes.txt", "plain words\n")));
  EXPECT_FALSE(content_type_can_run_code(guess_content_type("table.csv", "a,b\n1,2\n")));
  EXPECT_FALSE(content_type_can_run_code(guess_content_type("Report.pdf", "%PDF-1.4\n")));
}

TEST_F(ObjectToolsTest, OpenWritesAPrivateCopyAndHandsItToTheOpener) {
  const MotoServer& server = sdk::s3test::moto();
  std::string bucket = bucket_on(server, "open");
  put(server, bucket, "docs/Report.PDF", "%PDF-1.4 report");
  // An extension that is in neither table, so the name check lets it through and only the content
  // can give it away.
  put(server, bucket, "docs/notes.zzq", "#!/bin/sh\necho hi\n");
  Uuid profile = profile_for(server.endpoint);
  testing::FakeOpener opener;

  ASSERT_TRUE(open_object(*clients_, local_data_dir_, opener, profile, bucket, "docs/Report.PDF"));
  // The same object again, to show that each call gets its own folder.
  ASSERT_TRUE(open_object(*clients_, local_data_dir_, opener, profile, bucket, "docs/Report.PDF"));
  auto opened = opener.opened();
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_NE(opened[0], opened[1]);
  // The fake opener records each call with a "path:" mark in front, which is cut off to get the
  // file's path.
  fs::path file = opened[0].substr(std::string("path:").size());
  // The name keeps its capitals; lowering is used only for the extension check.
  EXPECT_EQ(file.filename(), "Report.PDF");
  // The layout is local/opened/<id>/Report.PDF, so the parent's parent is the shared folder.
  EXPECT_EQ(file.parent_path().parent_path(), local_data_dir_ / "opened");
  // The id is written without hyphens, which leaves 32 hex digits.
  EXPECT_EQ(file.parent_path().filename().string().size(), 32u);
  EXPECT_EQ(sdk::s3test::read_file(file), "%PDF-1.4 report");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves just the permission bits: read and write for the owner, no execute bit for
  // anyone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A script under a harmless name is refused after the download, and its
  // copy is gone.
  auto script = open_object(*clients_, local_data_dir_, opener, profile, bucket, "docs/notes.zzq");
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().code, ErrorCode::Unsupported);
  // Still the two calls from before, so the script never reached the opener.
  EXPECT_EQ(opener.opened().size(), 2u);
  // Two folders for the two opened copies; the third, made for the script, was removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(local_data_dir_ / "opened"), fs::directory_iterator()), 2);

  // The name is checked before the profile.
  auto refused = open_object(*clients_, local_data_dir_, opener, Uuid::new_v4(), bucket, "setup.exe");
  // The profile id is random and unknown. Had the lookup come first, the message would be about
  // the missing profile.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "For safety, Orvane does not open executable or script files directly. Download it instead.");
  // The name is acceptable, so this fails at the request for the object's details.
  auto missing = open_object(*clients_, local_data_dir_, opener, profile, bucket, "docs/missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NoSuchKey);
}

TEST_F(ObjectToolsTest, OpenReportsACutBodyAsInterruptedAndKeepsThePart) {
  const MotoServer& server = sdk::s3test::moto();
  std::string bucket = bucket_on(server, "cut");
  // The extension is in neither table, and the body is large enough to be cut partway.
  put(server, bucket, "big.dat", sdk::s3test::random_bytes(256 * 1024, 7));
  aws::testing::FaultProxy proxy("pass,truncate");
  // The steps are used in the order of the requests: the details request passes and the download
  // is cut. A retry would shift them, so the single attempt set by profile_for matters here.
  Uuid profile = profile_for(proxy.endpoint);
  testing::FakeOpener opener;
  auto cut = open_object(*clients_, local_data_dir_, opener, profile, bucket, "big.dat");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, ErrorCode::Network);
  EXPECT_EQ(cut.error().message, "The download was interrupted.");
  // The caller may offer to try again, because the object itself is not at fault.
  EXPECT_TRUE(cut.error().retryable);
  EXPECT_TRUE(opener.opened().empty());
  // This test opens one object, so the first entry is the only folder.
  auto folder = fs::directory_iterator(local_data_dir_ / "opened")->path();
  // The partial file stays, unlike the copy of a refused script, and it is shorter than the
  // object.
  EXPECT_LT(fs::file_size(folder / "big.dat"), 256u * 1024u);
}

// --- Presigned URLs ---------------------------------------------------------------------

sdk::s3test::RunResult curl(const std::vector<std::string>& args) {
  // The status code is written on a line of its own after the body, so one output string holds
  // both, as in "shared words\n200". An HTTP error shows up in that number.
  std::vector<std::string> argv = {"curl", "-s", "-o", "-", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return sdk::s3test::run_command(argv);
}

TEST_F(ObjectToolsTest, PresignedUrlsWorkWithPlainHttpAndCarryNoSecret) {
  // The server with signature checks cannot serve presigned requests at all,
  // so the URLs are fetched from the open one; the signature itself is
  // checked against the published examples in the S3 layer's tests.
  const MotoServer& server = sdk::s3test::moto_open();
  std::string bucket = bucket_on(server, "presign");
  put(server, bucket, "share/report.txt", "shared words");
  Uuid profile = profile_for(server.endpoint);
  // profile_for stores the keys of this server for every endpoint, so this is the secret that
  // signs the URLs below.
  const std::string secret = sdk::s3test::moto().secret_key;

  // Passes a content type with GET on purpose: it must be left out of the signature.
  auto get = presign_url(*clients_, profile, bucket, "share/report.txt", "get", 3600, std::string("text/plain"));
  ASSERT_TRUE(get) << get.error().message;
  EXPECT_EQ((*get)["method"], "GET");
  EXPECT_TRUE((*get)["warning"].is_null());
  std::string url = (*get)["url"];
  EXPECT_EQ(url.find(secret), std::string::npos);
  // Only the host is signed, so a plain request without extra headers can use the URL.
  EXPECT_NE(url.find("X-Amz-SignedHeaders=host&"), std::string::npos);
  EXPECT_EQ(curl({url}).out, "shared words\n200");
  auto expires_at = parse_rfc3339((*get)["expiresAt"].get<std::string>());
  ASSERT_TRUE(expires_at);
  // The tolerance of 30 seconds allows for the time that passes between signing and this check.
  EXPECT_NEAR(std::chrono::duration<double>(*expires_at - now_utc()).count(), 3600, 30);

  auto put_url = presign_url(*clients_, profile, bucket, "share/up.csv", "put", 60, std::string("text/csv"));
  ASSERT_TRUE(put_url);
  EXPECT_EQ((*put_url)["method"], "PUT");
  std::string target = (*put_url)["url"];
  EXPECT_EQ(target.find(secret), std::string::npos);
  // For PUT the content type is signed too; %3B is the encoded semicolon between the two header
  // names.
  EXPECT_NE(target.find("X-Amz-SignedHeaders=content-type%3Bhost"), std::string::npos);
  // The upload sends the very type that was signed.
  EXPECT_TRUE(curl({"-X", "PUT", "-H", "Content-Type: text/csv", "--data-binary", "a,b", target}).out.ends_with("200"));
  // Read back with a client of its own, to show that the upload arrived with its type.
  auto stored = aws::fetch_object_details(client_of(server), bucket, "share/up.csv");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content_type, "text/csv");
}

TEST_F(ObjectToolsTest, PresignChecksRunInOrderAndWarnForExpiringCredentials) {
  const MotoServer& server = sdk::s3test::moto();
  Uuid profile = profile_for(server.endpoint);
  // Reduces each call to its message, so the lines below can show which check answers first.
  auto message = [&](const Uuid& id, const std::string& key, std::uint64_t secs) {
    auto r = presign_url(*clients_, id, "bucket", key, "get", secs, std::nullopt);
    return r ? std::string("ok") : r.error().message;
  };
  // Here the profile, the key and the expiry are all wrong, and each following line repairs one of
  // them: the checks answer in the order profile, key, expiry.
  EXPECT_EQ(message(Uuid::new_v4(), "", 0), "That connection profile no longer exists.");
  EXPECT_EQ(message(profile, "", 0), "The object key must not be empty.");
  EXPECT_EQ(message(profile, "k", 0), "Presigned URLs can be valid for at most 7 days.");
  EXPECT_EQ(message(profile, "k", 604801), "Presigned URLs can be valid for at most 7 days.");
  // The shortest and the longest allowed time; 604800 is 7 times 86400 seconds.
  EXPECT_EQ(message(profile, "k", 1), "ok");
  EXPECT_EQ(message(profile, "k", 604800), "ok");
  auto empty_bucket = presign_url(*clients_, profile, "", "k", "get", 60, std::nullopt);
  ASSERT_FALSE(empty_bucket);
  EXPECT_EQ(empty_bucket.error().message, "Choose a bucket first.");

  // profile_for saves only the two keys, so the secret is saved again below with a session token.
  Uuid temporary = profile_for(server.endpoint, auth::Temporary{});
  (void)store_->save_profile_secret(temporary, StoredSecret{awstest::keys(server.access_key, server.secret_key, "token-1"), endpoint_binding(server.endpoint)});
  // An empty content type together with PUT must count as none.
  auto warned = presign_url(*clients_, temporary, "bucket", "k", "put", 60, std::string(""));
  ASSERT_TRUE(warned) << warned.error().message;
  EXPECT_EQ((*warned)["warning"],
            "This connection uses temporary credentials. The URL stops working when those credentials expire, even "
            "if that is earlier than the chosen expiry.");
  std::string url = (*warned)["url"];
  // The token travels in the URL, which is one of the two reasons for the warning; the profile's
  // kind is the other.
  EXPECT_NE(url.find("X-Amz-Security-Token=token-1"), std::string::npos);
  // Shows that the empty content type did not become a signed header.
  EXPECT_EQ(url.find("content-type"), std::string::npos);
}

// --- Metadata update ----------------------------------------------------------------------

TEST(MetadataCopyTest, PartsAreAtLeast64MiB) {
  // 16 MiB lies below the floor and is raised to 64; 100 MiB lies above it and is kept.
  EXPECT_EQ(metadata_copy_part_size(16), 64u * 1048576u);
  EXPECT_EQ(metadata_copy_part_size(100), 100u * 1048576u);
}

TEST_F(ObjectToolsTest, MetadataUpdateRewritesTheObjectAndAnswersWithItsFreshDetails) {
  const MotoServer& server = sdk::s3test::moto();
  std::string bucket = bucket_on(server, "meta");
  sdk::ObjectHeaders headers;
  // The object starts with two headers and one metadata entry, so the update can show what it
  // replaces and what it removes.
  headers.content_type = "text/plain";
  headers.cache_control = "no-cache";
  headers.metadata = {{"old", "1"}};
  put(server, bucket, "doc.txt", "words", headers);
  auto before = aws::fetch_object_details(client_of(server), bucket, "doc.txt").value();
  Uuid profile = profile_for(server.endpoint);

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // Last-Modified has whole seconds
  aws::MetadataUpdate update;
  update.content_type = "text/markdown";
  update.metadata = {{"owner", "ops"}};
  // Uses the default part size of the transfer settings.
  auto updated = update_object_metadata(*clients_, TransferSettings{}.part_size_mib, profile, bucket, "doc.txt", update);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ((*updated)["contentType"], "text/markdown");
  // The update does not name this header, and the rewrite removes it instead of keeping the old
  // value.
  EXPECT_TRUE((*updated)["cacheControl"].is_null());
  // The metadata is replaced, not merged: "old" is gone.
  EXPECT_EQ((*updated)["metadata"].dump(), R"({"owner":"ops"})");
  // The details come from after the copy; a stale answer would still have the old time.
  EXPECT_GT(parse_rfc3339((*updated)["lastModified"].get<std::string>()), before.last_modified);

  // Nothing at all: every header and all metadata go.
  auto stripped = update_object_metadata(*clients_, TransferSettings{}.part_size_mib, profile, bucket, "doc.txt", {});
  ASSERT_TRUE(stripped);
  EXPECT_EQ((*stripped)["metadata"].dump(), "{}");

  aws::MetadataUpdate bad;
  bad.metadata = {{"bad key", "v"}};
  // Both the profile and the metadata key are wrong. The answer is NotFound, so the lookup comes
  // before the validation.
  auto refused = update_object_metadata(*clients_, TransferSettings{}.part_size_mib, Uuid::new_v4(), bucket, "doc.txt", bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::NotFound);
}

}  // namespace
}  // namespace orvane

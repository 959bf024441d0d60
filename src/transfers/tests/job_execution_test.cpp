// Jobs through the real transfer manager and the real executor: a profile in
// a real database, its keys in a credential store, its client from the
// client cache, moto behind it and the fault proxy in between where a test
// needs a fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "aws/client_cache.hpp"
#include "aws/tests/aws_test_support.hpp"
#include "s3_operations_peer.hpp"
#include "s3_test_support.hpp"
#include "transfers/tests/bucket_fixture.hpp"
#include "transfers/tests/transfer_test_support.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using aws::testing::FaultProxy;
using aws::testing::moto_client;
using aws::testing::new_bucket;
using aws::testing::put_text;
using orvane::testing::eventually;
using orvane::testing::folder_entries;
using orvane::testing::RecordingEmitter;
using namespace sdk::s3test;
using namespace std::chrono_literals;

// The proxy's log lines whose request starts with `method`.
template <typename P>
std::vector<std::string> requests_of(const P& proxy, std::string_view method) {
  std::vector<std::string> out;
  for (auto& line : proxy.requests())
    if (line.starts_with(method)) out.push_back(line);
  return out;
}

// The proxy's whole log, one request a line, for a failure's message.
template <typename P>
std::string proxy_log(const P& proxy) {
  std::string all;
  for (auto& line : proxy.requests()) all += line + "\n";
  return all;
}

// A client for `server` with one attempt per request.
sdk::S3Client client_of(const MotoServer& server) {
  sdk::S3ClientConfig c = moto_config();
  c.retry.max_attempts = 1;
  return make_client(server.endpoint, c, &server);
}

std::optional<std::string> object_body(const std::string& bucket, const std::string& key) {
  std::string body;
  sdk::GetObjectRequest get;
  get.bucket = bucket;
  get.key = key;
  sdk::CallbackSink sink;
  sink.on_data = [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  get.sink = std::move(sink);
  if (!moto_client().get_object(get, rt::CancellationToken())) return std::nullopt;
  return body;
}

bool object_present(const std::string& bucket, const std::string& key) {
  return moto_client().head_object({bucket, key}, rt::CancellationToken()).has_value();
}

// Puts `count` small objects named prefix + index, eight at a time.
std::vector<std::string> put_many(const MotoServer& server, const std::string& bucket, const std::string& prefix,
                                  std::size_t count) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < count; ++i) keys.push_back(prefix + std::to_string(100000 + i));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      sdk::S3ClientConfig c = moto_config();
      c.retry.max_attempts = 3;
      sdk::S3Client client = make_client(server.endpoint, c, &server);
      for (std::size_t i = next++; i < keys.size(); i = next++) put_text(client, bucket, keys[i], "x");
    });
  }
  for (auto& t : workers) t.join();
  return keys;
}

// Listing with a prefix needs the server without signature checks (see
// s3_test_support.hpp).
std::size_t count_under(const std::string& bucket, const std::string& prefix) {
  std::size_t n = 0;
  std::optional<std::string> token;
  do {
    sdk::ListObjectsV2Request list;
    list.bucket = bucket;
    list.prefix = prefix;
    list.continuation_token = token;
    auto page = client_of(moto_open()).list_objects_v2(list, rt::CancellationToken());
    if (!page) throw std::runtime_error("list: " + page.error().describe());
    n += page->contents.size();
    token = page->is_truncated ? page->next_continuation_token : std::nullopt;
  } while (token);
  return n;
}

class JobExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = new_bucket("jobs");
    static int n = 0;
    dir_ = sandbox_dir() / ("job-downloads-" + std::to_string(n++));
    fs::create_directories(dir_);
  }

  void TearDown() override { stop(); }

  // Shuts the manager down and waits until its tasks have let go of it.
  void stop() {
    if (!manager_) return;
    manager_->shutdown();
    std::weak_ptr<TransferManager> weak = manager_;
    manager_.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }, 20s)) << "manager tasks did not end";
  }

  // A manager whose one profile reaches the storage through `endpoint`
  // (moto, or a fault proxy in front of it) with one attempt per request,
  // so every failure reaches the job runner. Its waits between attempts are
  // recorded and shortened.
  TransferManager& start(const std::string& endpoint, TransferSettings settings = {},
                         const MotoServer& server = moto()) {
    Profile p = awstest::make_profile(auth::Static{}, endpoint);
    p.options.max_attempts = 1;
    db_.insert(p);
    profile_id_ = p.id;
    EXPECT_TRUE(store_->save_profile_secret(p.id, awstest::bound(p, awstest::keys(server.access_key, server.secret_key))));
    cache_ = std::make_shared<ClientCache>(
        db_.db(), store_, CredentialContext{.env = sdk::Environment::fixed({{"HOME", sandbox_dir().string()}})});
    TransferManagerOptions options;
    options.start_ticker = false;
    options.retry_delay = [this](ErrorCode code, std::uint32_t attempt) {
      std::lock_guard lock(mutex_);
      waits_.emplace_back(code, attempt);
      return std::chrono::nanoseconds(10ms);
    };
    manager_ = TransferManager::create(cache_, settings, emitter_.emitter(), rt::task_pool(), std::move(options));
    return *manager_;
  }

  Uuid enqueue(JobAction action, TransferKind kind, std::uint64_t planned = 0) {
    JobSpec spec;
    spec.name = "job";
    spec.bucket = bucket_;
    spec.action = std::move(action);
    spec.kind = kind;
    spec.bytes_total = planned;
    return manager_->enqueue(profile_id_, std::nullopt, {std::move(spec)}).at(0);
  }

  Uuid download(const std::string& key, const fs::path& target, LocalConflict conflict = LocalConflict::Rename) {
    return enqueue(Download{bucket_, key, target, conflict}, TransferKind::Download);
  }

  TransferRecord finished(const Uuid& id) {
    EXPECT_TRUE(eventually(
        [&] {
          auto r = manager_->get(id);
          return r && is_finished(r->status);
        },
        60s));
    return manager_->get(id).value_or(TransferRecord{});
  }

  std::vector<std::pair<ErrorCode, std::uint32_t>> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  awstest::TestDatabase db_;
  std::shared_ptr<awstest::MemoryStore> store_ = std::make_shared<awstest::MemoryStore>();
  std::shared_ptr<ClientCache> cache_;
  Uuid profile_id_;
  RecordingEmitter emitter_;
  std::shared_ptr<TransferManager> manager_;
  std::string bucket_;
  fs::path dir_;
  std::mutex mutex_;
  std::vector<std::pair<ErrorCode, std::uint32_t>> waits_;
};

// ---------------------------------------------------------------- downloads

// The proxy sends the headers and half of the body, then closes: the job
// goes on from the bytes already in its partial file, within one attempt.
TEST_F(JobExecutionTest, CutDownloadResumesFromItsPartialFile) {
  const std::string data = random_bytes(3 * 1048576 + 17, 5);
  put_text(moto_client(), bucket_, "big.bin", data);
  FaultProxy proxy("truncate,truncate");
  start(proxy.endpoint);
  auto id = download("big.bin", dir_ / "big.bin");
  auto record = finished(id);
  ASSERT_EQ(record.status, TransferStatus::Completed) << (record.error ? record.error->message + " " + record.error->detail.value_or("") : "");
  EXPECT_EQ(record.attempt, 1u);
  EXPECT_EQ(record.bytes_done, data.size());
  EXPECT_EQ(read_file(dir_ / "big.bin"), data);
  EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"big.bin"});

  auto gets = requests_of(proxy, "GET ");
  ASSERT_EQ(gets.size(), 3u);
  const std::uint64_t first_cut = data.size() / 2;
  const std::uint64_t second_cut = first_cut + (data.size() - first_cut) / 2;
  EXPECT_NE(gets[0].find("range= "), std::string::npos) << gets[0];
  EXPECT_NE(gets[1].find("range=bytes=" + std::to_string(first_cut) + "- "), std::string::npos) << gets[1];
  EXPECT_NE(gets[2].find("range=bytes=" + std::to_string(second_cut) + "- "), std::string::npos) << gets[2];
  for (std::size_t i = 1; i < gets.size(); ++i) EXPECT_NE(gets[i].find("if-match"), std::string::npos) << gets[i];
}

// Throttled answers go back to the job runner, which waits with backoff and
// makes a new attempt.
TEST_F(JobExecutionTest, ThrottledDownloadIsRetriedWithBackoff) {
  put_text(moto_client(), bucket_, "obj", "payload");
  FaultProxy proxy("503,503");
  start(proxy.endpoint);
  auto record = finished(download("obj", dir_ / "obj"));
  ASSERT_EQ(record.status, TransferStatus::Completed) << (record.error ? record.error->message + " " + record.error->detail.value_or("") : "");
  EXPECT_EQ(record.attempt, 3u);
  EXPECT_EQ(read_file(dir_ / "obj"), "payload");
  EXPECT_EQ(waits(), (std::vector<std::pair<ErrorCode, std::uint32_t>>{{ErrorCode::Throttled, 1},
                                                                       {ErrorCode::Throttled, 2}}));
}

// The object is replaced while the resumed request waits at the proxy: the
// service refuses the If-Match, and nothing of either version is kept.
TEST_F(JobExecutionTest, ObjectReplacedMidDownloadFailsWithoutSplicing) {
  put_text(moto_client(), bucket_, "doc", random_bytes(400000, 1));
  const fs::path gate = dir_.string() + "-gate";
  FaultProxy proxy("truncate,waitfile=" + gate.string());
  start(proxy.endpoint);
  auto id = download("doc", dir_ / "doc", LocalConflict::Overwrite);
  ASSERT_TRUE(eventually([&] { return requests_of(proxy, "GET ").size() == 2; }, 30s));
  put_text(moto_client(), bucket_, "doc", random_bytes(400000, 2));
  write_file(gate, "");
  auto record = finished(id);
  ASSERT_EQ(record.status, TransferStatus::Failed);
  ASSERT_TRUE(record.error);
  EXPECT_EQ(record.error->code, ErrorCode::PreconditionFailed);
  EXPECT_EQ(record.error->message,
            "The object was modified during the download. Retry to download the new version.");
  EXPECT_EQ(record.attempt, 1u);
  EXPECT_TRUE(folder_entries(dir_).empty());
}

TEST_F(JobExecutionTest, CancelledDownloadLeavesTheFolderAsItWas) {
  put_text(moto_client(), bucket_, "obj", random_bytes(500000, 3));
  FaultProxy proxy("truncate,slow30");
  start(proxy.endpoint);
  auto id = download("obj", dir_ / "obj");
  auto progress = manager_->progress_for_testing(id);
  ASSERT_TRUE(eventually([&] { return progress->bytes_done.load() > 0; }, 30s));
  ASSERT_TRUE(manager_->cancel(id));
  auto record = finished(id);
  EXPECT_EQ(record.status, TransferStatus::Cancelled);
  EXPECT_TRUE(folder_entries(dir_).empty());
}

// A queued job cancelled before its turn never reaches the storage.
TEST_F(JobExecutionTest, JobCancelledBeforeItStartsSendsNothing) {
  put_text(moto_client(), bucket_, "first", "1");
  put_text(moto_client(), bucket_, "second", "2");
  const fs::path gate = dir_.string() + "-gate";
  FaultProxy proxy("waitfile=" + gate.string());
  TransferSettings one;
  one.concurrency = 1;
  start(proxy.endpoint, one);
  auto first = download("first", dir_ / "first");
  auto second = download("second", dir_ / "second");
  ASSERT_TRUE(eventually([&] { return requests_of(proxy, "GET ").size() == 1; }, 30s));
  ASSERT_TRUE(manager_->cancel(second));
  write_file(gate, "");
  EXPECT_EQ(finished(first).status, TransferStatus::Completed);
  EXPECT_EQ(finished(second).status, TransferStatus::Cancelled);
  EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"first"});
  EXPECT_EQ(requests_of(proxy, "GET ").size(), 1u);
}

TEST_F(JobExecutionTest, JobOfAMissingProfileFailsBeforeAnyRequest) {
  FaultProxy proxy("");
  start(proxy.endpoint);
  profile_id_ = Uuid::new_v4();
  auto record = finished(download("obj", dir_ / "obj"));
  EXPECT_EQ(record.status, TransferStatus::Failed);
  ASSERT_TRUE(record.error);
  EXPECT_EQ(record.error->code, ErrorCode::NotFound);
  EXPECT_EQ(record.error->message, "That connection profile no longer exists.");
  EXPECT_TRUE(proxy.requests().empty());
}

// --------------------------------------------------------- copies and moves

TEST_F(JobExecutionTest, CopyAndMoveResults) {
  const std::string other = new_bucket("jobs-dst");
  const std::string data = random_bytes(70000, 9);
  put_text(moto_client(), bucket_, "src/a.bin", data);
  put_text(moto_client(), bucket_, "src/b.bin", data);
  start(moto().endpoint);

  auto copy = finished(enqueue(CopyMove{bucket_, "src/a.bin", other, "copied/a.bin", RemoteConflict::Overwrite,
                                        CopyMode::Copy},
                               TransferKind::Copy, 1));
  ASSERT_EQ(copy.status, TransferStatus::Completed) << (copy.error ? copy.error->message : "");
  EXPECT_EQ(copy.bytes_total, data.size());
  EXPECT_EQ(copy.bytes_done, data.size());
  EXPECT_EQ(object_body(other, "copied/a.bin"), data);
  EXPECT_TRUE(object_present(bucket_, "src/a.bin"));

  auto move = finished(enqueue(CopyMove{bucket_, "src/b.bin", other, "moved/b.bin", RemoteConflict::Overwrite,
                                        CopyMode::Move},
                               TransferKind::Move));
  ASSERT_EQ(move.status, TransferStatus::Completed) << (move.error ? move.error->message : "");
  EXPECT_FALSE(move.message);
  EXPECT_EQ(object_body(other, "moved/b.bin"), data);
  EXPECT_FALSE(object_present(bucket_, "src/b.bin"));

  // Skip onto an existing key: nothing copied, the source of the move stays.
  put_text(moto_client(), other, "taken", "theirs");
  auto skipped = finished(
      enqueue(CopyMove{bucket_, "src/a.bin", other, "taken", RemoteConflict::Skip, CopyMode::Move},
              TransferKind::Move));
  EXPECT_EQ(skipped.status, TransferStatus::Skipped);
  EXPECT_EQ(skipped.message, "An object with the destination key already exists.");
  EXPECT_EQ(object_body(other, "taken"), "theirs");
  EXPECT_TRUE(object_present(bucket_, "src/a.bin"));

  auto same = finished(enqueue(
      CopyMove{bucket_, "src/a.bin", bucket_, "src/a.bin", RemoteConflict::Skip, CopyMode::Move}, TransferKind::Move));
  EXPECT_EQ(same.status, TransferStatus::Failed);
  ASSERT_TRUE(same.error);
  EXPECT_EQ(same.error->code, ErrorCode::InvalidInput);
  EXPECT_EQ(same.error->message, "The source and destination are the same.");
  EXPECT_TRUE(object_present(bucket_, "src/a.bin"));
}

TEST_F(JobExecutionTest, MovingAFolderMarkerWritesAnEmptyMarkerAndRemovesTheOld) {
  put_text(moto_client(), bucket_, "a/", "");
  start(moto().endpoint);
  auto record = finished(enqueue(CopyMove{bucket_, "a/", bucket_, "b/", RemoteConflict::Overwrite, CopyMode::Move},
                                 TransferKind::Move));
  ASSERT_EQ(record.status, TransferStatus::Completed) << (record.error ? record.error->message + " " + record.error->detail.value_or("") : "");
  EXPECT_EQ(object_body(bucket_, "b/"), "");
  EXPECT_FALSE(object_present(bucket_, "a/"));
}

// The copy's HEAD shows another size than the source had: the source stays.
TEST_F(JobExecutionTest, MoveWhoseCopyHasAnotherSizeKeepsTheSource) {
  put_text(moto_client(), bucket_, "src", "twelve bytes");
  // HEAD of the source, CopyObject, then the HEAD of the copy.
  FaultProxy proxy("pass,pass,headsize=5");
  start(proxy.endpoint);
  auto record = finished(
      enqueue(CopyMove{bucket_, "src", bucket_, "dst", RemoteConflict::Overwrite, CopyMode::Move}, TransferKind::Move));
  ASSERT_EQ(record.status, TransferStatus::Failed);
  ASSERT_TRUE(record.error);
  EXPECT_EQ(record.error->code, ErrorCode::Integrity);
  EXPECT_EQ(record.error->message,
            "The copy of \"dst\" has 5 bytes but the source has 12. The source was not deleted.");
  EXPECT_TRUE(object_present(bucket_, "src"));
  EXPECT_TRUE(requests_of(proxy, "DELETE ").empty());
}

// Cancelled while the copy request is out. When the server carried the copy
// out, the job says so: a copy is done, and a move has copied and, as the
// user cancelled, kept its source. When the copy never reached the server,
// the job is cancelled. The source is never deleted.
TEST_F(JobExecutionTest, CopyCancelledWhileItsRequestIsOutEndsByWhatTheServerDid) {
  struct Case {
    std::string name;
    std::string fault;  // of the copy
    CopyMode mode;
    TransferStatus status;
    std::optional<std::string> message;
  };
  const Case kCases[] = {
      {"copy carried out", "slow30", CopyMode::Copy, TransferStatus::Completed, std::nullopt},
      {"move carried out", "slow30", CopyMode::Move, TransferStatus::Completed,
       "Copied; the source was kept because the move was cancelled."},
      {"copy never reached the server", "hold", CopyMode::Copy, TransferStatus::Cancelled, std::nullopt},
      {"move never reached the server", "hold", CopyMode::Move, TransferStatus::Cancelled, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    stop();
    bucket_ = new_bucket("cancelled-copies");
    put_text(moto_client(), bucket_, "src", "content");
    FaultProxy proxy("when:PUT /" + bucket_ + "/dst:" + c.fault);
    start(proxy.endpoint);
    auto id = enqueue(CopyMove{bucket_, "src", bucket_, "dst", RemoteConflict::Overwrite, c.mode},
                      c.mode == CopyMode::Move ? TransferKind::Move : TransferKind::Copy);
    const bool carried_out = c.status == TransferStatus::Completed;
    // Cancelled once the server has made the copy, or once the request is
    // held at the proxy.
    ASSERT_TRUE(eventually(
        [&] { return carried_out ? object_present(bucket_, "dst") : requests_of(proxy, "PUT ").size() == 1; },
        30s));
    ASSERT_TRUE(manager_->cancel(id));
    auto record = finished(id);
    EXPECT_EQ(record.status, c.status) << (record.error ? record.error->message : "") << proxy_log(proxy);
    EXPECT_EQ(record.message, c.message);
    EXPECT_EQ(object_present(bucket_, "dst"), carried_out);
    EXPECT_EQ(object_body(bucket_, "src"), "content");
    EXPECT_TRUE(requests_of(proxy, "DELETE ").empty());
  }
}

// Cancelled while the copy's size is being checked (the check waits at the
// proxy until the cancel is made): the copy stays, the
// source too, and the job says so.
TEST_F(JobExecutionTest, MoveCancelledBeforeItsDeleteKeepsTheSource) {
  put_text(moto_client(), bucket_, "src", "content");
  const fs::path gate = dir_.string() + "-gate";
  FaultProxy proxy("pass,pass,waitfile=" + gate.string());
  start(proxy.endpoint);
  auto id = enqueue(CopyMove{bucket_, "src", bucket_, "dst", RemoteConflict::Overwrite, CopyMode::Move},
                    TransferKind::Move);
  ASSERT_TRUE(eventually([&] { return requests_of(proxy, "HEAD ").size() == 2; }, 30s));
  ASSERT_TRUE(manager_->cancel(id));
  write_file(gate, "");
  auto record = finished(id);
  EXPECT_EQ(record.status, TransferStatus::Completed);
  EXPECT_EQ(record.message, "Copied; the source was kept because the move was cancelled.");
  EXPECT_TRUE(object_present(bucket_, "src"));
  EXPECT_EQ(object_body(bucket_, "dst"), "content");
  EXPECT_TRUE(requests_of(proxy, "DELETE ").empty());
}

// Cancelled once the source's deletion is out (it waits at the proxy until
// the cancel is made): the deletion is not
// abandoned half-way, and the job reports the move as done, which it is.
TEST_F(JobExecutionTest, MoveCancelledDuringItsDeleteCompletes) {
  put_text(moto_client(), bucket_, "src", "content");
  const fs::path gate = dir_.string() + "-gate";
  FaultProxy proxy("pass,pass,pass,waitfile=" + gate.string());
  start(proxy.endpoint);
  auto id = enqueue(CopyMove{bucket_, "src", bucket_, "dst", RemoteConflict::Overwrite, CopyMode::Move},
                    TransferKind::Move);
  ASSERT_TRUE(eventually([&] { return requests_of(proxy, "DELETE ").size() == 1; }, 30s));
  ASSERT_TRUE(manager_->cancel(id));
  write_file(gate, "");
  auto record = finished(id);
  EXPECT_EQ(record.status, TransferStatus::Completed);
  EXPECT_FALSE(record.message);
  EXPECT_FALSE(object_present(bucket_, "src"));
  EXPECT_EQ(object_body(bucket_, "dst"), "content");
}

// A move (and so a rename) under the skip policy whose attempt fails after
// its copy is in place: the next attempt knows the copy as its own and
// finishes the move, unless the source changed in between.
TEST_F(JobExecutionTest, RetriedMoveFinishesWithTheCopyItMade) {
  struct Case {
    std::string name;
    std::string plan;       // "GATE" stands for the gate file's path
    std::string src, dst;
    bool replace_source;    // the source is rewritten before the retry goes on
    TransferStatus status;
    std::size_t deletes;  // answered
  };
  // Requests of a first attempt: HEAD of the destination, HEAD of the
  // source, the copy, HEAD of the copy, DELETE of the source.
  const Case cases[] = {
      {"deletion refused once", "when:DELETE :503", "src", "dst", false, TransferStatus::Completed, 2},
      // Every answer lost, however often the transport sends the request
      // again on another connection.
      {"deletion done, its answer lost", "always:DELETE :lost", "src", "dst", false, TransferStatus::Completed, 0},
      {"check of the copy failed", "pass,pass,pass,503", "src", "dst", false, TransferStatus::Completed, 1},
      {"folder marker", "when:DELETE :503", "a/", "b/", false, TransferStatus::Completed, 2},
      {"source replaced before the retry", "when:DELETE :503,pass,pass,pass,pass,waitfile=GATE", "src", "dst", true,
       TransferStatus::Skipped, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    stop();
    bucket_ = new_bucket("moves");
    const std::string body = c.src.ends_with('/') ? "" : "copied content";
    put_text(moto_client(), bucket_, c.src, body);
    const fs::path gate = dir_.string() + "-gate-" + std::to_string(i);
    std::string plan = c.plan;
    if (auto at = plan.find("GATE"); at != std::string::npos) plan.replace(at, 4, gate.string());
    FaultProxy proxy(plan);
    start(proxy.endpoint);
    auto id = enqueue(CopyMove{bucket_, c.src, bucket_, c.dst, RemoteConflict::Skip, CopyMode::Move},
                      TransferKind::Move);
    if (c.replace_source) {
      ASSERT_TRUE(eventually([&] { return requests_of(proxy, "DELETE ").size() == 1; }, 30s));
      put_text(moto_client(), bucket_, c.src, "rewritten after the copy");
      write_file(gate, "");
    }
    auto record = finished(id);
    ASSERT_EQ(record.status, c.status) << (record.error ? record.error->message : "");
    EXPECT_EQ(object_body(bucket_, c.dst), body);
    const auto deletes = requests_of(proxy, "DELETE ");
    EXPECT_EQ(std::ranges::count_if(deletes, [](const std::string& l) { return l.find("-> lost") == l.npos; }),
              static_cast<std::ptrdiff_t>(c.deletes))
        << proxy_log(proxy);
    if (c.status == TransferStatus::Completed) {
      EXPECT_FALSE(record.message);
      EXPECT_FALSE(object_present(bucket_, c.src));
    } else {
      EXPECT_EQ(record.message, "An object with the destination key already exists.");
      EXPECT_EQ(object_body(bucket_, c.src), "rewritten after the copy");
    }
  }
}

// A move whose first attempt failed after its copy was sent, retried by the
// user, under each conflict policy. Its own copy in place means the move is
// done once the source is gone; an object of the same size that someone
// else wrote at the destination in between is not its copy, and the source
// is never deleted on its account.
TEST_F(JobExecutionTest, RetriedMoveKnowsItsOwnCopyUnderEveryPolicy) {
  const std::string body = "copied content";
  const std::string theirs = "theirs, sized!";
  ASSERT_EQ(body.size(), theirs.size());
  enum class Between { Nothing, RewriteDestination };
  struct Case {
    std::string name;
    std::string plan;
    Between between;
    // For each policy: the retry's status, and whether the source is left.
    TransferStatus overwrite;
    TransferStatus skip;
    bool skip_keeps_source;
    std::string first_message;  // of the first attempt's failure
  };
  // Every answer of the kind is lost, however often the transport sends the
  // request again on another connection.
  const std::string kLost = "The connection to the storage endpoint was lost after the request was sent.";
  const Case cases[] = {
      {"answer to the copy lost", "always:PUT :lost", Between::Nothing, TransferStatus::Completed,
       TransferStatus::Completed, false, kLost},
      {"answer to the deletion lost", "always:DELETE :lost", Between::Nothing, TransferStatus::Completed,
       TransferStatus::Completed, false, "The object was copied, but the original could not be deleted: " + kLost},
      {"destination rewritten with the same size", "when:DELETE :503", Between::RewriteDestination,
       TransferStatus::Completed, TransferStatus::Skipped, true,
       "The object was copied, but the original could not be deleted: The storage service is throttling requests. "
       "Orvane will back off and retry."},
  };
  TransferSettings no_retries;
  no_retries.max_retries = 0;
  for (const Case& c : cases) {
    for (RemoteConflict policy : {RemoteConflict::Overwrite, RemoteConflict::Skip}) {
      const bool skip = policy == RemoteConflict::Skip;
      SCOPED_TRACE(c.name + (skip ? " (skip)" : " (overwrite)"));
      stop();
      bucket_ = new_bucket("retried-moves");
      put_text(moto_client(), bucket_, "src", body);
      FaultProxy proxy(c.plan);
      start(proxy.endpoint, no_retries);
      auto id = enqueue(CopyMove{bucket_, "src", bucket_, "dst", policy, CopyMode::Move}, TransferKind::Move);
      auto first = finished(id);
      ASSERT_EQ(first.status, TransferStatus::Failed);
      // The endpoint was reached; the connection broke once the request was out.
      ASSERT_TRUE(first.error);
      EXPECT_EQ(first.error->message, c.first_message);
      if (c.between == Between::RewriteDestination) put_text(moto_client(), bucket_, "dst", theirs);

      ASSERT_TRUE(manager_->retry(id));
      auto record = finished(id);
      ASSERT_EQ(record.status, skip ? c.skip : c.overwrite)
          << (record.error ? record.error->message : "") << proxy_log(proxy);
      const bool keeps_source = skip && c.skip_keeps_source;
      if (keeps_source) {
        EXPECT_EQ(object_body(bucket_, "src"), body);
        EXPECT_EQ(object_body(bucket_, "dst"), theirs);
        EXPECT_EQ(record.message, "An object with the destination key already exists.");
      } else {
        // The source's bytes are at the destination before the source is gone.
        EXPECT_EQ(object_body(bucket_, "dst"), body) << proxy_log(proxy);
        EXPECT_FALSE(object_present(bucket_, "src"));
        EXPECT_FALSE(record.message);
      }
    }
  }
}

// A copy or move whose first attempt's copy was sent but not answered,
// retried under each conflict policy: a copy that landed is the job's own
// (its ETag and size) and is not copied again, nor skipped as someone
// else's; a copy that never landed is simply made again.
TEST_F(JobExecutionTest, RetriedCopyKnowsWhetherItsCopyLanded) {
  const std::string body = "copied content";
  struct Case {
    std::string name;
    std::string fault;  // of the first copy request
    std::size_t copies;  // copy requests the server acted on
  };
  const Case cases[] = {
      {"answer to the copy lost", "lost", 1},
      {"copy never reached the server", "cut", 1},
  };
  for (const Case& c : cases) {
    for (CopyMode mode : {CopyMode::Copy, CopyMode::Move}) {
      for (RemoteConflict policy : {RemoteConflict::Overwrite, RemoteConflict::Skip}) {
        SCOPED_TRACE(c.name + (mode == CopyMode::Move ? " (move" : " (copy") +
                     (policy == RemoteConflict::Skip ? ", skip)" : ", overwrite)"));
        stop();
        bucket_ = new_bucket("retried-copies");
        put_text(moto_client(), bucket_, "src", body);
        FaultProxy proxy("when:PUT /" + bucket_ + "/dst:" + c.fault);
        start(proxy.endpoint);
        auto record = finished(enqueue(CopyMove{bucket_, "src", bucket_, "dst", policy, mode},
                                       mode == CopyMode::Move ? TransferKind::Move : TransferKind::Copy));
        EXPECT_EQ(record.status, TransferStatus::Completed)
            << (record.error ? record.error->message : "") << proxy_log(proxy);
        EXPECT_EQ(record.attempt, 2u);
        EXPECT_FALSE(record.message);
        EXPECT_EQ(object_body(bucket_, "dst"), body);
        EXPECT_EQ(object_present(bucket_, "src"), mode == CopyMode::Copy);
        const auto copies = requests_of(proxy, "PUT /" + bucket_ + "/dst");
        EXPECT_EQ(std::ranges::count_if(copies, [](const std::string& l) { return l.find("-> cut") == l.npos; }),
                  static_cast<std::ptrdiff_t>(c.copies))
            << proxy_log(proxy);
      }
    }
  }
}

// An upload whose object went into place but whose attempt then failed
// before it saw the object there (a multipart completion whose answer was
// lost, a single request whose size check failed): the next attempt knows
// the object as the file's, under either policy, and neither skips it nor
// sends the file again.
TEST_F(JobExecutionTest, RetriedUploadKnowsTheObjectItWrote) {
  struct Case {
    std::string name;
    std::size_t size;
    std::string plan;  // after the HEAD of the key under skip
  };
  const Case kCases[] = {
      // Creation, two parts, the completion (answer lost); then the abort
      // (which would have found the upload taken) and the HEAD that would
      // have seen the object fail.
      {"multipart, completion's answer lost", 6 * 1048576, "pass,pass,pass,lost,503,503"},
      // The request, then the HEAD of the size check fails.
      {"single request, size check failed", 1048576, "pass,503"},
  };
  TransferSettings settings;
  settings.multipart_threshold_mib = 5;
  settings.part_size_mib = 5;
  for (const Case& c : kCases) {
    const std::string data = random_bytes(c.size, 21);
    write_file(dir_ / "file.bin", data);
    for (RemoteConflict policy : {RemoteConflict::Overwrite, RemoteConflict::Skip}) {
      const bool skip = policy == RemoteConflict::Skip;
      SCOPED_TRACE(c.name + (skip ? " (skip)" : " (overwrite)"));
      stop();
      bucket_ = new_bucket("retried-uploads");
      FaultProxy proxy(std::string(skip ? "pass," : "") + c.plan);
      start(proxy.endpoint, settings);
      auto record =
          finished(enqueue(UploadFile{dir_ / "file.bin", bucket_, "file.bin", policy}, TransferKind::Upload));
      ASSERT_EQ(record.status, TransferStatus::Completed)
          << (record.error ? record.error->message : "") << record.message.value_or("") << proxy_log(proxy);
      EXPECT_EQ(record.attempt, 2u) << proxy_log(proxy);
      EXPECT_FALSE(record.message);
      EXPECT_EQ(record.bytes_done, data.size());
      EXPECT_TRUE(object_body(bucket_, "file.bin") == data);
      // The file's bytes went out once.
      if (c.size > 5 * 1048576) {
        EXPECT_EQ(proxy.count("?uploads"), 1u) << proxy_log(proxy);
        EXPECT_EQ(proxy.count("partNumber="), 2u) << proxy_log(proxy);
      } else {
        EXPECT_EQ(requests_of(proxy, "PUT ").size(), 1u) << proxy_log(proxy);
      }
    }
  }
}

// A completion that never gets an answer no longer holds its job: Cancel
// and Cancel all reach it, the upload is aborted and nothing is left.
TEST_F(JobExecutionTest, CancelStopsAnUnansweredCompletion) {
  const std::string data = random_bytes(6 * 1048576, 22);
  write_file(dir_ / "big.bin", data);
  TransferSettings settings;
  settings.multipart_threshold_mib = 5;
  settings.part_size_mib = 5;
  // Longer than the wait for the job's end: only the cancellation ends it.
  ScopedFirstByteLimit limit(std::chrono::minutes(10));
  for (bool all : {false, true}) {
    SCOPED_TRACE(all ? "cancel all" : "cancel");
    stop();
    bucket_ = new_bucket("unanswered");
    FaultProxy proxy("when:POST /" + bucket_ + "/big.bin?uploadId:hold");
    start(proxy.endpoint, settings);
    auto id = enqueue(UploadFile{dir_ / "big.bin", bucket_, "big.bin", RemoteConflict::Overwrite},
                      TransferKind::Upload);
    ASSERT_TRUE(eventually([&] { return proxy.count("POST /" + bucket_ + "/big.bin?uploadId") == 1; }, 30s));
    if (all) {
      manager_->cancel_all();
    } else {
      ASSERT_TRUE(manager_->cancel(id));
    }
    auto record = finished(id);
    EXPECT_EQ(record.status, TransferStatus::Cancelled);
    EXPECT_FALSE(object_present(bucket_, "big.bin"));
    auto uploads = moto_client().list_multipart_uploads({bucket_}, rt::CancellationToken());
    ASSERT_TRUE(uploads);
    EXPECT_TRUE(uploads->uploads.empty());
  }
}

// ------------------------------------------------------------------ deletes

// Deletes that list prefixes run against the server without signature
// checks, whose listing by prefix works (see s3_test_support.hpp).
class DeleteJobTest : public JobExecutionTest {
 protected:
  void SetUp() override {
    JobExecutionTest::SetUp();
    bucket_ = unique_bucket("deletes");
    ASSERT_TRUE(client_of(moto_open()).create_bucket({bucket_, std::nullopt}, rt::CancellationToken()));
  }
  TransferManager& start_open(const std::string& plan, TransferSettings settings = {}) {
    proxy_ = std::make_unique<FaultProxy>(plan, moto_open());
    return start(proxy_->endpoint, settings, moto_open());
  }
  bool present(const std::string& key) {
    return client_of(moto_open()).head_object({bucket_, key}, rt::CancellationToken()).has_value();
  }
  std::unique_ptr<FaultProxy> proxy_;
};

TEST_F(DeleteJobTest, KeysGoInBatchesThenEachPrefixIsEmptied) {
  auto keys = put_many(moto_open(), bucket_, "loose/", 1001);
  put_many(moto_open(), bucket_, "tree/deep/", 1001);
  put_text(client_of(moto_open()), bucket_, "tree/", "");
  put_text(client_of(moto_open()), bucket_, "keep/me", "1");
  start_open("");
  auto record = finished(enqueue(Delete{bucket_, keys, {"tree/"}}, TransferKind::Delete));
  ASSERT_EQ(record.status, TransferStatus::Completed)
      << (record.error ? record.error->message + " " + record.error->detail.value_or("") : "");
  EXPECT_EQ(record.items_total, 2003u);
  EXPECT_EQ(record.items_done, 2003u);
  EXPECT_EQ(count_under(bucket_, "loose/"), 0u);
  EXPECT_EQ(count_under(bucket_, "tree/"), 0u);
  EXPECT_TRUE(present("keep/me"));
  // Two batches of keys (1000 and 1); then the prefix: 1000 listed, 2 listed, nothing.
  EXPECT_EQ(requests_of(*proxy_, "POST ").size(), 4u);
  EXPECT_EQ(requests_of(*proxy_, "GET ").size(), 3u);
}

TEST_F(DeleteJobTest, AnEmptyPrefixTouchesNothing) {
  put_text(client_of(moto_open()), bucket_, "a", "1");
  start_open("");
  auto record = finished(enqueue(Delete{bucket_, {"a"}, {"x/", ""}}, TransferKind::Delete));
  EXPECT_EQ(record.status, TransferStatus::Failed);
  ASSERT_TRUE(record.error);
  EXPECT_EQ(record.error->code, ErrorCode::InvalidInput);
  EXPECT_EQ(record.error->message, "Refusing to delete the entire bucket contents via an empty prefix.");
  EXPECT_TRUE(present("a"));
  EXPECT_TRUE(proxy_->requests().empty());
}

// Keys the service refuses to delete make the job fail with their count, the
// first error and at most 20 of them; other prefixes are still emptied.
TEST_F(DeleteJobTest, KeysTheServiceKeptAreReported) {
  struct Case {
    std::size_t refused;
    std::string message;
  };
  const Case cases[] = {
      {1, "1 object could not be deleted (AccessDenied: Injected AccessDenied.). Object Lock retention, legal "
          "holds, or IAM policies can prevent deletion."},
      {25, "25 objects could not be deleted (AccessDenied: Injected AccessDenied.). Object Lock retention, legal "
           "holds, or IAM policies can prevent deletion."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    stop();
    const std::string stem = "r" + std::to_string(c.refused) + "/";
    auto refused = put_many(moto_open(), bucket_, stem + "held/", c.refused);
    put_many(moto_open(), bucket_, stem + "free/", 3);
    // The refused prefix: its one listing pass; then the other prefix.
    start_open("pass,keyerrors=AccessDenied");
    auto record = finished(enqueue(Delete{bucket_, {}, {stem + "held/", stem + "free/"}}, TransferKind::Delete));
    ASSERT_EQ(record.status, TransferStatus::Failed);
    ASSERT_TRUE(record.error);
    EXPECT_EQ(record.error->code, ErrorCode::AccessDenied);
    EXPECT_FALSE(record.error->retryable);
    EXPECT_EQ(record.error->message, c.message);
    std::vector<std::string> named(refused.begin(), refused.begin() + std::min<std::size_t>(20, c.refused));
    std::string detail;
    for (const auto& k : named) detail += (detail.empty() ? "" : ", ") + k;
    EXPECT_EQ(record.error->detail, detail);
    EXPECT_EQ(record.items_total, c.refused + 3);
    EXPECT_EQ(record.items_done, 3u);
    EXPECT_EQ(count_under(bucket_, stem + "held/"), c.refused);
    EXPECT_EQ(count_under(bucket_, stem + "free/"), 0u);
  }
}

// A service that answers every deletion with success but keeps listing the
// same objects would keep the job busy for ever; it fails instead.
TEST_F(DeleteJobTest, StopsWhenAPrefixNeverEmpties) {
  put_many(moto_open(), bucket_, "stuck/", 3);
  TransferSettings no_retries;
  no_retries.max_retries = 0;
  start_open("pass,fakedelete,pass,fakedelete", no_retries);
  auto record = finished(enqueue(Delete{bucket_, {}, {"stuck/"}}, TransferKind::Delete));
  ASSERT_EQ(record.status, TransferStatus::Failed);
  ASSERT_TRUE(record.error);
  EXPECT_EQ(record.error->code, ErrorCode::Service);
  EXPECT_EQ(record.error->message, "Objects under \"stuck/\" were reported deleted but are still listed.");
  EXPECT_EQ(count_under(bucket_, "stuck/"), 3u);
}

TEST_F(DeleteJobTest, CancelledBetweenBatchesKeepsTheRest) {
  auto keys = put_many(moto_open(), bucket_, "k/", 1001);
  const fs::path gate = dir_.string() + "-gate";
  start_open("waitfile=" + gate.string());
  auto id = enqueue(Delete{bucket_, keys, {}}, TransferKind::Delete);
  ASSERT_TRUE(eventually([&] { return requests_of(*proxy_, "POST ").size() == 1; }, 30s));
  ASSERT_TRUE(manager_->cancel(id));
  write_file(gate, "");
  auto record = finished(id);
  EXPECT_EQ(record.status, TransferStatus::Cancelled);
  EXPECT_EQ(count_under(bucket_, "k/"), 1u);
  EXPECT_EQ(requests_of(*proxy_, "POST ").size(), 1u);
}

}  // namespace
}  // namespace orvane

#include "transfers/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "s3_test_support.hpp"
#include "transfers/tests/bucket_fixture.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace sdk;
using namespace sdk::s3test;
using aws::testing::FaultProxy;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1048576;

// ---------------------------------------------------------------------------
// Pure parts

TEST(UploadPartPlanTest, PartSizesCountsAndConcurrency) {
  struct Case {
    std::uint64_t size;
    std::uint32_t part_mib;
    std::uint64_t part_size;
    std::uint64_t count;
    std::uint64_t last;
  };
  const std::uint64_t GiB = 1024 * kMiB;
  const Case cases[] = {
      {32 * kMiB, 16, 16 * kMiB, 2, 16 * kMiB},
      {100 * kMiB, 16, 16 * kMiB, 7, 4 * kMiB},
      {100 * GiB, 16, 16 * kMiB, 6400, 16 * kMiB},
      {200 * GiB, 16, 22020096, 9753, 8 * kMiB},
      {1024 * GiB, 16, 105 * kMiB, 9987, 1024 * GiB - 9986 * 105 * kMiB},
      {2 * 16 * kMiB + 1, 16, 16 * kMiB, 3, 1},
      {0, 16, 16 * kMiB, 1, 0},
      {7 * kMiB, 1, 5 * kMiB, 2, 2 * kMiB},  // never below 5 MiB
  };
  for (const Case& c : cases) {
    UploadPartPlan plan = plan_upload_parts(c.size, c.part_mib, 4);
    EXPECT_EQ(plan.part_size, c.part_size) << c.size;
    EXPECT_EQ(plan.part_count, c.count) << c.size;
    EXPECT_LE(plan.part_count, 10000u);
    if (c.size > 0) {
      EXPECT_EQ(c.size - (plan.part_count - 1) * plan.part_size, c.last) << c.size;
    }
  }
  EXPECT_EQ(plan_upload_parts(1, 16, 0).concurrency, 1u);
  EXPECT_EQ(plan_upload_parts(1, 16, 7).concurrency, 7u);
}

TEST(ContentTypeTest, ByExtensionWithoutRegardToCase) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/tmp/REPORT.PDF", "application/pdf"},
      {"index.ts", "video/vnd.dlna.mpeg-tts"},
      {"a/b/page.HtM", "text/html"},
      {"photo.jpg", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"notes.md", "text/markdown"},
      {"setup.exe", "application/octet-stream"},
      {".profile", std::nullopt},
      {"Makefile", std::nullopt},
      {"trailing.", std::nullopt},
      {"data.unknownext", std::nullopt},
      {"folder/", std::nullopt},
      {"..", std::nullopt},
      {"bad.\xff\xfe", std::nullopt},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

TEST(SortPartsTest, AscendingAndStable) {
  std::vector<CompletedPart> parts = {{3, "c", {}}, {1, "a", {}}, {2, "b", {}}, {1, "a2", {}}};
  sort_parts_by_number(parts);
  std::vector<std::string> etags;
  for (const auto& p : parts) etags.push_back(*p.etag);
  EXPECT_EQ(etags, (std::vector<std::string>{"a", "a2", "b", "c"}));
}

struct RetryCase {
  const char* name;
  std::vector<AppError> failures;  // tries that fail, in order; then success
  bool succeeds;
  std::size_t tries;
  std::vector<std::uint32_t> waits;
};

TEST(RetryTransientTest, RetriesOnlyRetryableErrorsUpToFourTries) {
  const AppError slow = AppError::make(ErrorCode::Throttled, "slow down");
  const AppError denied = AppError::make(ErrorCode::AccessDenied, "denied");
  const RetryCase cases[] = {
      {"three 503s then success", {slow, slow, slow}, true, 4, {1, 2, 3}},
      {"four 503s", {slow, slow, slow, slow}, false, 4, {1, 2, 3}},
      {"access denied", {denied}, false, 1, {}},
      {"first try", {}, true, 1, {}},
  };
  for (const RetryCase& c : cases) {
    rt::CancellationToken token;
    std::size_t tries = 0;
    std::vector<std::uint32_t> waits;
    std::function<Result<int>(std::uint32_t)> op = [&](std::uint32_t attempt) -> Result<int> {
      EXPECT_EQ(attempt, tries + 1);
      if (tries < c.failures.size()) return fail(c.failures[tries++]);
      ++tries;
      return 42;
    };
    auto result = retry_transient<int>(4, token, op, [&](ErrorCode, std::uint32_t attempt) {
      waits.push_back(attempt);
      return std::chrono::nanoseconds(1ms);
    });
    EXPECT_EQ(result.has_value(), c.succeeds) << c.name;
    if (!c.succeeds) {
      EXPECT_EQ(result.error(), c.failures.back()) << c.name;
    }
    EXPECT_EQ(tries, c.tries) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
  }
}

TEST(RetryTransientTest, CancellationDuringTheWaitEndsAtOnce) {
  rt::CancellationToken token;
  std::size_t tries = 0;
  std::function<Result<int>(std::uint32_t)> op = [&](std::uint32_t) -> Result<int> {
    ++tries;
    return fail(AppError::make(ErrorCode::Network, "cut"));
  };
  std::thread canceller([&] {
    while (tries == 0) std::this_thread::yield();
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = retry_transient<int>(4, token, op, [](ErrorCode, std::uint32_t) {
    return std::chrono::nanoseconds(std::chrono::minutes(5));
  });
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(result.error().message, "The operation was cancelled.");
  EXPECT_FALSE(result.error().retryable);
  EXPECT_EQ(tries, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);

  // Already cancelled: nothing is tried.
  tries = 0;
  EXPECT_FALSE(retry_transient<int>(4, token, op));
  EXPECT_EQ(tries, 0u);
}

TEST(LocalFileStateTest, OnlyRegularFiles) {
  const fs::path dir = sandbox_dir() / "file-state";
  fs::create_directories(dir);
  write_file(dir / "f", "12345");
  auto state = local_file_state(dir / "f");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->size, 5u);
  ASSERT_TRUE(state->modified);

  auto folder = local_file_state(dir);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(folder.error().message, "\"" + dir.string() + "\" is not a regular file.");

  // A FIFO would block the first read; it is refused before anything opens it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto pipe = local_file_state(dir / "pipe");
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().code, ErrorCode::InvalidInput);

  auto missing = local_file_state(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
}

// A change check in whole seconds would miss a file written twice within
// one second.
TEST(LocalFileStateTest, ModificationTimesKeepTheirNanoseconds) {
  const fs::path dir = sandbox_dir() / "file-state-times";
  fs::create_directories(dir);
  write_file(dir / "f", "12345");
  auto state_at = [&](struct timespec when) {
    struct timespec times[2] = {{0, UTIME_OMIT}, when};
    EXPECT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    auto state = local_file_state(dir / "f");
    EXPECT_TRUE(state);
    return state ? *state : LocalFileState{};
  };
  using std::chrono::system_clock;
  const LocalFileState first = state_at({1000, 1});
  EXPECT_EQ(first.modified, system_clock::time_point(std::chrono::seconds(1000) + std::chrono::nanoseconds(1)));
  LocalFileState second = state_at({1000, 500000000});
  EXPECT_EQ(second.modified, system_clock::time_point(std::chrono::milliseconds(1000500)));
  EXPECT_NE(first, second);
  second.changed = first.changed;  // the time alone tells them apart
  EXPECT_NE(first, second);
}

// A file put in the other's place with the same size and both of its times
// (as far as a copy can keep them) is still another file: its inode tells.
TEST(LocalFileStateTest, AnotherFileWithTheSameSizeAndTimesIsNotEqual) {
  const fs::path dir = sandbox_dir() / "file-state-inode";
  fs::create_directories(dir);
  write_file(dir / "a", "12345");
  write_file(dir / "b", "54321");
  auto a = local_file_state(dir / "a");
  auto b = local_file_state(dir / "b");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size, b->size);
  ASSERT_EQ(a->device, b->device);
  b->modified = a->modified;
  b->changed = a->changed;
  EXPECT_NE(a->inode, b->inode);
  EXPECT_NE(*a, *b);
  b->inode = a->inode;
  EXPECT_EQ(*a, *b);
}

// What cp -p, rsync -t and tar leave: another file, or the same one
// rewritten, with the size and modification time of the one it replaced.
void replace_by_rename(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const fs::path fresh = path.string() + ".new";
  write_file(fresh, std::string(static_cast<std::size_t>(st.st_size), 'R'));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
  fs::rename(fresh, path);
}

void rewrite_in_place_keeping_time(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string other(static_cast<std::size_t>(st.st_size), 'W');
  ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

struct Replacement {
  const char* name;
  void (*replace)(const fs::path&);
};
constexpr Replacement kReplacements[] = {
    {"renamed-over", replace_by_rename},
    {"rewritten-in-place", rewrite_in_place_keeping_time},
};

// ---------------------------------------------------------------------------
// Against moto and the fault proxy

class UploadTest : public orvane::testing::BucketFolderTest {
 protected:
  UploadTest() : BucketFolderTest("uploads") {}

  void SetUp() override {
    BucketFolderTest::SetUp();
    settings_.multipart_threshold_mib = 5;
    settings_.part_size_mib = 5;
    settings_.part_concurrency = 1;
    set_part_retry_delay_for_testing([this](ErrorCode, std::uint32_t attempt) {
      std::lock_guard lock(waits_mutex_);
      waits_.push_back(attempt);
      return std::chrono::nanoseconds(10ms);
    });
  }
  void TearDown() override { set_part_retry_delay_for_testing({}); }

  fs::path file(const std::string& name, const std::string& data) {
    write_file(dir_ / name, data);
    return dir_ / name;
  }

  Result<JobOutcome> run(const S3Client& client, const fs::path& path, const std::string& key,
                         RemoteConflict conflict = RemoteConflict::Overwrite) {
    UploadContext context{client, settings_, token_, progress_};
    return upload_file(context, UploadFile{path, bucket_, key, conflict});
  }

  std::optional<std::string> object(const std::string& key) {
    GetObjectRequest get{bucket_, key};
    auto r = direct().get_object(get, rt::CancellationToken());
    if (!r) return std::nullopt;
    return r->body;
  }

  std::optional<HeadObjectResult> head(const std::string& key) {
    auto r = direct().head_object({bucket_, key}, rt::CancellationToken());
    if (!r) return std::nullopt;
    return *r;
  }

  std::size_t open_uploads() {
    auto listed = direct().list_multipart_uploads({bucket_}, rt::CancellationToken());
    EXPECT_TRUE(listed);
    return listed ? listed->uploads.size() : 0;
  }

  std::vector<std::uint32_t> waits() {
    std::lock_guard lock(waits_mutex_);
    return waits_;
  }

  // Waits until `done` holds, failing the test after a minute.
  static void wait_for(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(5ms);
    }
  }

  TransferSettings settings_;
  std::mutex waits_mutex_;
  std::vector<std::uint32_t> waits_;
};

TEST_F(UploadTest, SingleRequestWithContentTypeAndProgress) {
  const std::string data = random_bytes(300000, 1);
  auto outcome = run(direct(), file("REPORT.PDF", data), "docs/REPORT.PDF");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, TransferStatus::Completed);
  EXPECT_FALSE(outcome->message);
  EXPECT_EQ(object("docs/REPORT.PDF"), data);
  EXPECT_EQ(head("docs/REPORT.PDF")->content_type, "application/pdf");
  EXPECT_EQ(progress_.bytes_total.load(), data.size());
  EXPECT_EQ(progress_.bytes_done.load(), static_cast<std::int64_t>(data.size()));
  EXPECT_FALSE(progress_.multipart.load());

  JobProgress empty_progress;
  S3Client client = direct();
  UploadContext context{client, settings_, token_, empty_progress};
  auto empty = upload_file(context, UploadFile{file("Makefile", ""), bucket_, "Makefile", RemoteConflict::Overwrite});
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(object("Makefile"), "");
}

// Exactly the threshold goes in parts, one byte less in one request.
TEST_F(UploadTest, ThresholdChoosesTheRequest) {
  const std::string data = random_bytes(5 * kMiB, 2);
  for (std::uint64_t size : {5 * kMiB, 5 * kMiB - 1}) {
    JobProgress progress;
    S3Client client = direct();
    UploadContext context{client, settings_, token_, progress};
    const std::string key = "t" + std::to_string(size);
    auto outcome = upload_file(context, UploadFile{file(key, data.substr(0, size)), bucket_, key});
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(progress.multipart.load(), size == 5 * kMiB);
    auto meta = head(key);
    ASSERT_TRUE(meta && meta->etag);
    EXPECT_EQ(meta->etag->find('-') != std::string::npos, size == 5 * kMiB) << *meta->etag;
    EXPECT_EQ(object(key), data.substr(0, size));
  }
}

TEST_F(UploadTest, MultipartPartsInFlightAssembleTheFile) {
  settings_.part_concurrency = 3;
  const std::string data = random_bytes(12 * kMiB + 17, 3);
  auto outcome = run(direct(), file("big.bin", data), "big.bin");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(object("big.bin"), data);
  EXPECT_NE(head("big.bin")->etag->find("-3"), std::string::npos);
  EXPECT_TRUE(progress_.multipart.load());
  EXPECT_EQ(progress_.bytes_done.load(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(open_uploads(), 0u);
}

TEST_F(UploadTest, SkipPolicyAndFolderMarkers) {
  ASSERT_TRUE(direct().put_object({bucket_, "kept", MemoryBody{"remote"}}, token_));
  auto skipped = run(direct(), file("kept", "local bytes"), "kept", RemoteConflict::Skip);
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->status, TransferStatus::Skipped);
  EXPECT_EQ(skipped->message, "An object with this key already exists.");
  EXPECT_EQ(progress_.bytes_total.load(), 11u);
  EXPECT_EQ(object("kept"), "remote");

  auto fresh = run(direct(), file("fresh", "new"), "fresh", RemoteConflict::Skip);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, TransferStatus::Completed);

  auto folder = run(direct(), dir_, "folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "\"" + dir_.string() + "\" is not a regular file.");

  S3Client client = direct();
  UploadContext context{client, settings_, token_, progress_};
  auto marker = upload_folder_marker(context, FolderMarker{bucket_, "empty/"});
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ(marker->status, TransferStatus::Completed);
  EXPECT_EQ(object("empty/"), "");
  auto again = upload_folder_marker(context, FolderMarker{bucket_, "empty/"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, TransferStatus::Skipped);
  EXPECT_EQ(again->message, "The folder already exists.");
}

// The connection is cut after the part was sent, again and again: the part
// is tried again (by the connection's own re-send and then by the part's
// retries), no send is counted twice, and the object is whole.
TEST_F(UploadTest, CutConnectionMidPartIsRetried) {
  const std::string data = random_bytes(11 * kMiB, 4);
  FaultProxy proxy("pass,pass,cut,cut,cut");  // create, part 1, part 2 cut three times
  auto outcome = run(via(proxy), file("cut.bin", data), "cut.bin");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(object("cut.bin"), data);
  EXPECT_EQ(progress_.bytes_done.load(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(proxy.count("partNumber=2"), 4u);
  EXPECT_FALSE(waits().empty());
  EXPECT_EQ(open_uploads(), 0u);
}

TEST_F(UploadTest, ThrottledPartsBackOffThenSucceedOrAbort) {
  const std::string data = random_bytes(6 * kMiB, 5);
  {
    FaultProxy proxy("pass,503,503,503");
    auto outcome = run(via(proxy), file("slow.bin", data), "slow.bin");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(object("slow.bin"), data);
    EXPECT_EQ(waits(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(progress_.bytes_done.load(), static_cast<std::int64_t>(data.size()));
  }
  waits_.clear();
  {
    JobProgress progress;
    FaultProxy proxy("pass,503,503,503,503");
    S3Client client = via(proxy);
    UploadContext context{client, settings_, token_, progress};
    auto outcome = upload_file(context, UploadFile{file("never.bin", data), bucket_, "never.bin"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::Throttled);
    EXPECT_EQ(waits(), (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(progress.bytes_done.load(), 0);  // every failed try took its bytes back
    EXPECT_EQ(proxy.count("DELETE"), 1u);
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_FALSE(head("never.bin"));
  }
}

TEST_F(UploadTest, RefusedPartAbortsAtOnceAndMissingUploadIdAbortsNothing) {
  const std::string data = random_bytes(6 * kMiB, 6);
  {
    FaultProxy proxy("pass,err=403:AccessDenied");
    auto outcome = run(via(proxy), file("denied.bin", data), "denied.bin");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::AccessDenied);
    EXPECT_TRUE(waits().empty());
    EXPECT_EQ(proxy.count("DELETE"), 1u);
    EXPECT_EQ(open_uploads(), 0u);
  }
  {
    FaultProxy proxy("noupload");
    auto outcome = run(via(proxy), file("noid.bin", data), "noid.bin");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::Service);
    EXPECT_EQ(outcome.error().message, "The service did not return an upload ID.");
    EXPECT_EQ(proxy.count("DELETE"), 0u);
  }
}

TEST_F(UploadTest, CancellationDuringPartsAbortsTheUpload) {
  settings_.part_concurrency = 2;
  const std::string data = random_bytes(11 * kMiB, 7);
  FaultProxy proxy("pass,slow30,slow30");  // the abort passes
  std::thread canceller([&] {
    wait_for([&] { return proxy.count("partNumber") >= 2; });
    token_.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto outcome = run(via(proxy), file("cancel.bin", data), "cancel.bin");
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(outcome.error().message, "The operation was cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
  wait_for([&] { return proxy.count("DELETE") == 1; });
  EXPECT_EQ(open_uploads(), 0u);
  EXPECT_FALSE(head("cancel.bin"));
}

TEST_F(UploadTest, CancellationDuringASingleRequest) {
  FaultProxy proxy("stall");
  std::thread canceller([&] {
    wait_for([&] { return proxy.count("PUT") >= 1; });
    token_.cancel();
  });
  auto outcome = run(via(proxy), file("small", "bytes"), "small");
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Cancelled);
}

// The completion goes out with the job's token and the first-byte limit.
// When its answer is lost, late or cancelled, the upload is aborted and the
// key looked at: the object the file's parts make means the upload is done;
// nothing there means it is not, and no upload is left either way.
TEST_F(UploadTest, CompletionWithoutAnAnswerIsSettledByWhatIsThere) {
  enum class Cancel { No, OnceCompleted, OnceSent };
  struct Case {
    std::string name;
    std::string fault;  // of the completion
    Cancel cancel;
    std::optional<ErrorCode> error;  // none: the upload is done
  };
  const Case kCases[] = {
      {"answer lost", "lost", Cancel::No, std::nullopt},
      {"answer after the limit", "slow30", Cancel::No, std::nullopt},
      {"cancelled once the server completed", "slow30", Cancel::OnceCompleted, std::nullopt},
      {"cancelled before the server saw it", "hold", Cancel::OnceSent, ErrorCode::Cancelled},
      {"never reached the server", "hold", Cancel::No, ErrorCode::Timeout},
  };
  const std::string data = random_bytes(6 * kMiB, 23);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "settled-" + std::to_string(i) + ".bin";
    FaultProxy proxy("when:POST /" + bucket_ + "/" + key + "?uploadId:" + c.fault);
    // Only the cases whose completion gets no answer in time end by the
    // limit; every other request answers well within it.
    const bool limited = c.fault != "lost" && c.cancel == Cancel::No;
    ScopedFirstByteLimit limit(limited ? 10s : 600s);
    const S3Client client = via(proxy);
    rt::CancellationToken token;
    JobProgress progress;
    UploadContext context{client, settings_, token, progress};
    std::thread canceller;
    if (c.cancel != Cancel::No) {
      canceller = std::thread([&] {
        wait_for([&] { return c.cancel == Cancel::OnceSent ? proxy.count("?uploadId=") >= 1 : head(key).has_value(); });
        token.cancel();
      });
    }
    auto outcome = upload_file(context, UploadFile{file(key, data), bucket_, key});
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(open_uploads(), 0u);
    EXPECT_EQ(proxy.count("uploadId="), 4u);  // two parts, the completion, the abort
    if (!c.error) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(outcome->status, TransferStatus::Completed);
      EXPECT_TRUE(object(key) == data);
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, *c.error) << outcome.error().message;
    EXPECT_FALSE(head(key));
  }
}

// The wait for the completion's answer is sized to the upload. A server
// that assembles the object before it answers, silent for longer than the
// client's own limit, completes the upload (nothing is aborted); one that
// never answers still ends, at the sized limit, and leaves no upload. One
// whose completion had taken the upload when the abort came (the abort
// finds none) but writes the object only later is waited for.
TEST_F(UploadTest, CompletionWaitIsSizedToTheUpload) {
  // 3 s, and 4 s for each MiB: the 6 MiB in two parts wait 27.2 s.
  ScopedFirstByteLimit limit(3s);
  ScopedAnswerWaitPerMib per_mib(4s);
  struct Case {
    std::string name;
    std::string completion;  // its fault
    std::string abort;       // its fault, or ""
    bool done;
    std::size_t requests;  // naming the upload: two parts, the completion and any abort
  };
  const Case kCases[] = {
      {"assembled after the client's limit", "late8", "", true, 3},
      {"never answered", "hold", "", false, 4},
      {"taken by the completion before the abort, written after it", "late35", "err=404:NoSuchUpload", true, 4},
  };
  const std::string data = random_bytes(6 * kMiB, 24);
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "sized-" + std::to_string(i) + ".bin";
    std::string plan = "when:POST /" + bucket_ + "/" + key + "?uploadId:" + c.completion;
    if (!c.abort.empty()) plan += ",when:DELETE /" + bucket_ + "/" + key + "?uploadId:" + c.abort;
    FaultProxy proxy(plan);
    const S3Client client = via(proxy);
    rt::CancellationToken token;
    JobProgress progress;
    UploadContext context{client, settings_, token, progress};
    // A deadline of the test's own: a limit that never fires ends as a
    // cancellation, not at the run's time limit.
    std::atomic<bool> ended{false};
    std::thread deadline([&] {
      const auto until = std::chrono::steady_clock::now() + 120s;
      while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
      if (!ended) token.cancel();
    });
    auto outcome = upload_file(context, UploadFile{file(key, data), bucket_, key});
    ended = true;
    deadline.join();
    EXPECT_EQ(open_uploads(), 0u);
    if (c.done) {
      ASSERT_TRUE(outcome) << outcome.error().message << " " << outcome.error().detail.value_or("");
      EXPECT_TRUE(object(key) == data);
      EXPECT_EQ(proxy.count("uploadId="), c.requests);
      continue;
    }
    EXPECT_EQ(proxy.count("uploadId="), c.requests);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::Timeout);
    EXPECT_EQ(outcome.error().message, "The request timed out.");
    EXPECT_NE(outcome.error().detail.value_or("").find("no answer arrived within 27 s"), std::string::npos)
        << outcome.error().detail.value_or("");
    EXPECT_FALSE(head(key));
  }
}

// A file that changes while its parts are sent is never assembled: the
// upload is aborted and the key keeps what it held before.
TEST_F(UploadTest, FileChangedDuringMultipartUploadIsAborted) {
  ASSERT_TRUE(direct().put_object({bucket_, "changing.bin", MemoryBody{"previous"}}, token_));
  const std::string data = random_bytes(11 * kMiB, 8);
  const fs::path path = file("changing.bin", data);
  FaultProxy proxy("pass,slow2");  // the answer to part 1 waits while the file changes
  std::thread writer([&] {
    wait_for([&] { return proxy.count("partNumber=1") >= 1; });
    // Same size, other bytes at the end: a mix would look complete.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string tail(4096, 'X');
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(data.size() - tail.size())),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
  });
  auto outcome = run(via(proxy), path, "changing.bin");
  writer.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Integrity);
  EXPECT_EQ(outcome.error().message,
            "The file changed while it was being uploaded. Upload it again once it is no longer being modified.");
  EXPECT_FALSE(outcome.error().retryable);
  EXPECT_EQ(object("changing.bin"), "previous");
  EXPECT_EQ(open_uploads(), 0u);
}

// Every part after the replacement would come from the other file; the
// upload is aborted instead.
TEST_F(UploadTest, FileReplacedKeepingSizeAndTimeDuringMultipartUploadIsAborted) {
  for (const Replacement& r : kReplacements) {
    SCOPED_TRACE(r.name);
    const std::string key = std::string("replaced-") + r.name;
    const fs::path path = file(key, random_bytes(11 * kMiB, 12));
    FaultProxy proxy("pass,slow2");  // the answer to part 1 waits while the file is replaced
    std::thread replacer([&] {
      wait_for([&] { return proxy.count("partNumber=1") >= 1; });
      r.replace(path);
    });
    JobProgress progress;
    S3Client client = via(proxy);
    UploadContext context{client, settings_, token_, progress};
    auto outcome = upload_file(context, UploadFile{path, bucket_, key});
    replacer.join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::Integrity);
    EXPECT_FALSE(head(key));
    EXPECT_EQ(open_uploads(), 0u);
  }
}

// A single request can only be checked after the object is written; the
// object whose bytes may mix two versions of the file is removed again.
TEST_F(UploadTest, FileChangedDuringSingleRequestLeavesNoObject) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"touched",
       [](const fs::path& p) {
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"renamed-over", replace_by_rename},
      {"rewritten-in-place", rewrite_in_place_keeping_time},
  };
  for (const Case& c : cases) {
    const std::string data = random_bytes(100000, 9);
    const fs::path path = file(c.name, data);
    FaultProxy proxy("slow2");  // the PUT's answer waits while the file changes
    std::thread writer([&] {
      wait_for([&] { return proxy.count("PUT") >= 1; });
      c.change(path);
    });
    JobProgress progress;
    S3Client client = via(proxy);
    UploadContext context{client, settings_, token_, progress};
    auto outcome = upload_file(context, UploadFile{path, bucket_, c.name});
    writer.join();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().code, ErrorCode::Integrity) << c.name;
    EXPECT_EQ(progress.bytes_done.load(), static_cast<std::int64_t>(data.size())) << c.name;
    EXPECT_FALSE(head(c.name)) << c.name;
  }
}

// The client sends the PutObject again after a 503: the first send's bytes
// are taken back, so the count ends at the file size.
TEST_F(UploadTest, ClientResendCountsNoByteTwice) {
  const std::string data = random_bytes(3000000, 10);
  FaultProxy proxy("503");
  JobProgress progress;
  S3Client client = via(proxy, 2);
  UploadContext context{client, settings_, token_, progress};
  auto outcome = upload_file(context, UploadFile{file("resent", data), bucket_, "resent"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(progress.bytes_done.load(), static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(proxy.count("PUT"), 2u);
  EXPECT_EQ(object("resent"), data);
}

}  // namespace
}  // namespace orvane

/*
 * Downloads objects with download_file into a temporary folder and checks the returned outcome,
 * the bytes on disk and the names left behind. Requests go straight to the moto server or through
 * a FaultProxy, whose plan string gives one action per request in order and lets later requests
 * pass once it is used up. The fixture's cancellation token and progress counters are shared with
 * the download, so a helper thread can wait for the first bytes to arrive and then cancel, replace
 * the object or create a file. Such a thread has to be joined before its results are checked.
 * Listing the whole folder afterwards also reveals a partial file that was not cleaned up.
 */
#include "transfers/download.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "s3_test_support.hpp"
#include "transfers/paths.hpp"
#include "transfers/tests/bucket_fixture.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace sdk;
using namespace sdk::s3test;
using aws::testing::FaultProxy;
using orvane::testing::folder_entries;
using namespace std::chrono_literals;

class DownloadTest : public orvane::testing::BucketFolderTest {
 protected:
  DownloadTest() : BucketFolderTest("downloads") {}

  void SetUp() override {
    BucketFolderTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the upload would run against a half-prepared bucket.
    if (HasFatalFailure()) return;
    data_ = random_bytes(600000, 11);  // more than two write buffers
    put("obj", data_);
  }

  // Calls in one test share the token, progress counters and job id, so a second run does not
  // start from a fresh state. Tests that look at progress_ therefore do so after a single run.
  Result<JobOutcome> run(const S3Client& client, const std::string& key, const fs::path& target,
                         LocalConflict conflict = LocalConflict::Rename) {
    DownloadContext context{client, token_, progress_, job_id_};
    return download_file(context, Download{bucket_, key, target, conflict});
  }

  std::string data_;
  // Part of the partial file's name, together with the target. Keeping it fixed for the test lets
  // a test compute that name before the download starts.
  Uuid job_id_ = Uuid::new_v4();
};

TEST_F(DownloadTest, SavesTheObjectWithItsTimeAndLeavesNoPartialFile) {
  S3Client client = make_client(moto().endpoint);
  // Neither parent folder exists yet, so the download has to create both.
  const fs::path target = dir_ / "sub" / "deeper" / "obj.bin";
  auto outcome = run(client, "obj", target);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, TransferStatus::Completed);
  EXPECT_FALSE(outcome->message);
  EXPECT_EQ(read_file(target), data_);
  EXPECT_EQ(progress_.bytes_done.load(), static_cast<std::int64_t>(data_.size()));
  EXPECT_EQ(progress_.bytes_total.load(), data_.size());
  EXPECT_EQ(folder_entries(target.parent_path()), std::vector<std::string>{"obj.bin"});

  // The expected file time is the object's own Last-Modified, fetched separately, and not the
  // moment of the download.
  HeadObjectRequest head{bucket_, "obj"};
  auto meta = client.head_object(head, token_);
  ASSERT_TRUE(meta && meta->last_modified);
  auto when = parse_http_date(*meta->last_modified);
  ASSERT_TRUE(when);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // HTTP dates carry whole seconds, so the comparison is made in seconds and leaves the file's
  // nanoseconds out.
  EXPECT_EQ(st.st_mtim.tv_sec, std::chrono::floor<std::chrono::seconds>(when->time_since_epoch()).count());
}

TEST_F(DownloadTest, EmptyObjectsAndFolderMarkers) {
  put("empty", "");
  S3Client client = make_client(moto().endpoint);
  auto outcome = run(client, "empty", dir_ / "empty");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(read_file(dir_ / "empty"), "");

  fs::create_directories(dir_ / "photos" / "2024");
  for (int i = 0; i < 2; ++i) {  // also when the folder already exists
    // The test puts no object under this key, so success shows that a key ending in a slash is
    // treated as a folder, not fetched as a file. An existing folder is then the wanted result,
    // which is why even Skip reports Completed.
    auto marker = run(client, "photos/2024/", dir_ / "photos" / "2024", LocalConflict::Skip);
    ASSERT_TRUE(marker) << marker.error().message;
    EXPECT_EQ(marker->status, TransferStatus::Completed);
    EXPECT_FALSE(marker->message);
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "photos" / "2024"));
}

// The steps build on each other: a.txt must keep "old" through the rename and the skip before the
// last step overwrites it.
TEST_F(DownloadTest, ConflictPoliciesBeforeTheTransfer) {
  S3Client client = make_client(moto().endpoint);
  write_file(dir_ / "a.txt", "old");
  fs::create_directories(dir_ / "folder");

  auto renamed = run(client, "obj", dir_ / "a.txt", LocalConflict::Rename);
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->message, "Saved as \"a (1).txt\".");
  EXPECT_EQ(read_file(dir_ / "a.txt"), "old");
  EXPECT_EQ(read_file(dir_ / "a (1).txt"), data_);

  auto skipped = run(client, "obj", dir_ / "a.txt", LocalConflict::Skip);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, TransferStatus::Skipped);
  EXPECT_EQ(skipped->message, "A file with this name already exists.");
  auto skipped_folder = run(client, "obj", dir_ / "folder", LocalConflict::Skip);
  ASSERT_TRUE(skipped_folder);
  EXPECT_EQ(skipped_folder->status, TransferStatus::Skipped);

  // Overwrite replaces a file but not a folder, and the clash is an error where Skip merely
  // reports it.
  auto onto_folder = run(client, "obj", dir_ / "folder", LocalConflict::Overwrite);
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().code, ErrorCode::Conflict);
  EXPECT_EQ(onto_folder.error().message, "A folder with this name already exists.");

  auto overwritten = run(client, "obj", dir_ / "a.txt", LocalConflict::Overwrite);
  ASSERT_TRUE(overwritten) << overwritten.error().message;
  EXPECT_FALSE(overwritten->message);
  EXPECT_EQ(read_file(dir_ / "a.txt"), data_);

  // The exact list also proves that the skipped and refused runs left nothing behind. The names
  // are in byte order, where a space comes before a dot.
  EXPECT_EQ(folder_entries(dir_), (std::vector<std::string>{"a (1).txt", "a.txt", "folder"}));
}

TEST_F(DownloadTest, MissingObjectFailsAndLeavesTheFolderAsItWas) {
  S3Client client = make_client(moto().endpoint);
  auto outcome = run(client, "no-such-key", dir_ / "x");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().code == ErrorCode::NoSuchKey || outcome.error().code == ErrorCode::NotFound);
  EXPECT_TRUE(folder_entries(dir_).empty());
}

// The proxy sends the headers and half of the body, then closes: each cut
// is resumed from the bytes on disk with a Range guarded by If-Match.
TEST_F(DownloadTest, CutStreamsResumeFromThePartialFile) {
  // Each cut delivers half of what was asked for, so the 600000 bytes reach 300000, 450000 and
  // 525000. The fourth request finds the plan used up and brings the last 75000.
  FaultProxy proxy("truncate,truncate,truncate");
  S3Client client = via(proxy);
  const fs::path target = dir_ / "resumed.bin";
  auto outcome = run(client, "obj", target);
  ASSERT_TRUE(outcome) << outcome.error().message << " " << outcome.error().detail.value_or("");
  EXPECT_EQ(read_file(target), data_);
  // Equality shows that bytes kept from before a cut are not counted again on resume.
  EXPECT_EQ(progress_.bytes_done.load(), static_cast<std::int64_t>(data_.size()));
  EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"resumed.bin"});

  std::string log = read_file(proxy.log);
  std::vector<std::string> gets;
  std::size_t pos = 0;
  // The search goes on from the end of the line just taken, so one request yields one entry. On a
  // last line without a newline, end is npos, which substr clips and the next find answers with
  // npos, ending the loop.
  while ((pos = log.find("GET ", pos)) != std::string::npos) {
    auto end = log.find('\n', pos);
    gets.push_back(log.substr(pos, end - pos));
    pos = end;
  }
  ASSERT_EQ(gets.size(), 4u) << log;
  auto lower = [](std::string s) {
    // The unsigned char parameter matters because tolower is undefined for negative values other
    // than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // The first request has no ETag to compare with yet; the guard can come only from its response.
  EXPECT_EQ(lower(gets[0]).find("if-match"), std::string::npos);
  for (std::size_t i = 1; i < gets.size(); ++i) {
    EXPECT_NE(lower(gets[i]).find("range"), std::string::npos) << gets[i];
    EXPECT_NE(lower(gets[i]).find("if-match"), std::string::npos) << gets[i];
  }
}

TEST_F(DownloadTest, SixCutsFailTheAttemptAsRetryable) {
  // Six halvings leave 9375 of the 600000 bytes. A seventh request would pass the proxy and
  // complete the file, so the failure shows that resuming is bounded within one attempt.
  FaultProxy proxy("truncate,truncate,truncate,truncate,truncate,truncate");
  S3Client client = via(proxy);
  auto outcome = run(client, "obj", dir_ / "never.bin");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Network);
  EXPECT_EQ(outcome.error().message, "The download stream was interrupted.");
  EXPECT_TRUE(outcome.error().retryable);
  EXPECT_TRUE(outcome.error().detail);
  EXPECT_TRUE(folder_entries(dir_).empty());
}

// Without an ETag a resumed response could belong to a replaced object of
// the same size; the attempt ends instead and the next one starts over.
TEST_F(DownloadTest, CutWithoutAnETagIsNotResumed) {
  FaultProxy proxy("truncate-noetag");
  S3Client client = via(proxy);
  auto outcome = run(client, "obj", dir_ / "unguarded.bin");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Network);
  EXPECT_EQ(outcome.error().message, "The download stream was interrupted.");
  EXPECT_TRUE(outcome.error().retryable);
  EXPECT_TRUE(folder_entries(dir_).empty());
  std::string log = read_file(proxy.log);
  EXPECT_EQ(log.find("GET "), log.rfind("GET ")) << log;  // one request only
}

TEST_F(DownloadTest, ObjectReplacedBeforeTheResumeIsNotSpliced) {
  // The object in the bucket stays as it was; the proxy itself answers the resume with 412, as a
  // service does when If-Match fails.
  FaultProxy proxy("truncate,err=412:PreconditionFailed");
  S3Client client = via(proxy);
  auto outcome = run(client, "obj", dir_ / "changed.bin");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::PreconditionFailed);
  EXPECT_EQ(outcome.error().message,
            "The object was modified during the download. Retry to download the new version.");
  // Not retryable although the message suggests a retry: starting over with the new version is
  // left to the user.
  EXPECT_FALSE(outcome.error().retryable);
  EXPECT_TRUE(folder_entries(dir_).empty());
}

// A link planted at the partial file's name would have the object written
// wherever it points, a leftover's truncation included.
TEST_F(DownloadTest, ALinkAtThePartialNameIsRefused) {
  S3Client client = make_client(moto().endpoint);
  const fs::path target = dir_ / "linked.bin";
  // The file sits beside the test folder, so it does not show up in the listing at the end.
  const fs::path victim = dir_.parent_path() / (dir_.filename().string() + "-victim");
  write_file(victim, "precious");
  // The link must be in place before the run, under the name derived from the same target and job
  // id that the download will use.
  fs::create_symlink(victim, partial_download_path(target, job_id_));
  auto outcome = run(client, "obj", target, LocalConflict::Overwrite);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Io);
  EXPECT_FALSE(outcome.error().retryable);
  EXPECT_EQ(read_file(victim), "precious");
  // An empty listing means the link itself was removed, while the file it pointed to kept its
  // content.
  EXPECT_TRUE(folder_entries(dir_).empty());
}

// The failure comes before any body byte, so there is nothing to continue from and the service's
// own error is passed on instead of the interrupted-stream one.
TEST_F(DownloadTest, FirstRequestFailureIsNotResumed) {
  FaultProxy proxy("503,503");
  S3Client client = via(proxy);
  auto outcome = run(client, "obj", dir_ / "x.bin");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Throttled);
  EXPECT_TRUE(outcome.error().retryable);
  EXPECT_TRUE(folder_entries(dir_).empty());
}

// A resumed response must belong to the object the first one came from,
// whatever the service made of If-Match. The proxy rewrites signed headers,
// so these run against the server without signature checks.
class ResumeIntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bucket_ = unique_bucket("resumes");
    ASSERT_TRUE(open().create_bucket({bucket_, std::nullopt}, token_));
    // The counter gives each test of this fixture in the process its own folder.
    static int n = 0;
    dir_ = sandbox_dir() / ("resumes-" + std::to_string(n++));
    fs::create_directories(dir_);
  }

  static S3Client open() { return make_client(moto_open().endpoint); }

  // Writes to one fixed key, so a second call replaces the object. It opens its own client, which
  // lets the replacer thread call it without sharing the download's client.
  void put(const std::string& body) {
    PutObjectRequest p;
    p.bucket = bucket_;
    p.key = "obj";
    p.body = MemoryBody{body};
    ASSERT_TRUE(open().put_object(p, token_));
  }

  std::string bucket_;
  fs::path dir_;
  rt::CancellationToken token_;
};

TEST_F(ResumeIntegrityTest, AResumeFromAnotherObjectIsRefused) {
  struct Case {
    std::string name;
    std::string plan;  // "GATE" stands for the gate file's path
    bool replace;      // the object is replaced (same size) before the resume is answered
    bool completes;
  };
  const Case cases[] = {
      {"If-Match ignored, object replaced", "truncate,noifmatch=GATE", true, false},
      {"If-Match ignored, object unchanged", "truncate,noifmatch", false, true},
      {"range of an object of another size", "truncate,badtotal", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = random_bytes(600000, 21);
    // Uploaded again in every pass, because the first case leaves a different object under the
    // key.
    put(data);
    // The element's distance from the array's start is its index, giving folders 0, 1 and 2. The
    // gate file lies next to the folder, outside the listing checked later.
    const fs::path folder = dir_ / std::to_string(&c - cases);
    fs::create_directories(folder);
    const fs::path gate = folder.string() + ".gate";
    std::string plan = c.plan;
    if (auto at = plan.find("GATE"); at != std::string::npos) plan.replace(at, 4, gate.string());

    FaultProxy proxy(plan, moto_open());
    S3ClientConfig config = moto_config();
    // A retry inside the client would use up a plan action and shift the rest, so one request has
    // to match one action.
    config.retry.max_attempts = 1;
    config.endpoint_url = proxy.endpoint;
    S3Client client = make_client(proxy.endpoint, config);
    // Fresh for each case: a count left from the previous pass would release the replacer before
    // this download had received anything.
    JobProgress progress;
    Uuid job_id = Uuid::new_v4();
    std::thread replacer([&] {
      if (!c.replace) return;
      while (progress.bytes_done.load() <= 0) std::this_thread::sleep_for(1ms);
      // The order is what makes the case work: bytes of the old object have arrived, then the new
      // one is put, and only then does the gate let the resume be answered. The equal size means
      // that a size check alone could not tell the two apart.
      put(random_bytes(data.size(), 22));
      write_file(gate, "");
    });
    DownloadContext context{client, token_, progress, job_id};
    auto outcome = download_file(context, Download{bucket_, "obj", folder / "obj.bin", LocalConflict::Overwrite});
    // Joined before the assertions, since a fatal one returns from the test and destroying a
    // joinable thread terminates the program.
    replacer.join();
    EXPECT_EQ(proxy.count("GET"), 2u);
    if (c.completes) {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(read_file(folder / "obj.bin"), data);
      continue;
    }
    ASSERT_FALSE(outcome);
    // Integrity, not PreconditionFailed: here the service accepted the resume, and the download
    // itself found that the response did not fit the first one.
    EXPECT_EQ(outcome.error().code, ErrorCode::Integrity) << outcome.error().message;
    EXPECT_FALSE(outcome.error().retryable);
    EXPECT_TRUE(folder_entries(folder).empty());
  }
}

// The second request is answered two seconds late, so a file created once
// the first half has arrived is there before the download ends.
class AppearingFileTest : public DownloadTest {
 protected:
  // The target is free when the download starts, so the check before the transfer finds no
  // conflict. The policy has to be applied again when the finished file is put in place.
  Result<JobOutcome> run_while_file_appears(LocalConflict conflict) {
    FaultProxy proxy("truncate,slow2");
    S3Client client = via(proxy);
    std::thread creator([&] {
      while (progress_.bytes_done.load() <= 0) std::this_thread::sleep_for(1ms);
      write_file(dir_ / "a.txt", "theirs");
    });
    auto outcome = run(client, "obj", dir_ / "a.txt", conflict);
    creator.join();
    return outcome;
  }
};

TEST_F(AppearingFileTest, SkipKeepsTheFileThatAppeared) {
  auto outcome = run_while_file_appears(LocalConflict::Skip);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->status, TransferStatus::Skipped);
  EXPECT_EQ(outcome->message, "A file with this name appeared during the download.");
  EXPECT_EQ(read_file(dir_ / "a.txt"), "theirs");
  EXPECT_EQ(folder_entries(dir_), std::vector<std::string>{"a.txt"});
}

// The free name is chosen at the end as well, so the file that appeared keeps its name and
// content.
TEST_F(AppearingFileTest, RenameSavesBesideTheFileThatAppeared) {
  auto outcome = run_while_file_appears(LocalConflict::Rename);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->message, "Saved as \"a (1).txt\".");
  EXPECT_EQ(read_file(dir_ / "a.txt"), "theirs");
  EXPECT_EQ(read_file(dir_ / "a (1).txt"), data_);
}

TEST_F(DownloadTest, CancellingWhileTheObjectArrivesRemovesThePartialFile) {
  // The resume's answer is delayed, so the cancel arrives while the download is waiting with half
  // of the object on disk.
  FaultProxy proxy("truncate,slow5");
  S3Client client = via(proxy);
  std::thread canceller([&] {
    while (progress_.bytes_done.load() <= 0) std::this_thread::sleep_for(1ms);
    token_.cancel();
  });
  auto outcome = run(client, "obj", dir_ / "cancelled.bin");
  canceller.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(outcome.error().message, "The operation was cancelled.");
  EXPECT_TRUE(folder_entries(dir_).empty());
}

// File names are commonly limited to 255 bytes. With 250 + 4 = 254 taken, a partial name made by
// adding a longer suffix to the target's name would not fit.
TEST_F(DownloadTest, LongTargetNamesCanBeDownloaded) {
  S3Client client = make_client(moto().endpoint);
  const std::string name = std::string(250, 'n') + ".bin";  // 254 bytes
  auto outcome = run(client, "obj", dir_ / name);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(read_file(dir_ / name), data_);
}

}  // namespace
}  // namespace orvane

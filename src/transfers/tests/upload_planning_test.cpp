/*
 * Checks that plan_uploads turns selected paths into upload jobs with the right keys, order,
 * statistics and refusals, without any network access. Each fixture test builds a real directory
 * tree below a private temporary root, runs the planner through plan() and compares the resulting
 * jobs or error with literal values. The trees are what the planner reads, so entries must exist
 * before plan() is called, and some tests add files between two calls to change the result. The
 * last test needs no tree and fixes the JSON form of the statistics.
 */
#include "transfers/upload_planning.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace orvane {
namespace {

namespace fs = std::filesystem;

class UploadPlanningTest : public ::testing::Test {
 protected:
  // The random number and the process ID in the name keep test processes that run at the same time
  // out of each other's trees.
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("orvane-plan-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(root_);
  }
  void TearDown() override {
    // With an error_code argument remove_all does not throw on a filesystem error, so a failed
    // cleanup cannot fail the test. It removes symbolic links themselves and never their targets,
    // which matters for the links to a parent folder and to /etc/hostname.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path touch(const fs::path& relative, const std::string& data = "") {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a plan can read its size. An existing file is truncated, and empty data still
    // creates a file of zero bytes.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  fs::path folder(const fs::path& relative) {
    fs::create_directories(root_ / relative);
    return root_ / relative;
  }

  // The options are taken by value, so filling in the default bucket leaves the caller's copy as
  // it was.
  Result<UploadPlan> plan(const std::vector<fs::path>& paths, UploadPlanOptions options = {}) {
    if (options.bucket.empty()) options.bucket = "bkt";
    return plan_uploads(paths, options);
  }

  static std::vector<std::string> keys(const UploadPlan& plan) {
    std::vector<std::string> out;
    for (const JobSpec& job : plan.jobs) out.push_back(job.key);
    return out;
  }

  fs::path root_;
};

// Some names differ only in case (b and B, Thumbs.db and THUMBS.DB), so the tree needs a
// case-sensitive filesystem. The system file rule matches the exact spelling: THUMBS.DB is
// planned.
TEST_F(UploadPlanningTest, KeysOrderStatsAndJobs) {
  touch("data/photos/2024/a.jpg", "jpeg!");
  folder("data/photos/empty");
  touch("data/photos/b", "1");
  touch("data/photos/B", "22");
  touch("data/photos/a", "333");
  touch("data/photos/a b", "4444");
  touch("data/photos/Thumbs.db", "skip");
  touch("data/photos/THUMBS.DB", "kept");
  touch("data/photos/desktop.ini/inside.txt", "skipped with its folder");
  touch("data/photos/.hidden", "h");
  fs::create_symlink(root_ / "data/photos/a", root_ / "data/photos/link");
  // This link leads back to an ancestor of the folder being walked; following it would visit the
  // same tree again and again.
  fs::create_directory_symlink(root_ / "data", root_ / "data/photos/loop");
  const fs::path notes = touch("data/notes.txt", "notes");

  // A prefix gives the same keys with or without its trailing slash.
  for (const std::string prefix : {"backup", "backup/"}) {
    UploadPlanOptions options;
    options.prefix = prefix;
    options.conflict = RemoteConflict::Skip;
    auto planned = plan({root_ / "data/photos", notes}, options);
    ASSERT_TRUE(planned) << planned.error().message;
    // Entries of a folder are in byte order, '.' before digits, capitals and small letters, with
    // subfolders sorted among the files. The selections themselves keep the order given: notes.txt
    // comes last although it sorts before photos.
    EXPECT_EQ(keys(*planned), (std::vector<std::string>{
                                  "backup/photos/.hidden",
                                  "backup/photos/2024/a.jpg",
                                  "backup/photos/B",
                                  "backup/photos/THUMBS.DB",
                                  "backup/photos/a",
                                  "backup/photos/a b",
                                  "backup/photos/b",
                                  "backup/photos/empty/",
                                  "backup/notes.txt",
                              }));
    const UploadStats& stats = planned->stats;
    // Eight files and three folders (photos, 2024, empty) with 25 bytes, then two links and two
    // system entries skipped. The desktop.ini folder counts as one skipped entry, and neither it
    // nor the file inside adds to the other counts.
    EXPECT_EQ(stats, (UploadStats{8, 3, 5 + 1 + 2 + 3 + 4 + 4 + 1 + 5, 2, 2}));
  }

  // An empty prefix adds no leading slash. Without notes.txt the order above still holds, so index
  // 1 is 2024/a.jpg and index 7 the marker for the empty folder.
  auto planned = plan({root_ / "data/photos"}, {"bkt", "", RemoteConflict::Skip});
  ASSERT_TRUE(planned);
  const JobSpec& file = planned->jobs[1];
  EXPECT_EQ(file.name, "a.jpg");
  EXPECT_EQ(file.key, "photos/2024/a.jpg");
  EXPECT_EQ(file.destination, "photos/2024/a.jpg");
  EXPECT_EQ(file.bucket, "bkt");
  EXPECT_EQ(file.source_path, root_ / "data/photos/2024/a.jpg");
  EXPECT_EQ(file.bytes_total, 5u);
  EXPECT_EQ(file.kind, TransferKind::Upload);
  EXPECT_EQ(file.action, JobAction(UploadFile{root_ / "data/photos/2024/a.jpg", "bkt", "photos/2024/a.jpg",
                                               RemoteConflict::Skip}));
  const JobSpec& marker = planned->jobs[7];
  EXPECT_EQ(marker.name, "empty");
  EXPECT_EQ(marker.source_path, root_ / "data/photos/empty");
  EXPECT_EQ(marker.bytes_total, 0u);
  EXPECT_EQ(marker.action, JobAction(FolderMarker{"bkt", "photos/empty/"}));
}

TEST_F(UploadPlanningTest, FolderMarkersOnlyForFoldersWithoutContent) {
  folder("empty");
  folder("outer/inner");
  touch("thumbs/Thumbs.db", "x");
  // folder() runs first because create_symlink does not create missing parents.
  fs::create_symlink("/etc/hostname", folder("linked") / "only-link");
  struct Case {
    const char* name;
    fs::path selected;
    bool ignore_system_files;
    std::vector<std::string> keys;
    UploadStats stats;
  };
  // The statistics are files, folders, bytes, skipped links and skipped system files. In the
  // second case outer counts as a folder but gets no marker, since the key of inner already
  // implies it.
  const Case cases[] = {
      {"empty folder", root_ / "empty", true, {"empty/"}, {0, 1, 0, 0, 0}},
      {"only an empty subfolder", root_ / "outer", true, {"outer/inner/"}, {0, 2, 0, 0, 0}},
      {"only a system file, skipped", root_ / "thumbs", true, {"thumbs/"}, {0, 1, 0, 0, 1}},
      {"only a system file, kept", root_ / "thumbs", false, {"thumbs/Thumbs.db"}, {1, 1, 1, 0, 0}},
      {"only a link", root_ / "linked", true, {"linked/"}, {0, 1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    UploadPlanOptions options;
    options.ignore_system_files = c.ignore_system_files;
    auto planned = plan({c.selected}, options);
    ASSERT_TRUE(planned) << c.name << ": " << planned.error().message;
    EXPECT_EQ(keys(*planned), c.keys) << c.name;
    EXPECT_EQ(planned->stats, c.stats) << c.name;
  }
  // A selected file named like a system file is uploaded: the rule is for
  // folder entries only.
  auto selected = plan({root_ / "thumbs/Thumbs.db"});
  ASSERT_TRUE(selected);
  EXPECT_EQ(keys(*selected), std::vector<std::string>{"Thumbs.db"});
}

// Two files and the marker for f/3 make exactly three jobs, which is allowed; the folder f adds
// none. The extra file is the fourth, so the cap covers all selections together.
TEST_F(UploadPlanningTest, JobCapCountsFilesAndMarkers) {
  touch("f/1");
  touch("f/2");
  folder("f/3");
  UploadPlanOptions options;
  options.max_jobs = 3;
  auto exact = plan({root_ / "f"}, options);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->jobs.size(), 3u);
  touch("extra");
  auto over = plan({root_ / "f", root_ / "extra"}, options);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(over.error().message, "That selection has more than 3 files. Upload it in smaller parts.");
  EXPECT_EQ(UploadPlanOptions{}.max_jobs, 200000u);
}

// Two folders with one name from different places would write the same keys:
// the plan is refused rather than one file silently replacing the other.
TEST_F(UploadPlanningTest, SameNamedSelectionsThatCollideAreRefused) {
  touch("one/photos/a.jpg", "first");
  touch("two/photos/a.jpg", "second");
  touch("three/photos/b.jpg", "other");
  auto clash = plan({root_ / "one/photos", root_ / "two/photos"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, ErrorCode::InvalidInput);
  EXPECT_NE(clash.error().message.find("\"photos/a.jpg\""), std::string::npos) << clash.error().message;

  auto merged = plan({root_ / "one/photos", root_ / "three/photos"});
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(keys(*merged), (std::vector<std::string>{"photos/a.jpg", "photos/b.jpg"}));

  // The same source file reached twice is no clash: it is planned once.
  auto twice = plan({root_ / "one/photos", root_ / "one/photos"});
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(keys(*twice), std::vector<std::string>{"photos/a.jpg"});

  // A folder and a file inside it plan different keys.
  auto nested = plan({root_ / "one/photos", root_ / "one/photos/a.jpg"});
  ASSERT_TRUE(nested);
  EXPECT_EQ(keys(*nested), (std::vector<std::string>{"photos/a.jpg", "a.jpg"}));
}

TEST_F(UploadPlanningTest, RefusedSelections) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto pipe = plan({root_ / "pipe"});
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message, "\"" + (root_ / "pipe").string() + "\" is not a regular file.");

  // Inside a folder a FIFO is passed over, never opened.
  ASSERT_EQ(::mkfifo((folder("withpipe") / "p").c_str(), 0600), 0);
  touch("withpipe/real", "r");
  auto walked = plan({root_ / "withpipe"});
  ASSERT_TRUE(walked);
  EXPECT_EQ(keys(*walked), std::vector<std::string>{"withpipe/real"});

  auto root = plan({fs::path("/")});
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message, "\"/\" has a name that is not valid UTF-8.");

  auto missing = plan({root_ / "missing"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);

  // Each name stays below the usual 255-byte limit for one path component, but five of them exceed
  // the key limit together: "long/", 1250 letters, four slashes and "/file" make 1264 bytes
  // against 1024.
  const std::string long_name(250, 'n');
  fs::path deep = root_ / "long";
  for (int i = 0; i < 5; ++i) deep /= long_name;
  fs::create_directories(deep);
  auto long_marker = plan({root_ / "long"});
  ASSERT_TRUE(long_marker) << long_marker.error().message;  // a marker key is not checked here
  // The new file replaces the leaf folder's marker with a file key, and that key is checked.
  touch(deep.lexically_relative(root_) / "file");
  auto long_key = plan({root_ / "long"});
  ASSERT_FALSE(long_key);
  EXPECT_EQ(long_key.error().code, ErrorCode::InvalidInput);
  EXPECT_NE(long_key.error().message.find("1024"), std::string::npos);

  rt::CancellationToken cancelled;
  cancelled.cancel();
  UploadPlanOptions options;
  options.cancel = &cancelled;
  // The same folder was planned successfully above, so only the cancelled token can cause this
  // failure.
  auto stopped = plan({root_ / "withpipe"}, options);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::Cancelled);
}

TEST(UploadStatsTest, JsonKeysInOrder) {
  // Five different values make a swapped field visible, and comparing the dumped text also fixes
  // the key order.
  EXPECT_EQ(upload_stats_to_json(UploadStats{1, 2, 3, 4, 5}).dump(),
            R"({"files":1,"folders":2,"bytes":3,"skippedLinks":4,"skippedSystemFiles":5})");
}

}  // namespace
}  // namespace orvane

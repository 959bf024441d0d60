/*
 * Checks how unique_path picks a free name and how write_file_atomically replaces a file, using
 * real files and folders. Most tests compare the folder's full listing afterwards, so a leftover
 * temporary file shows up as an extra entry. DurableWriteTest routes write, fsync and rename
 * through CallLog, which records their order and can fail one of them. CallLog's state is static,
 * so SetUp resets it before each test and TearDown puts the former calls back.
 */
#include "storage/file_utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <regex>
#include <sstream>

#include "lib/tests/unprivileged.hpp"
#include "storage/tests/sandbox.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The iterator gives names in no fixed order, so they are sorted for comparison. It does list
// names that begin with a dot, so hidden leftovers are caught as well.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(UniquePathTest, NumbersTheNameBesideTakenOnes) {
  struct Case {
    std::vector<std::string> taken;
    std::string asked;
    std::string expected;
  };
  // The number goes before the last extension, but .tar and a compression suffix count as one
  // extension in any letter case. A leading dot starts a name and not an extension: ".bashrc" gets
  // its number at the end, and ".tar.gz" splits into ".tar" and ".gz".
  const Case kCases[] = {
      {{}, "free.txt", "free.txt"},
      {{"report.pdf", "report (1).pdf"}, "report.pdf", "report (2).pdf"},
      {{"backup.TAR.GZ"}, "backup.TAR.GZ", "backup (1).TAR.GZ"},
      {{"data.tar.zst"}, "data.tar.zst", "data (1).tar.zst"},
      {{"x.tar.bz2"}, "x.tar.bz2", "x (1).tar.bz2"},
      {{"x.Tar.Xz"}, "x.Tar.Xz", "x (1).Tar.Xz"},
      {{".tar.gz"}, ".tar.gz", ".tar (1).gz"},
      {{".bashrc"}, ".bashrc", ".bashrc (1)"},
      {{"Makefile"}, "Makefile", "Makefile (1)"},
      {{"a.b.c"}, "a.b.c", "a.b (1).c"},
      {{"trailing."}, "trailing.", "trailing (1)."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.asked);
    // A new folder for each case keeps the taken names of one from affecting the next.
    TempDir dir;
    for (const auto& t : c.taken) touch(dir / t);
    EXPECT_EQ(unique_path(dir / c.asked), dir / c.expected);
  }
}

TEST(UniquePathTest, ADanglingSymbolicLinkIsATakenName) {
  TempDir dir;
  // A check that follows links would call this name free, because the link's target does not
  // exist. The second link shows that numbered candidates are checked the same way.
  fs::create_symlink(dir / "nowhere", dir / "report.pdf");
  EXPECT_EQ(unique_path(dir / "report.pdf"), dir / "report (1).pdf");
  fs::create_symlink(dir / "nowhere-either", dir / "report (1).pdf");
  EXPECT_EQ(unique_path(dir / "report.pdf"), dir / "report (2).pdf");
}

TEST(UniquePathTest, FallsBackToARandomSuffixWhenAllNumbersAreTaken) {
  TempDir dir;
  touch(dir / "x");
  // Takes the plain name and every number from 1 to 9999, so the search runs out and a suffix of
  // 32 hex digits has to be used.
  for (int n = 1; n <= 9999; ++n) touch(dir / ("x (" + std::to_string(n) + ")"));
  std::string name = unique_path(dir / "x").filename();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(x \([0-9a-f]{32}\))"))) << name;
}

TEST(WriteFileAtomicallyTest, CreatesAndReplacesWithoutLeavingTemporaryFiles) {
  TempDir dir;
  auto target = dir / "report.json";
  ASSERT_TRUE(write_file_atomically(target, std::string_view("first version, long text")));
  EXPECT_EQ(read_all(target), "first version, long text");
  // The new text is shorter than the old one, so bytes surviving from the first version would be
  // noticed. Empty content must still produce a file.
  ASSERT_TRUE(write_file_atomically(target, std::string_view("second")));
  EXPECT_EQ(read_all(target), "second");
  ASSERT_TRUE(write_file_atomically(target, std::string_view("")));
  EXPECT_EQ(read_all(target), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"report.json"});
}

TEST(WriteFileAtomicallyTest, AReplacedFileKeepsItsPermissions) {
  TempDir dir;
  auto target = dir / "private.json";
  touch(target);
  // Replacement by rename puts a new file in the target's place, so the old mode survives only if
  // it is carried over to that file.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(write_file_atomically(target, std::string_view("new")));
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WriteFileAtomicallyTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir;
  auto missing = write_file_atomically(dir / "no-folder" / "a.json", std::string_view("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
  // Only the prefix is compared, since the rest of the text may differ between systems.
  EXPECT_TRUE(missing.error().message.starts_with("File system error: "))
      << missing.error().message;

  // A folder in the target's place: the rename fails after the bytes were written.
  fs::create_directory(dir / "taken");
  touch(dir / "taken" / "inside");
  auto over_folder = write_file_atomically(dir / "taken", std::string_view("x"));
  ASSERT_FALSE(over_folder.has_value());
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(entries(dir / "taken"), std::vector<std::string>{"inside"});
}

// Records the durability calls in order; `fail_file_sync` makes the file's
// fsync fail with EIO.
struct CallLog {
  // The replacements are plain function pointers without an object to hold state, so the log and
  // the switch have to be static.
  static inline std::vector<std::string> calls;
  static inline bool fail_file_sync = false;

  static bool is_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  }
  static ssize_t write(int fd, const void* data, std::size_t size) {
    // Writing may take several calls when the system accepts only part of the data. Consecutive
    // writes are recorded once, so the expected sequence does not depend on their number.
    if (calls.empty() || calls.back() != "write") calls.push_back("write");
    return ::write(fd, data, size);
  }
  static int fsync(int fd) {
    // The same fsync serves both the file and its folder; only the descriptor's type tells them
    // apart.
    bool folder = is_folder(fd);
    calls.push_back(folder ? "fsync folder" : "fsync file");
    if (!folder && fail_file_sync) {
      // Imitates the real call's way of failing: errno is set and -1 returned, without syncing.
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
  static int rename(const char* from, const char* to) {
    calls.push_back("rename");
    return ::rename(from, to);
  }
};

class DurableWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CallLog::calls.clear();
    CallLog::fail_file_sync = false;
    // The exchange returns the calls in use until now. TearDown runs even when an assertion ends
    // the test early, so later tests get them back.
    previous_ = exchange_durable_write_calls_for_testing({CallLog::write, CallLog::fsync, CallLog::rename});
  }
  void TearDown() override { exchange_durable_write_calls_for_testing(previous_); }
  DurableWriteCalls previous_{};
};

TEST_F(DurableWriteTest, TheDataIsSyncedBeforeTheRenameAndTheRenameAfter) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomically(dir / "a.json", std::string_view("content")));
  // Syncing the file first means the name can never point to content that a crash could lose.
  // Syncing the folder last makes the rename itself durable.
  EXPECT_EQ(CallLog::calls, (std::vector<std::string>{"write", "fsync file", "rename", "fsync folder"}));
  EXPECT_EQ(read_all(dir / "a.json"), "content");
}

TEST_F(DurableWriteTest, AFailedSyncLeavesTheTargetIntact) {
  TempDir dir;
  std::ofstream(dir / "a.json") << "old";
  CallLog::fail_file_sync = true;
  auto result = write_file_atomically(dir / "a.json", std::string_view("new content"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ErrorCode::Io);
  // The sequence ends at the failed sync: without a rename the old file stays in place, and the
  // listing below shows that the temporary one was removed.
  EXPECT_EQ(CallLog::calls, (std::vector<std::string>{"write", "fsync file"}));
  EXPECT_EQ(read_all(dir / "a.json"), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(WriteFileAtomicallyTest, AReadOnlyFolderIsRefused) {
  TempDir dir;
  fs::create_directory(dir / "ro");
  // Reading and entering are allowed but creating entries is not. The permission for others lets
  // an account that does not own the folder enter it.
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_exec);
  orvane::testing::let_others_pass(dir.path());
  Result<void> result;
  // Root ignores permission bits, so the write has to run without privileges for the refusal to
  // happen.
  ASSERT_EQ(orvane::testing::run_unprivileged(
                [&] { result = write_file_atomically(dir / "ro" / "a.json", std::string_view("x")); }),
            "");
  // Restored before the assertions, which may return early, so that the folder can still be
  // removed.
  fs::permissions(dir / "ro", fs::perms::owner_all);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ErrorCode::AccessDenied);
  EXPECT_TRUE(entries(dir / "ro").empty());
}

}  // namespace
}  // namespace orvane

/*
 * Exercises path grants against real files and links in a temporary folder, and the name
 * comparison on plain strings. The fixture builds a small tree before each of its tests, which
 * then start with an empty grant object. Refusal texts are compared in full, so a change of
 * wording in the code has to be made here too.
 */
#include "security/path_grants.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/tests/sandbox.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::string refusal(const std::string& path) {
  return "Orvane was not given access to \"" + path +
         "\". Choose it with the file picker or drag it onto the window.";
}

class PathGrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "photos" / "2024");
    // "photos2" begins with "photos", so a comparison by characters instead of names would let it
    // through a grant of "photos".
    fs::create_directories(dir_ / "photos2");
    touch(dir_ / "photos" / "2024" / "a.jpg");
    touch(dir_ / "photos2" / "a.jpg");
    touch(dir_ / "single.txt");
    touch(dir_ / "beside.txt");
  }
  std::string p(std::string_view rel) const { return (dir_ / rel).string(); }

  TempDir dir_;
  PathGrants grants_;
};

TEST_F(PathGrantsTest, AGrantedFolderPermitsWhatLiesBelowItOnly) {
  ASSERT_TRUE(grants_.grant_upload_paths({p("photos")}));
  struct Case {
    std::string path;
    bool permitted;
  };
  // In the fourth case, folding ".." as plain text would arrive at the granted photo, but the
  // system refuses to step through a.jpg as if it were a folder, so resolving fails.
  const Case kCases[] = {
      {p("photos"), true},
      {p("photos/2024/a.jpg"), true},
      {p("photos") + "//2024/./a.jpg", true},
      {p("photos2/a.jpg") + "/../../photos/2024/a.jpg",
       false},  // a file is no folder: does not resolve
      {p("photos2/../photos/2024/a.jpg"), true},
      {p("photos2/a.jpg"), false},
      {p("single.txt"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto checked = grants_.require_upload_grant(c.path);
    if (c.permitted) {
      ASSERT_TRUE(checked.has_value()) << checked.error().message;
      EXPECT_TRUE(checked->is_absolute());
    } else {
      ASSERT_FALSE(checked.has_value());
    }
  }
  auto refused = grants_.require_upload_grant(p("photos2/a.jpg"));
  EXPECT_EQ(refused.error().code, ErrorCode::PathNotPermitted);
  EXPECT_EQ(refused.error().message, refusal(p("photos2/a.jpg")));
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_FALSE(refused.error().detail.has_value());
}

TEST_F(PathGrantsTest, AGrantedFilePermitsNothingBesideIt) {
  ASSERT_TRUE(grants_.grant_upload_path(p("single.txt")));
  EXPECT_TRUE(grants_.require_upload_grant(p("single.txt")));
  // beside.txt exists, so the refusal comes from the grant check and not from a missing file. The
  // parent folder on the next line is refused because it has fewer names than the grant.
  EXPECT_FALSE(grants_.require_upload_grant(p("beside.txt")));
  EXPECT_FALSE(grants_.require_upload_grant(dir_.path()));
}

TEST_F(PathGrantsTest, LinksAreJudgedByWhereTheyLead) {
  ASSERT_TRUE(grants_.grant_upload_path(p("photos")));
  // "escape" lies under the granted folder by name but leads to photos2, so photos/escape/a.jpg
  // resolves to photos2/a.jpg and is refused. "into-photos" is the reverse: outside by name,
  // inside by target.
  fs::create_symlink(dir_ / "photos2", dir_ / "photos" / "escape");
  fs::create_directory_symlink(dir_ / "photos" / "2024", dir_ / "into-photos");
  EXPECT_FALSE(grants_.require_upload_grant(p("photos/escape/a.jpg")));
  auto via_link = grants_.require_upload_grant(p("into-photos/a.jpg"));
  ASSERT_TRUE(via_link.has_value());
  // The expected side is canonicalized too, since the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(*via_link, fs::canonical(dir_ / "photos" / "2024" / "a.jpg"));
}

TEST_F(PathGrantsTest, AMissingPathIsNotFoundWithThePathAsWritten) {
  // The doubled and trailing slashes must come back unchanged, which shows that the message is
  // built from the input and not from a normalized form.
  std::string missing = p("nope") + "//x/";
  for (auto result :
       {grants_.require_upload_grant(missing), grants_.require_download_grant(missing),
        grants_.grant_upload_path(missing), grants_.grant_download_folder(missing)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ErrorCode::NotFound);
    EXPECT_EQ(result.error().message, "The local path \"" + missing + "\" does not exist.");
  }
  EXPECT_EQ(grants_.require_upload_grant("").error().code, ErrorCode::NotFound);
}

TEST_F(PathGrantsTest, DownloadFoldersMustBeFoldersAndAreKeptApartFromUploads) {
  auto file = grants_.grant_download_folder(p("single.txt"));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(file.error().message, "The download destination must be a folder.");
  // The failed grant must leave no entry behind. The file exists, so the answer is
  // PathNotPermitted and not NotFound.
  EXPECT_EQ(grants_.require_download_grant(p("single.txt")).error().code,
            ErrorCode::PathNotPermitted);

  EXPECT_EQ(grants_.require_download_grant(p("photos")).error().message, refusal(p("photos")));
  ASSERT_TRUE(grants_.grant_download_folder(p("photos")));
  EXPECT_TRUE(grants_.require_download_grant(p("photos/2024")));
  // The folder is granted for download by now, but upload checks scan the other set.
  EXPECT_FALSE(grants_.require_upload_grant(p("photos/2024")));
}

TEST_F(PathGrantsTest, UploadPathsStopAtTheFirstFailureAndDropsSkipIt) {
  auto picked = grants_.grant_upload_paths({p("single.txt"), p("gone"), p("beside.txt")});
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error().code, ErrorCode::NotFound);
  // The list is worked in order: single.txt was granted before "gone" failed, and beside.txt was
  // not reached.
  EXPECT_TRUE(grants_.require_upload_grant(p("single.txt")));
  EXPECT_FALSE(grants_.require_upload_grant(p("beside.txt")));

  PathGrants fresh;
  auto dropped = fresh.grant_dropped_paths({p("photos2"), p("gone"), p("beside.txt")});
  EXPECT_EQ(dropped, (std::vector<std::string>{fs::canonical(dir_ / "photos2").string(),
                                               fs::canonical(dir_ / "beside.txt").string()}));
  EXPECT_TRUE(fresh.require_upload_grant(p("photos2/a.jpg")));
}

TEST_F(PathGrantsTest, NamesThatAreNotUtf8AreComparedByTheirBytes) {
  // Both names display as "a" plus U+FFFD, whose UTF-8 bytes are EF BF BD, so only the raw bytes
  // tell them apart. Comparing display texts would permit the second folder.
  fs::path granted = dir_ / "a\xFF";
  fs::path other = dir_ / "a\xFE";
  fs::create_directory(granted);
  fs::create_directory(other);
  ASSERT_TRUE(grants_.grant_download_folder(granted));
  EXPECT_TRUE(grants_.require_download_grant(granted));
  auto refused = grants_.require_download_grant(other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, refusal(p("a\xEF\xBF\xBD")));
}

TEST(PathIsWithinTest, ComparesNameByName) {
  struct Case {
    const char* path;
    const char* granted;
    bool within;
  };
  // "/data/x" is within "/data/" because the trailing slash adds no name, while "/database/x"
  // fails at its second name, "database" against "data". "/" covers every absolute path, being the
  // first name of each.
  const Case kCases[] = {
      {"/data", "/data", true},    {"/data/x", "/data", true},      {"/database/x", "/data", false},
      {"/data", "/data/x", false}, {"/anything/at/all", "/", true}, {"/data/x", "/data/", true},
      {"/Data/x", "/data", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.granted);
    EXPECT_EQ(path_is_within(c.path, c.granted), c.within);
  }
}

}  // namespace
}  // namespace orvane

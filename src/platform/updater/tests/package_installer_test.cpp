/*
 * Exercises unpacking, the folder swap and the installability check on real files in temporary
 * folders. The unpacking tests build archives in memory and compare folder snapshots, both of the
 * destination and of what lies beside it. The installation tests share a fixture that puts an
 * installation and its staging folder under one parent, and they steer or record the installer's
 * steps through the fault hook. Expected errors are matched by a fragment of their text, so
 * rewording a message in the installer means changing it here as well.
 */
#include "platform/updater/package_installer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/tests/unprivileged.hpp"
#include "platform/updater/tests/update_test_support.hpp"

namespace orvane::updater {
namespace {

namespace fs = std::filesystem;
using testing::make_installation;
using testing::make_package;
using testing::snapshot;
using testing::TarBuilder;
using testing::TempDir;
using testing::write_file;

// What one unpacking left behind, copied into maps so that it can be inspected after the temporary
// folder is gone.
struct Unpacked {
  std::expected<void, std::string> result;
  std::map<std::string, std::string> inside;
  std::map<std::string, std::string> outside;  // anything written beside the destination
};

// Unpacks into a fresh tmp/root/dest so that escapes to tmp/root show up.
Unpacked unpack(const std::string& tar_gz) {
  TempDir tmp;
  fs::path dest = tmp.path() / "root" / "dest";
  write_file(tmp.path() / "pkg.tar.gz", tar_gz);
  fs::create_directories(dest);
  // The members of a braced list are evaluated from left to right, so both snapshots are taken
  // after the unpacking has run. Reordering the fields of Unpacked would break that.
  Unpacked out{unpack_package(tmp.path() / "pkg.tar.gz", dest), snapshot(dest), snapshot(tmp.path() / "root")};
  // The destination lies inside the root snapshot, so its own entries are dropped; what remains
  // has escaped.
  std::erase_if(out.outside, [](const auto& kv) { return kv.first.starts_with("dest"); });
  // Modes join the file map under made-up keys, written as decimal text: 0755 becomes "493". The
  // expectations pass through std::to_string as well, so both sides agree.
  if (out.result) {
    fs::path tool = dest / "bin/tool";
    if (fs::exists(tool)) out.inside["mode of bin/tool"] = std::to_string(static_cast<int>(fs::status(tool).permissions()));
    fs::path lib = dest / "lib/libx.so.1";
    if (fs::exists(lib)) out.inside["mode of lib/libx.so.1"] = std::to_string(static_cast<int>(fs::status(lib).permissions()));
  }
  return out;
}

TEST(UnpackTest, UnpacksFilesFoldersLinksAndLongNames) {
  // The last component has 124 characters (120 + 4), more than the 100 bytes of a ustar name
  // field, so the name has to travel in a pax header.
  std::string long_name = "deep/" + std::string(120, 'n') + ".txt";
  // No entry announces the folder "bin", so the unpacker must create it for the file. The mode
  // 04777 carries a set-user-ID bit and write access for everyone, both of which have to vanish.
  // "lib/up" climbs one level from inside "lib" and thus stays in the tree.
  auto unpacked = unpack(TarBuilder()
                           .file("./bin/tool", "#!/bin/sh\n", 04777)
                           .dir("lib/")
                           .file("lib/libx.so.1", "lib")
                           .symlink("lib/libx.so", "libx.so.1")
                           .symlink("lib/up", "../bin/tool")
                           .pax_file(long_name, "long")
                           .tar_gz());
  ASSERT_TRUE(unpacked.result) << unpacked.result.error();
  auto& files = unpacked.inside;
  EXPECT_EQ(files["bin/tool"], "#!/bin/sh\n");
  EXPECT_EQ(files["lib/libx.so"], "-> libx.so.1");
  EXPECT_EQ(files["lib/up"], "-> ../bin/tool");
  EXPECT_EQ(files[long_name], "long");
  // Set-id and world-write bits are dropped; executability is kept.
  EXPECT_EQ(files["mode of bin/tool"], std::to_string(0755));
  EXPECT_EQ(files["mode of lib/libx.so.1"], std::to_string(0644));
}

// The release script packs with GNU tar ("./" names, a "./" folder entry).
TEST(UnpackTest, UnpacksWhatTheReleaseScriptsTarWrites) {
  TempDir tmp;
  make_installation(tmp.path() / "tree", "program 2.0.0");
  fs::create_symlink("readme.txt", tmp.path() / "tree" / "share" / "README");
  std::string command = "tar --format=ustar --owner=0 --group=0 --numeric-owner --sort=name -C '" +
                        (tmp.path() / "tree").string() + "' -czf '" + (tmp.path() / "p.tar.gz").string() + "' .";
  ASSERT_EQ(std::system(command.c_str()), 0);
  fs::create_directories(tmp.path() / "out");
  auto result = unpack_package(tmp.path() / "p.tar.gz", tmp.path() / "out");
  ASSERT_TRUE(result) << result.error();
  // Comparing whole snapshots also catches extra entries and a changed link, not just missing
  // files.
  EXPECT_EQ(snapshot(tmp.path() / "out"), snapshot(tmp.path() / "tree"));
}

TEST(UnpackTest, RefusesEntriesThatLeaveTheTree) {
  struct Case {
    const char* name;
    TarBuilder tar;
    const char* error_part;
  };
  std::vector<Case> cases;
  cases.push_back({"absolute path", TarBuilder().file("/tmp/evil", "x"), "absolute path"});
  cases.push_back({"dot-dot", TarBuilder().file("../evil", "x"), "leaves the installation folder"});
  // Goes one level down and two up, ending one above the root, although the name starts
  // harmlessly.
  cases.push_back({"inner dot-dot", TarBuilder().file("a/../../evil", "x"), "leaves the installation folder"});
  cases.push_back({"absolute link", TarBuilder().symlink("l", "/etc"), "symbolic link that leaves"});
  // The target counts from the link's own folder: from "a", one ".." reaches the root and the
  // second leaves it.
  cases.push_back({"climbing link", TarBuilder().symlink("a/l", "../../evil"), "symbolic link that leaves"});
  cases.push_back({"late dot-dot link", TarBuilder().symlink("l", "a/../.."), "symbolic link that leaves"});
  // The link's target "d" is inside the tree, yet writing through it is refused all the same.
  cases.push_back({"through a link", TarBuilder().dir("d").symlink("l", "d").file("l/evil", "x"),
                   "passes through a symbolic link"});
  // As plain text "a/s/../evil" shortens to "a/evil", which is inside. Followed on disk, "a/s" is
  // the root and the next ".." lies above it, so shortening the name before checking would miss
  // the escape.
  cases.push_back({"through a link to outside",
                   TarBuilder().symlink("a/s", "..").file("a/s/../evil", "x"), "leaves the installation folder"});
  cases.push_back({"hard link", TarBuilder().file("f", "x").hardlink("h", "f"), "hard link"});
  cases.push_back({"twice", TarBuilder().file("f", "x").file("f", "y"), "more than once"});
  // The link already owns the name "f", so the file is a duplicate even though no "g" exists.
  cases.push_back({"file over link", TarBuilder().symlink("f", "g").file("f", "y"), "more than once"});
  // The system calls stop at a NUL byte that the checks would read past.
  const std::string dot_dot_nul("..\0", 3);
  // The string is built with an explicit length of 3 because a plain C string would end before the
  // NUL. A check sees a first component that differs from "..", while a system call would see just
  // "..".
  cases.push_back({"NUL in a pax name", TarBuilder().pax_file(dot_dot_nul + "/evil", "x"), "NUL byte"});
  // The pax linkpath record takes precedence over the "x" in the link's ordinary header.
  cases.push_back({"NUL in a pax link target", TarBuilder().pax_header("linkpath", dot_dot_nul).symlink("l", "x"),
                   "NUL byte"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unpacked = unpack(c.tar.tar_gz());
    ASSERT_FALSE(unpacked.result);
    EXPECT_NE(unpacked.result.error().find(c.error_part), std::string::npos) << unpacked.result.error();
    EXPECT_TRUE(unpacked.outside.empty());
    // The absolute path lies outside the temporary root, where the snapshot cannot see it, so it
    // is looked up directly. A file of that name left by something else would fail this test.
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
}

TEST(UnpackTest, RefusesDamagedArchives) {
  // The 2000 bytes fill four 512-byte blocks after a 512-byte header, so the cut at 1200 below
  // falls inside the file's data.
  std::string good = TarBuilder().file("f", std::string(2000, 'x')).tar();
  std::string bad_sum = good;
  // Changes the first letter of the entry's name from 'f' to 'g', which raises the header's byte
  // sum by one while the stored checksum stays the same.
  bad_sum[0] = 'g';
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  };
  const Case kCases[] = {
      {"plain tar", good, "not a gzip"},
      {"truncated", testing::gzip(good.substr(0, 1200)), "truncated"},
      {"damaged header", testing::gzip(bad_sum), "damaged header"},
      {"cut gzip stream", testing::gzip(good).substr(0, 40), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto unpacked = unpack(c.bytes);
    ASSERT_FALSE(unpacked.result);
    EXPECT_NE(unpacked.result.error().find(c.error_part), std::string::npos) << unpacked.result.error();
  }
}

class InstallPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_installation(app(), "program 1.0.0");
    // Staging has to share the installation's parent folder, as install_package requires.
    fs::create_directories(staging());
    before_ = snapshot(app());
  }
  fs::path app() const { return tmp_.path() / "app"; }
  fs::path staging() const { return tmp_.path() / ".app.update-test"; }
  // Copies fault_ at the time of the call, so a test must set it before calling install().
  InstallTarget target() const { return InstallTarget{app(), "orvane", fault_}; }
  std::expected<void, std::string> install(const std::string& package) {
    write_file(staging() / "package.tar.gz", package);
    return install_package(target(), staging(), staging() / "package.tar.gz");
  }
  TempDir tmp_;
  std::map<std::string, std::string> before_;
  std::function<bool(std::string_view)> fault_;
};

TEST_F(InstallPackageTest, ReplacesTheWholeInstallation) {
  auto result = install(make_package("program 1.1.0"));
  ASSERT_TRUE(result) << result.error();
  auto after = snapshot(app());
  EXPECT_EQ(after["orvane"], "program 1.1.0");
  EXPECT_EQ(after["share/readme.txt"], "readme of program 1.1.0");
  // Copying the new files over the old folder would leave such leftovers behind; swapping the
  // folders does not.
  EXPECT_FALSE(after.contains("old-only.txt"));
  EXPECT_TRUE(access((app() / "orvane").c_str(), X_OK) == 0);
}

TEST_F(InstallPackageTest, ReplacesWithoutAtomicExchangeToo) {
  // Failing just this step acts like a file system without the atomic exchange and sends the
  // installer down the path with two renames.
  fault_ = [](std::string_view step) { return step != "exchange"; };
  auto result = install(make_package("program 1.1.0"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(snapshot(app())["orvane"], "program 1.1.0");
}

TEST_F(InstallPackageTest, FailureAtAnyStepLeavesTheInstallationUnchanged) {
  struct Case {
    const char* name;
    std::string package;
    std::function<bool(std::string_view)> fault;
    const char* error_part;
  };
  // Cases with a hook use a good package and fail a chosen step; those with nullptr rely on a bad
  // package. "between the two renames" has to fail two steps: refusing "exchange" selects the
  // fallback, and refusing "moved-aside" stops it once the old folder has been moved away, so an
  // unchanged installation there proves the rollback.
  const Case kCases[] = {
      {"after unpacking", make_package("program 1.1.0"), [](std::string_view s) { return s != "unpacked"; },
       "injected"},
      {"before the swap", make_package("program 1.1.0"), [](std::string_view s) { return s != "before-swap"; },
       "injected"},
      {"between the two renames", make_package("program 1.1.0"),
       [](std::string_view s) { return s != "exchange" && s != "moved-aside"; }, "could not move the new installation in"},
      {"no marker", TarBuilder().file("orvane", "x", 0755).tar_gz(), nullptr, "marker"},
      {"no program", TarBuilder().file(".orvane-install", "").file("other", "x", 0755).tar_gz(), nullptr,
       "no executable program file"},
      {"program not executable", TarBuilder().file(".orvane-install", "").file("orvane", "x", 0644).tar_gz(), nullptr,
       "no executable program file"},
      {"hostile entry", TarBuilder().file(".orvane-install", "").file("orvane", "x", 0755).file("../x", "").tar_gz(),
       nullptr, "leaves the installation folder"},
      {"a staged file's flush fails", make_package("program 1.1.0"),
       [](std::string_view s) { return s != "fsync tree/orvane"; }, "could not write \"orvane\""},
      {"the staged tree's flush fails", make_package("program 1.1.0"),
       [](std::string_view s) { return s != "fsync tree"; }, "could not flush"},
      {"the staging folder's flush fails", make_package("program 1.1.0"),
       [](std::string_view s) { return s != "fsync staging"; }, "could not flush"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left an unpacked tree here, and install_package needs a fresh
    // staging folder. The installation itself is not rebuilt: each case relies on the one before
    // having left it as it was.
    fs::remove_all(staging());
    fs::create_directories(staging());
    fault_ = c.fault;
    auto result = install(c.package);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(app()), before_);
  }
}

// Every staged file is written and flushed, then its folders and the tree,
// all before the swap; the folder that holds the installation is flushed
// after it, so the swap itself survives a power loss.
TEST_F(InstallPackageTest, FlushesTheStagedTreeBeforeTheSwapAndTheParentAfter) {
  std::vector<std::string> steps;
  // Serves as a recorder here: returning true lets every step succeed.
  fault_ = [&](std::string_view step) {
    steps.emplace_back(step);
    return true;
  };
  auto result = install(make_package("program 1.1.0"));
  ASSERT_TRUE(result) << result.error();
  // The match is exact, so adding, renaming or reordering a step in the installer, or an entry in
  // the test package, changes this list. "fsync staging" comes a second time at the end because
  // the exchange alters an entry in the staging folder as well as in the parent.
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "write tree/.orvane-install", "fsync tree/.orvane-install", "write tree/orvane",
                       "fsync tree/orvane", "write tree/share/readme.txt", "fsync tree/share/readme.txt",
                       "fsync tree", "fsync tree/share", "unpacked", "fsync tree", "fsync staging", "before-swap",
                       "exchange", "fsync parent", "fsync staging"}));
}

TEST(CheckInstallableTest, RefusesFoldersThatAreNotSelfUpdating) {
  TempDir tmp;
  // The program file is present and executable, which leaves the absent marker as the reason for
  // refusal.
  write_file(tmp.path() / "bin" / "orvane", "x", 0755);
  auto result = check_installable(InstallTarget{tmp.path() / "bin", "orvane", nullptr});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("This installation cannot update itself"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("package manager"), std::string::npos);

  auto missing = check_installable(InstallTarget{tmp.path() / "nowhere", "orvane", nullptr});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("could not be found"), std::string::npos);
}

TEST(CheckInstallableTest, RefusesFoldersThisUserCannotWrite) {
  TempDir tmp;
  make_installation(tmp.path() / "app", "program 1.0.0");
  // Takes write permission from everyone, the owner included. Root ignores these bits, hence the
  // check runs unprivileged below.
  fs::permissions(tmp.path() / "app", static_cast<fs::perms>(0555));
  orvane::testing::let_others_pass(tmp.path());
  // Starts out as success and is filled through the captured reference. The callable therefore has
  // to run in this process; a write made in a child process would be lost and the refusal never
  // seen.
  std::expected<void, std::string> result;
  ASSERT_EQ(orvane::testing::run_unprivileged(
                [&] { result = check_installable(InstallTarget{tmp.path() / "app", "orvane", nullptr}); }),
            "");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("not writable"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace orvane::updater

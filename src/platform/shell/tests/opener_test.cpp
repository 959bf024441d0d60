// The opener on GIO: which URLs it hands to the system, and revealing an item
// when no file manager answers on the bus (its folder is opened instead).
// The default handlers are a recorder script in a sandboxed XDG data folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shell/services.hpp"

namespace orvane::shell {
namespace {

class OpenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::filesystem::temp_directory_path() / ("orvane-opener-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    auto data = root_ / "data";
    auto config = root_ / "config";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    auto recorder = root_ / "record";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (root_ / "opened.txt").string() << "'\n";
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    std::ofstream(data / "applications" / "orvane-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\nExec=" << recorder.string()
        << " %u\nMimeType=inode/directory;x-scheme-handler/https;x-scheme-handler/mailto;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\ninode/directory=orvane-recorder.desktop\n"
                                            << "x-scheme-handler/https=orvane-recorder.desktop\n"
                                            << "x-scheme-handler/mailto=orvane-recorder.desktop\n";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "none").c_str(), 1);
    // No file manager answers: the bus address leads nowhere.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
    opener_ = make_gio_opener().release();
  }

  static void TearDownTestSuite() {
    delete opener_;
    std::filesystem::remove_all(root_);
  }

  static std::string opened(std::size_t lines) {
    auto file = root_ / "opened.txt";
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(file);
      std::stringstream buffer;
      buffer << in.rdbuf();
      std::string text = buffer.str();
      if (std::count(text.begin(), text.end(), '\n') >= static_cast<long>(lines)) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  static inline std::filesystem::path root_;
  static inline Opener* opener_ = nullptr;
};

TEST_F(OpenerTest, OnlyWebMailAndPhoneLinksAreOpened) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,x", "orvane://localhost/",
                          "smb://host/share", "no-scheme"}) {
    std::string error;
    EXPECT_FALSE(opener_->open_url(url, &error)) << url;
    EXPECT_TRUE(error.starts_with("refusing to open a URL with scheme")) << error;
  }
  std::string error;
  EXPECT_TRUE(opener_->open_url("https://example.com/a?b=c", &error)) << error;
  EXPECT_EQ(opened(1), "https://example.com/a?b=c\n");
  // A mail link reaches the mail program without its attachment field.
  EXPECT_TRUE(opener_->open_url("mailto:a@example.com?attach=/etc/passwd&subject=s", &error)) << error;
  EXPECT_EQ(opened(2), "https://example.com/a?b=c\nmailto:a@example.com?subject=s\n");
}

TEST_F(OpenerTest, RevealWithoutFileManagerOpensTheFolder) {
  auto folder = root_ / "downloads";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "report.pdf") << "x";
  std::filesystem::remove(root_ / "opened.txt");
  std::string error;
  EXPECT_TRUE(opener_->reveal_path(folder / "report.pdf", &error)) << error;
  // GIO hands local folders over as a path or a file URI.
  auto seen = opened(1);
  EXPECT_TRUE(seen == folder.string() + "\n" || seen == "file://" + folder.string() + "\n") << seen;
}

}  // namespace
}  // namespace orvane::shell

// Test support: a temporary folder per test, and HOME and the XDG folders
// pointed into one temporary folder per test program, so no test touches
// the real user's files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "lib/tests/temp_dir.hpp"

namespace orvane::testing {

// Points HOME and XDG_{DATA,CACHE,CONFIG,STATE,RUNTIME}_HOME/_DIR into a
// temporary folder for the whole test program. Register it once per
// program: ::testing::AddGlobalTestEnvironment(new SandboxEnvironment).
class SandboxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<TempDir>();
    auto set = [&](const char* name, const char* sub) {
      auto dir = root_->path() / sub;
      std::filesystem::create_directories(dir);
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
      ::setenv(name, dir.c_str(), 1);
    };
    set("HOME", "home");
    set("XDG_DATA_HOME", "home/.local/share");
    set("XDG_CACHE_HOME", "home/.cache");
    set("XDG_CONFIG_HOME", "home/.config");
    set("XDG_STATE_HOME", "home/.local/state");
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<TempDir> root_;
};

}  // namespace orvane::testing

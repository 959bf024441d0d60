#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvane {
namespace {

TEST(CommandTableTest, EveryAreaIsListedOnceWithUniqueNames) {
  std::set<std::string> names;
  for (const auto& entry : command_table()) {
    EXPECT_TRUE(names.insert(std::string(entry.name)).second) << entry.name;
    EXPECT_NE(entry.run, nullptr) << entry.name;
  }
  for (const char* name : {"get_settings", "update_settings", "clear_recent_activity", "app_info", "open_external",
                           "check_for_update", "install_update", "restart_app", "request_quit", "copy_sensitive"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

}  // namespace
}  // namespace orvane

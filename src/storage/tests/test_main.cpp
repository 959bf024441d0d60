#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "storage/tests/sandbox.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Info events too, without colour: tests read the log from standard output.
  orvane::log::install(*orvane::log::parse_filter("info"), /*color=*/false);
  ::testing::AddGlobalTestEnvironment(new orvane::testing::SandboxEnvironment);
  return RUN_ALL_TESTS();
}

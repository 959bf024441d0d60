#include <gtest/gtest.h>

#include "storage/tests/sandbox.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new orvane::testing::SandboxEnvironment);
  return RUN_ALL_TESTS();
}

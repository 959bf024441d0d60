// Test support: test programs that use the backup code run without the
// program's start-up, which initialises the cryptographic library; this
// environment does it in its place before the first test.
#include <gtest/gtest.h>
#include <sodium.h>

#include "credentials/crypto_library.hpp"

namespace {

class CryptoLibraryEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(orvane::init_crypto_library()); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new CryptoLibraryEnvironment);

}  // namespace

// 1: the library was initialised before this test asked.
TEST(CryptoLibrary, InitialisedBeforeTheFirstTest) { EXPECT_EQ(sodium_init(), 1); }

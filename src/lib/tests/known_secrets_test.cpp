#include "lib/known_secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/app_error.hpp"
#include "lib/log.hpp"
#include "lib/redact.hpp"

namespace orvane {
namespace {

class KnownSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override { forget_known_secrets(); }
  void TearDown() override { forget_known_secrets(); }
};

// A secret of a shape no pattern knows (an S3-compatible service's key)
// is masked exactly wherever it stands, also inside other text, once the
// program holds it; before that it passes.
TEST_F(KnownSecretsTest, ARememberedSecretIsMaskedWhereverItStands) {
  const std::string secret = "minio-Secret.value_2024";
  const std::string text = "signing with " + secret + " failed; key=x" + secret + "y (" + secret + ")";
  EXPECT_EQ(redact_secrets(text), text);
  remember_secret(secret);
  EXPECT_EQ(redact_secrets(text), "signing with [redacted] failed; key=x[redacted]y ([redacted])");
  const AppError error = AppError::full(ErrorCode::InvalidCredentials, "Refused " + secret + ".", secret, false);
  EXPECT_EQ(error.message, "Refused [redacted].");
  EXPECT_EQ(error.detail, "[redacted]");
}

// Copies that overlap or touch make one mask; the patterns run after the
// exact rule and leave its masks alone.
TEST_F(KnownSecretsTest, OverlappingCopiesMakeOneMask) {
  remember_secret("abcdefgh1234");
  remember_secret("1234wxyz5678");
  EXPECT_EQ(mask_known_secrets("<abcdefgh1234wxyz5678>"), "<[redacted]>");
  EXPECT_EQ(mask_known_secrets("abcdefgh1234abcdefgh1234"), "[redacted]");
  EXPECT_EQ(redact_secrets("password=#abcdefgh1234 ok"), "password=[redacted] ok");
}

// Values that would mask ordinary words, or that a mask would bring back,
// are not kept; nor are texts that are not UTF-8.
TEST_F(KnownSecretsTest, RefusesValuesItCannotMaskSafely) {
  for (const std::string value : {std::string("hunter2"), std::string("redacted"), std::string("[redacted]"),
                                  std::string("AKIA********"), std::string(kMaxKnownSecretBytes + 1, 'q'),
                                  std::string("abc\xff\xfe" "defgh")}) {
    remember_secret(value);
    EXPECT_FALSE(has_known_secrets()) << value;
  }
  remember_secret("hunter22");
  EXPECT_TRUE(has_known_secrets());
}

// At most kMaxKnownSecrets values are kept: the oldest remembered goes
// first, and remembering a value again makes it the newest.
TEST_F(KnownSecretsTest, KeepsTheNewestValues) {
  auto value = [](std::size_t n) { return "rotated-token-" + std::to_string(n); };
  remember_secret(value(0));
  remember_secret(value(1));
  for (std::size_t n = 2; n < kMaxKnownSecrets; ++n) remember_secret(value(n));
  remember_secret(value(0));  // used again: now the newest
  remember_secret(value(kMaxKnownSecrets));
  EXPECT_EQ(mask_known_secrets(value(0)), "[redacted]");
  EXPECT_EQ(mask_known_secrets(value(1)), value(1));
  EXPECT_EQ(mask_known_secrets(value(2)), "[redacted]");
  EXPECT_EQ(mask_known_secrets(value(kMaxKnownSecrets)), "[redacted]");
}

// A mask can join the text around it into a copy of another remembered
// value ("[redacted]" + "-tail9" holds "acted]-tail9"): that copy is masked
// too, so a second redaction changes nothing.
TEST_F(KnownSecretsTest, RedactionStaysCompleteWhenAMaskFormsAnotherSecret) {
  remember_secret("Zq9-first-secret");
  remember_secret("acted]-tail9");
  const std::string once = redact_secrets("x Zq9-first-secret-tail9 y");
  EXPECT_EQ(once, "x [red[redacted] y");
  EXPECT_EQ(redact_secrets(once), once);
}

// Log lines mask what the program holds in the message and in every field,
// before a long value is cut.
TEST_F(KnownSecretsTest, LogLinesMaskRememberedSecrets) {
  remember_secret("Tr0ub#4dor&3xyz");
  ::testing::internal::CaptureStdout();
  // The value's secret straddles the field's limit: cut first, its first
  // bytes would stand in the line.
  log::warn("orvane_lib::test", "process said Tr0ub#4dor&3xyz",
            {{"stderr", std::string(log::kMaxFieldBytes - 9, 'a') + "Tr0ub#4dor&3xyz"}, {"n", "Tr0ub#4dor&3xyz!"}});
  const std::string line = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(line.find("Tr0ub"), std::string::npos) << line;
  EXPECT_NE(line.find("process said [redacted] stderr=aaa"), std::string::npos) << line;
  EXPECT_NE(line.find(" n=[redacted]!"), std::string::npos) << line;
}

// Remembering and masking from many threads at once.
TEST_F(KnownSecretsTest, ThreadsRememberAndMaskAtOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int n = 0; n < 30; ++n) {  // 240 values in all: none is dropped
        const std::string value = "thread-" + std::to_string(t) + "-secret-" + std::to_string(n);
        remember_secret(value);
        const std::string out = redact_secrets("value " + value + " end");
        if (out != "value [redacted] end") ADD_FAILURE() << out;
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
}  // namespace orvane

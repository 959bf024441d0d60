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

// Values that would mask ordinary letters, or that a mask would bring back,
// are not kept; nor are texts that are not UTF-8.
TEST_F(KnownSecretsTest, RefusesValuesItCannotMaskSafely) {
  for (const std::string& value : {std::string("pw1"), std::string("dact"), std::string("redacted"),
                                  std::string("[redacted]"), std::string("AKIA********"),
                                  std::string(kMaxKnownSecretBytes + 1, 'q'), std::string("abc\xff\xfe" "defgh")}) {
    remember_secret(value);
    EXPECT_FALSE(has_known_secrets()) << value;
  }
  remember_secret("pw12");
  EXPECT_TRUE(has_known_secrets());
}

// A short secret (a local server's "test" or "secret", a 6-character key)
// is masked where a server quotes it as a word, and ordinary words, names
// and paths that hold it stay. It never hides the name that marks another
// value as a secret. Beside a longer secret's mask it is a word of its own,
// so masking again finds nothing new.
TEST_F(KnownSecretsTest, ShortSecretsAreMaskedAsWholeWords) {
  remember_secret("Ab1$xy");
  remember_secret("test");
  remember_secret("secret");
  remember_secret("minio-Secret.value_2024");
  const struct {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"The access key Ab1$xy is not valid.", "The access key [redacted] is not valid."},
      {"key=(Ab1$xy), user test!", "key=([redacted]), user [redacted]!"},
      {"latest tests contest test1 Ab1$xyz test_bucket test.txt a/test", "latest tests contest test1 Ab1$xyz "
       "test_bucket test.txt a/test"},
      {"client_secret=(Xy7pQ2zz) with secret.", "client_secret=[redacted] with [redacted]."},
      {"caf\u00e9test and test\u00e9", "caf\u00e9test and test\u00e9"},
      {"minio-Secret.value_2024test and testminio-Secret.value_2024",
       "[redacted][redacted] and [redacted][redacted]"},
  };
  for (const auto& c : cases) {
    const std::string once = redact_secrets(c.text);
    EXPECT_EQ(once, c.redacted) << c.text;
    EXPECT_EQ(redact_secrets(once), once) << c.text;
  }
}

// A remembered value holding "*" can be completed by an access key id's
// mask ("AKIA****************" then " key9" holds "****** key9"): the copy
// that appears is masked too, so a second redaction changes nothing.
TEST_F(KnownSecretsTest, RedactionStaysCompleteWhenAKeyMaskFormsASecret) {
  remember_secret("****** key9");
  const std::string once = redact_secrets("AKIAIOSFODNN7EXAMPLE key9 and AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(once, "AKIA**********[redacted] and AKIA****************");
  EXPECT_EQ(redact_secrets(once), once);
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

#include "lib/redact.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

const std::string kKey = "AKIAIOSFODNN7EXAMPLE";
const std::string kMasked = "AKIA****************";
const std::string kSecret = "wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY12";  // 40 chars, mixed

class RedactTest : public ::testing::TestWithParam<Case> {};

TEST_P(RedactTest, Redacts) { EXPECT_EQ(redact_secrets(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactTest,
    ::testing::Values(
        Case{"empty", "", ""},
        Case{"key_between_words", "key " + kKey + " used", "key " + kMasked + " used"},
        Case{"key_whole_text", kKey, kMasked},
        Case{"key_followed_by_lower", kKey + "x", kKey + "x"},
        Case{"key_preceded_by_digit", "1" + kKey, "1" + kKey},
        Case{"key_preceded_by_slash", "/" + kKey, "/" + kKey},
        Case{"key_too_short", "AKIA" + std::string(15, 'A'), "AKIA" + std::string(15, 'A')},
        Case{"lowercase_prefix", "akiaIOSFODNN7EXAMPLE", "akiaIOSFODNN7EXAMPLE"},
        Case{"other_prefix", "ASIAIOSFODNN7EXAMPLE.", "ASIA****************."},
        Case{"secret_between_spaces", "s " + kSecret + " e", "s [redacted] e"},
        Case{"secret_then_equals", kSecret + "=", "[redacted]="},
        Case{"secret_then_slash", kSecret + "/", kSecret + "/"},
        Case{"secret_39", kSecret.substr(1), kSecret.substr(1)},
        Case{"secret_41", kSecret + "a", kSecret + "a"},
        Case{"secret_no_upper", std::string(39, 'a') + "1", std::string(39, 'a') + "1"},
        Case{"key_prefix_in_40_run", "AKIA" + std::string(16, 'B') + std::string(19, 'c') + "1",
             "[redacted]"},
        Case{"non_ascii_around_key", "é" + kKey + "ü", "é" + kMasked + "ü"},
        Case{"non_ascii_kept", "Grüße, 世界", "Grüße, 世界"},
        Case{"presigned_signature", "https://b.s3/k?X-Amz-Signature=abc123&X-Amz-Date=1",
             "https://b.s3/k?X-Amz-Signature=[redacted]&X-Amz-Date=1"},
        Case{"presigned_token_and_credential",
             "?X-Amz-Credential=AKIAX%2F20250101%2Fus-east-1&X-Amz-Security-Token=IQoJb3Jp+long/token== end",
             "?X-Amz-Credential=[redacted]&X-Amz-Security-Token=[redacted] end"},
        Case{"role_prefix", "role AROAIOSFODNN7EXAMPLE:session", "role AROA****************:session"},
        Case{"presigned_lower_case",
             "?x-amz-signature=abc123&X-AMZ-CREDENTIAL=AKIAX%2F2025&x-Amz-Security-Token=tok#f",
             "?x-amz-signature=[redacted]&X-AMZ-CREDENTIAL=[redacted]&x-Amz-Security-Token=[redacted]#f"},
        Case{"secret_no_digit", "s " + std::string(20, 'A') + std::string(20, 'b') + " e",
             "s " + std::string(20, 'A') + std::string(20, 'b') + " e"},
        Case{"security_token_header", "PUT /k\r\nx-amz-security-token: IQoJb3JpZ2luX2Vj+/== \r\nHost: b",
             "PUT /k\r\nx-amz-security-token: [redacted] \r\nHost: b"},
        Case{"security_token_header_capitalised", "X-Amz-Security-Token:FwoGZXIvYXdzEB", "X-Amz-Security-Token:[redacted]"},
        Case{"session_token_member",
             R"({"AccessKeyId":"ASIAIOSFODNN7EXAMPLE","SessionToken" : "Fwo\"GZX/+=","Expiration":"2030"})",
             R"({"AccessKeyId":"ASIA****************","SessionToken" : "[redacted]","Expiration":"2030"})"},
        Case{"session_token_member_lower_case_unterminated", R"({"sessionToken":"IQoJb3Jp)",
             R"({"sessionToken":"[redacted])"},
        Case{"session_token_empty_kept", R"({"SessionToken":""})", R"({"SessionToken":""})"},
        Case{"invalid_utf8_kept", std::string("a\xff") + " " + kKey, std::string("a\xff") + " " + kMasked}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane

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
        // Found by the fuzzer: the key id is part of a secret pair's name.
        Case{"key_in_secret_pair_name", "key ANPAIOSFODNX3NEAMPLE-DbseurQity-token: arQity-token: abcd",
             "key ANPA****************-DbseurQity-token: [redacted] abcd"},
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
        Case{"invalid_utf8_kept", std::string("a\xff") + " " + kKey, std::string("a\xff") + " " + kMasked},
        // Pairs whose name speaks of a secret.
        Case{"session_token_pair", "aws_session_token=FwoGZXIvYXdzEB4aDOpZ end", "aws_session_token=[redacted] end"},
        Case{"secret_key_ini_blanks", "aws_secret_access_key = abc/def+ghi\nregion = eu",
             "aws_secret_access_key = [redacted]\nregion = eu"},
        Case{"password_pair", "login failed (password=hunter2)", "login failed (password=[redacted])"},
        Case{"json_client_secret", R"({"client_secret": "s3 cr\"et", "id": 1})", R"({"client_secret": "[redacted]", "id": 1})"},
        Case{"camel_case_name", "SecretAccessKey: abc123XYZ, more", "SecretAccessKey: [redacted], more"},
        Case{"api_key_header", "x-api-key: 0123abcd", "x-api-key: [redacted]"},
        Case{"customer_key", "sse_customer_key=c2VjcmV0", "sse_customer_key=[redacted]"},
        Case{"token_prose_kept", "Invalid token: the session expired", "Invalid token: the session expired"},
        Case{"password_word_kept", "Password: Incorrect.", "Password: Incorrect."},
        Case{"object_key_kept", "key: photos/2024/a.jpg, Key=reports/q1.csv", "key: photos/2024/a.jpg, Key=reports/q1.csv"},
        Case{"key_id_keeps_prefix", "aws_access_key_id=" + kKey, "aws_access_key_id=" + kMasked},
        Case{"token_type_kept", "token_type=bearer", "token_type=bearer"},
        Case{"checksum_md5_kept", "x-amz-server-side-encryption-customer-key-MD5: ZhBpX8jT3DtQ1bWzvv5Gqg==",
             "x-amz-server-side-encryption-customer-key-MD5: ZhBpX8jT3DtQ1bWzvv5Gqg=="},
        Case{"url_scheme_kept", "token://host/path", "token://host/path"},
        // Long random-looking runs.
        Case{"hex_64_secret", "secret 3b1f9e0c7d2a4f58b6e1c9a07d3e5f2b8c4a1d6e9f0b2c7a5e3d8f1b4c6a9e02 refused",
             "secret [redacted] refused"},
        Case{"base64_43_secret", "bad UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbA/TkB/yOaE= here", "bad [redacted] here"},
        Case{"etag_kept", "ETag \"9b2cf535f27731c974343645a3985328\" d41d8cd98f00b204e9800998ecf8427e-5",
             "ETag \"9b2cf535f27731c974343645a3985328\" d41d8cd98f00b204e9800998ecf8427e-5"},
        Case{"sha1_hex_kept", "commit da39a3ee5e6b4b0d3255bfef95601890afd80709", "commit da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        Case{"uuid_kept", "profile 123e4567-e89b-12d3-a456-426614174000", "profile 123e4567-e89b-12d3-a456-426614174000"},
        Case{"word_path_kept", "s3://b/Documents/Photos2024/HolidayInSpainWithFamily.jpg",
             "s3://b/Documents/Photos2024/HolidayInSpainWithFamily.jpg"},
        Case{"request_id_kept", "RequestId: 4442587FB7D0A2F9", "RequestId: 4442587FB7D0A2F9"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane

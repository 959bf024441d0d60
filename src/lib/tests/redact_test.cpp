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

// Each case also checks that one pass is complete: a second pass finds
// nothing more to mask.
TEST_P(RedactTest, Redacts) {
  const std::string out = redact_secrets(GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
  EXPECT_EQ(redact_secrets(out), out);
}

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
             "key ANPA****************-DbseurQity-token: [redacted] [redacted]"},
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

// Where the line runs between text a user must read and a secret: each row
// holds a readable text that stays whole and, beside it, the secret it
// resembles with its redaction.
struct Pair {
  const char* name;
  std::string readable;
  std::string secret;
  std::string redacted;
};

class ReadableOrSecretTest : public ::testing::TestWithParam<Pair> {};

TEST_P(ReadableOrSecretTest, KeepsTheTextAndMasksTheSecret) {
  EXPECT_EQ(redact_secrets(GetParam().readable), GetParam().readable);
  const std::string out = redact_secrets(GetParam().secret);
  EXPECT_EQ(out, GetParam().redacted);
  EXPECT_EQ(redact_secrets(out), out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadableOrSecretTest,
    ::testing::Values(
        Pair{"path_or_base64_secret", "\"/home/ann/Pictures/2024/Trip/Day3/IMG_0042.JPG\" could not be read.",
             "bad UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbA/TkB/yOaE_x", "bad [redacted]_x"},
        Pair{"path_of_40_or_access_secret", "/home/ann/Pictures/2024/Trip/Day3/IMG123",
             "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "[redacted]"},
        Pair{"colliding_keys_or_two_runs",
             "\"Team/Projects2024/Q3Review/Draft3/Summary:v1.pdf\" and "
             "\"Team/Projects2024/Q3Review/Draft3/Summary_v1.pdf\" would both be saved as "
             "\"Team/Projects2024/Q3Review/Draft3/Summary_v1.pdf\". Download them separately.",
             "UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbAkTkByOaE=h7Gq2LmXv9RtK4WbZpC1sNd8YfJe3UaQ",
             "[redacted]=[redacted]"},
        Pair{"missing_folder_or_secret_in_path",
             "The local path \"/mnt/Data1/Users/Ann/Home/2024/Downloads\" does not exist.",
             "/tmp/UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbA5TkB3yOaE", "[redacted]"},
        Pair{"etag_or_hex_48", "ETag \"9b2cf535f27731c974343645a3985328\"",
             "3b1f9e0c7d2a4f58b6e1c9a07d3e5f2b8c4a1d6e9f0b2c7a", "[redacted]"},
        Pair{"hex_47_or_hex_48", "id 3b1f9e0c7d2a4f58b6e1c9a07d3e5f2b8c4a1d6e9f0b2c7",
             "id 3b1f9e0c7d2a4f58b6e1c9a07d3e5f2b8c4a1d6e9f0b2c7a.", "id [redacted]."},
        Pair{"uuid_or_jwt", "profile 123e4567-e89b-12d3-a456-426614174000",
             "token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk.",
             "token [redacted]."},
        Pair{"hint_or_password", "password_hint=Summer", "password=Summer", "password=[redacted]"},
        Pair{"prose_or_password", "Password: Incorrect.", "Password: letmein", "Password: [redacted]"},
        Pair{"small_word_or_value", "Invalid token: the session expired", "Invalid token: expired",
             "Invalid token: [redacted]"},
        Pair{"bearer_prose_or_header", "A Bearer token is required.",
             "GET /\r\nAuthorization: Bearer abc.def-ghi\r\nHost: b", "GET /\r\nAuthorization: Bearer [redacted]\r\nHost: b"},
        Pair{"signed_header_scheme_kept", "Authorization header is malformed",
             "Authorization: AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20250101/us-east-1/s3/aws4_request, "
             "Signature=fe5f80f77d5fa3beca038a248ff027d0445342fe2855ddc963176630326f1024",
             "Authorization: AWS4-HMAC-SHA256 [redacted]"},
        Pair{"bare_bearer", "token_type=bearer", "sent Bearer mF_9.B5f-4.1JqM now", "sent Bearer [redacted] now"},
        Pair{"url_user_or_password", "https://ann@minio.local:9000/b?list-type=2",
             "https://ann:pa55word@minio.local:9000/b", "https://ann:[redacted]@minio.local:9000/b"},
        Pair{"flag_or_secret_flag", "aws s3 ls --region eu-west-1 --profile dev",
             "aws configure --aws-secret-access-key wJalr/K7MDENG+bPxR --session-token \"IQo Jb3\" --password x",
             "aws configure --aws-secret-access-key [redacted] --session-token \"[redacted]\" --password [redacted]"},
        Pair{"flag_without_value", "--password --verbose", "--password=hunter2 --verbose",
             "--password=[redacted] --verbose"},
        // Identifiers and checksums as S3 and moto write them: as random as
        // secrets, named as what they are.
        Pair{"version_id_or_token", "VersionId: 3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY+MTRCxf3vjVBH40Nr8X8gdRQBpUMLUo",
             "token 3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY+MTRCxf3vjVBH40Nr8X8gdRQBpUMLUo", "token [redacted]"},
        Pair{"moto_upload_id_or_session_token",
             "upload 0a2xxkVxKHV0extkueHqt8ZD5CbjAj0PAMUEiNFhpM60fV7b4p1ASIaWg could not be aborted",
             "session 0a2xxkVxKHV0extkueHqt8ZD5CbjAj0PAMUEiNFhpM60fV7b4p1ASIaWg expired", "session [redacted] expired"},
        Pair{"aws_upload_id_or_secret",
             "PUT /b/k?partNumber=2&uploadId=VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA",
             "PUT /b/k?x=VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA", "PUT /b/k?x=[redacted]"},
        Pair{"host_id_or_session_token",
             "<RequestId>4442587FB7D0A2F9</RequestId><HostId>9Gjjt1m+cjU4OPvX9O9/8RuvnG41MRb/18Oux2o5H5MY7ISNTlXN+"
             "Dz9IG62/ILVxhAGI0qyPfg=</HostId>",
             "<SessionToken>9Gjjt1m+cjU4OPvX9O9/8RuvnG41MRb/18Oux2o5H5MY7ISNTlXN+Dz9IG62/ILVxhAGI0qyPfg=</SessionToken>",
             "<SessionToken>[redacted]</SessionToken>"},
        Pair{"id_2_header_or_secret", "x-amz-id-2: Uuag1LuByRx9e6j5Onimru9pO4ZVKnJ2Qz7/C1NPcfTWAtRPfTaOFg==",
             "x-amz-meta-note: Uuag1LuByRx9e6j5Onimru9pO4ZVKnJ2Qz7/C1NPcfTWAtRPfTaOFg==", "x-amz-meta-note: [redacted]"},
        Pair{"sha256_base64_or_customer_key",
             "x-amz-checksum-sha256: MV9b23bQeMQ7isAGTkoBZGErH853yGk0W/yUx1iU7dM=",
             "x-amz-server-side-encryption-customer-key: MV9b23bQeMQ7isAGTkoBZGErH853yGk0W/yUx1iU7dM=",
             "x-amz-server-side-encryption-customer-key: [redacted]"},
        Pair{"sha256_hex_or_hex_secret",
             "XAmzContentSHA256Mismatch: ClientComputedContentSHA256: "
             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
             "secret e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 refused", "secret [redacted] refused"},
        // Names: camel-case words and folders numbered at their ends.
        Pair{"camel_case_name_or_secret", "\"QuarterlyFinancialReportForBoardMeeting2\" was not found.",
             "\"wJalrXUtnFEMIK7MDENGbPxRfiCYEXAMPLEKEY12\" was not found.", "\"[redacted]\" was not found."},
        Pair{"numbered_folders_or_secret_path", "/Backups/Server01/Disk02/Part03/Vol00045 and "
             "Photos/Trip2/Day1/Cam3/Roll7/Shot42/Edit2/Final9",
             "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY and UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbA/TkB/yOaE",
             "[redacted] and [redacted]"},
        Pair{"camel_case_name_with_inner_digits_or_secret",
             "\"QuarterlyFinanceReport2024DraftVersion3b.xlsx\" and ProjectPhoenixMeetingNotes2023Q4Final7x9 "
             "were not found.",
             "\"Zq8Wp1Lx9TrK4vBn2MsJd7QcYh3GfXe6uAo5NiRl.xlsx\" and Xq4TnfZp8RwkLe2YbsVm9HcdGu7JoaKi3ErtPy6W",
             "\"[redacted].xlsx\" and [redacted]"},
        Pair{"version_id_or_session_id",
             "version id 3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY+MTRCxf3vjVBH40Nr8X8gdRQBpUMLUo could not be deleted",
             "session id 3/L4kqtJlcpXroDTDmJ+rmSpXd3dIbrHY+MTRCxf3vjVBH40Nr8X8gdRQBpUMLUo expired",
             "session id [redacted] expired"},
        Pair{"page_token_or_session_token",
             "NextContinuationToken: 1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM= NextToken: abc "
             "<ContinuationToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</ContinuationToken>",
             "SessionToken: 1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM= AccessToken: abc "
             "<SessionToken>1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM=</SessionToken>",
             "SessionToken: [redacted] AccessToken: [redacted] <SessionToken>[redacted]</SessionToken>"},
        Pair{"pass_count_or_short_password_names", "pass_count=3 passes: 2 compass=north",
             "db_pass=Orange!Kite#77 pw=Ab1$xyz pwd: Ab1$xyz", "db_pass=[redacted] pw=[redacted] pwd: [redacted]"},
        // Secrets the patterns missed.
        Pair{"prose_or_capitalised_password", "Password: Incorrect for user ann", "Password: Sunshine was rejected",
             "Password: [redacted] was rejected"},
        Pair{"scope_or_bare_credential", "Credential should be scoped to a valid region.",
             "Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=host",
             "Credential=AKIA****************/20130524/us-east-1/s3/aws4_request, SignedHeaders=host"},
        Pair{"url_path_or_url_password", "https://minio.local:9000/b/ann@example.com/report.pdf",
             "https://ann:p/w:x@y@minio.local:9000/b and (https://bob:Zx9@q@host)",
             "https://ann:[redacted]@minio.local:9000/b and (https://bob:[redacted]@host)"},
        Pair{"quoted_scheme_or_quoted_token", "token_type \"Bearer\" is expected",
             "sent Bearer \"mF_9.B5f-4.1JqM\" now", "sent Bearer \"[redacted]\" now"},
        Pair{"bearer_prose_or_letters", "a Bearer token is required", "Bearer abcdefghijklmnopqrstuv",
             "Bearer [redacted]"},
        Pair{"signature_error_or_sigv2_signature",
             "SignatureDoesNotMatch: The request signature we calculated does not match the signature you provided.",
             "GET /b/k?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1141889120&Signature=vjbyPxybdZaNmGa%2ByT272YEAiv4%3D",
             "GET /b/k?AWSAccessKeyId=AKIA****************&Expires=1141889120&Signature=[redacted]"},
        Pair{"xml_policy_or_password", "<PasswordPolicy>strict</PasswordPolicy>",
             "<User>ann</User><Password>Tr0ub4dor3</Password>", "<User>ann</User><Password>[redacted]</Password>"}),
    [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

// Values that begin with or hold punctuation are masked whole; the text
// after them stays.
INSTANTIATE_TEST_SUITE_P(
    Punctuation, RedactTest,
    ::testing::Values(
        Case{"value_begins_with_hash", "password=#Summer2024; user=ann", "password=[redacted]; user=ann"},
        Case{"value_in_brackets", "client_secret=(Xy7pQ2zz) rejected", "client_secret=[redacted] rejected"},
        Case{"value_with_hash_and_ampersand", "password=Tr0ub#4dor&3xyz&user=ann", "password=[redacted]&user=ann"},
        Case{"value_with_commas", "(db_password=alpha,beta,gamma42), retry", "(db_password=[redacted]), retry"},
        Case{"query_value_ends_at_fragment", "https://h/p?token=abc123#top", "https://h/p?token=[redacted]#top"},
        Case{"json_value_with_brackets", R"({"password": "[x]"})", R"({"password": "[redacted]"})"},
        Case{"token_then_scheme", "token: Bearer abcdefghijklmnopqr", "token: Bearer [redacted]"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Faults found by fuzzing and review: each left a secret in the clear after
// one pass, so a second pass would have changed the text.
INSTANTIATE_TEST_SUITE_P(
    OnePass, RedactTest,
    ::testing::Values(
        // C1 81 is an overlong "A": it is no character and a boundary, not
        // a letter that makes the id part of a longer run.
        Case{"overlong_before_key", "\xC1\x81" + kKey, "\xC1\x81" + kMasked},
        Case{"overlong_after_key", kKey + "\xE0\x81\x81", kMasked + "\xE0\x81\x81"},
        Case{"lone_continuation_byte", "\x80" + kKey + "\x80", "\x80" + kMasked + "\x80"},
        Case{"two_runs_around_equals",
             "UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbAkTkByOaE=h7Gq2LmXv9RtK4WbZpC1sNd8YfJe3UaQ",
             "[redacted]=[redacted]"},
        Case{"run_with_padding_then_run", "UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbAkTkByOaE==" + kSecret,
             "[redacted]==[redacted]"},
        Case{"run_into_secret_name", "x /UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbAkTkByOaEaws_session_token=FwoGZXIvYXdz end",
             "x [redacted]_session_token=[redacted] end"},
        Case{"secret_into_secret_name", kSecret + "_token=FwoGZXIvYXdz", "[redacted]_token=[redacted]"},
        Case{"key_into_secret_name", kKey + ".password=hunter2", kMasked + ".password=[redacted]"},
        Case{"quote_opened_inside_value", "secret=\"x token='y\" z' w", "secret=\"[redacted]\"[redacted]' w"},
        Case{"quote_across_header_line", "Authorization: Bearer x password=\"abc\ndef\" w",
             "Authorization: Bearer [redacted]\n[redacted]\" w"},
        // Found by fuzzing: a NUL character ended an unquoted header value.
        Case{"nul_in_authorization_line", std::string("Authorization: Bearer ab\0cd)ef\nHost: b", 38),
             "Authorization: Bearer [redacted]\nHost: b"},
        Case{"scheme_masked_by_other_rule", "Authorization: " + kKey + " x", "Authorization: [redacted]"},
        Case{"run_before_flag", "UvImZaYMEtKJGF2VDuiBNgkWb2sRPReNbAkTkByOaE--secret-access-key Zq9Wp1Lx",
             "[redacted]--secret-access-key [redacted]"},
        Case{"quote_opened_at_value_end", R"({"client_secret": "x token='"y z'})",
             R"({"client_secret": "[redacted]"[redacted]'})"},
        Case{"jwt_then_slash_run", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx/" + kSecret, "[redacted]"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane

#include "exchange/import_reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orvane {
namespace {

const std::string kHead = R"("schemaVersion":1,"exportedAt":"2025-01-02T10:00:00Z")";

std::string profile(int n, std::string_view auth = R"({"type":"static"})", std::string_view extra = "") {
  return fmt::format(R"({{"id":"aaaaaaaa-0000-4000-8000-{:012}","name":"p{}","auth":{}{}}})", n, n, auth, extra);
}

std::string pid(int n) { return fmt::format("aaaaaaaa-0000-4000-8000-{:012}", n); }

std::string plain(std::string_view body) {
  return fmt::format(R"({{"format":"orvane-profiles",{},{}}})", kHead, body);
}

Result<PreparedImport> read_backup_plaintext(std::string_view text) {
  return read_portable_document(SecretString(text));
}

TEST(ImportReaderTest, TagAndVersionFailures) {
  struct Case {
    std::string text;
    bool encrypted;
    ErrorCode code;
    std::string message;
  };
  const std::string unknown = "This is not an Orvane profile file (missing or unknown \"format\").";
  const std::string no_version = "The file has no schemaVersion.";
  const auto doc = [](std::string_view format, std::string_view version) {
    return fmt::format(R"({{"format":{},"schemaVersion":{},"exportedAt":"2025-01-02T10:00:00Z","profiles":[]}})",
                       format, version);
  };
  const Case cases[] = {
      {"{}", false, ErrorCode::InvalidFormat, unknown},
      {"[]", false, ErrorCode::InvalidFormat, unknown},
      {doc("7", "1"), false, ErrorCode::InvalidFormat, unknown},
      {doc(R"("Orvane-Profiles")", "1"), false, ErrorCode::InvalidFormat, unknown},
      {doc(R"("orvane-backup")", "1"), false, ErrorCode::InvalidFormat,
       "This backup is not encrypted. Orvane backups must be encrypted."},
      {doc(R"("orvane-profiles")", "1"), true, ErrorCode::InvalidFormat, unknown},
      {doc(R"("orvane-profiles")", "1.0"), false, ErrorCode::InvalidFormat, no_version},
      {doc(R"("orvane-profiles")", "1e0"), false, ErrorCode::InvalidFormat, no_version},
      {doc(R"("orvane-profiles")", "-1"), false, ErrorCode::InvalidFormat, no_version},
      {doc(R"("orvane-profiles")", R"("1")"), false, ErrorCode::InvalidFormat, no_version},
      {R"({"format":"orvane-profiles"})", false, ErrorCode::InvalidFormat, no_version},
      {doc(R"("orvane-profiles")", "0"), false, ErrorCode::InvalidFormat, "Invalid schemaVersion 0."},
      {doc(R"("orvane-profiles")", "2"), false, ErrorCode::UnsupportedVersion,
       "This file uses profile format version 2, but this version of Orvane supports up to version 1. Update Orvane "
       "to import it."},
      {doc(R"("orvane-backup")", "10000000000"), true, ErrorCode::UnsupportedVersion,
       "This file uses profile format version 4294967295, but this version of Orvane supports up to version 1. "
       "Update Orvane to import it."},
      {"not json", true, ErrorCode::InvalidFormat, "The decrypted backup is not valid."},
      {R"({"format":"orvane-profiles","schemaVersion":1,"profiles":[]})", false, ErrorCode::InvalidFormat,
       "The profile file is not valid: missing field `exportedAt`"},
  };
  for (const auto& c : cases) {
    auto r = c.encrypted ? read_backup_plaintext(c.text) : read_portable_document(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().code, c.code) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(ImportReaderTest, NotJsonNamesThePositionButNoContent) {
  auto r = read_portable_document("{\n  \"format\": AKIAIOSFODNN7EXAMPLE\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("The file is not valid JSON (at line 2, column ")) << r.error().message;
  EXPECT_EQ(r.error().message.find("AKIA"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.back(), '.');

  auto bom = read_portable_document("\xEF\xBB\xBF" + plain(R"("profiles":[])"));
  ASSERT_FALSE(bom.has_value());
  EXPECT_TRUE(bom.error().message.starts_with("The file is not valid JSON (")) << bom.error().message;

  auto huge = read_portable_document(plain(R"("profiles":[],"x":99e999999)"));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "The file is not valid JSON (a number is out of range).");
  auto huge_backup = read_portable_document(SecretString("99e999999"));
  ASSERT_FALSE(huge_backup.has_value());
  EXPECT_EQ(huge_backup.error().message, "The decrypted backup is not valid.");

  auto trailing = read_portable_document(plain(R"("profiles":[])") + " \r\n\t x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().message.starts_with("The file is not valid JSON (")) << trailing.error().message;
}

TEST(ImportReaderTest, ProfileCountAndRepeatedIds) {
  std::string many;
  for (int i = 1; i <= 1000; ++i) many += (i > 1 ? "," : "") + profile(i);
  auto thousand = read_portable_document(plain(R"("profiles":[)" + many + "]"));
  ASSERT_TRUE(thousand.has_value()) << thousand.error().message;
  EXPECT_EQ(thousand->document.profiles.size(), 1000u);

  // The count is checked before the profiles themselves (the extra one repeats an id).
  auto too_many = read_portable_document(plain(R"("profiles":[)" + many + "," + profile(1) + "]"));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message, "The file contains too many profiles.");

  auto repeated = read_portable_document(plain(R"("profiles":[)" + profile(1) + "," + profile(2) + "," +
                                               profile(1) + "]"));
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message,
            "The file contains the profile ID aaaaaaaa-0000-4000-8000-000000000001 more than once.");
}

TEST(ImportReaderTest, FirstBadProfileDecidesTheMessage) {
  const std::string long_name(100, 'n');
  auto bad_region = fmt::format(R"({{"id":"{}","name":"{}","region":"not a region!","auth":{{"type":"static"}}}})",
                                pid(2), long_name);
  auto r = read_portable_document(plain(R"("profiles":[)" + profile(1) + "," + bad_region + "," + profile(1) + "]"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Profile \"" + std::string(60, 'n') + "\" is invalid: "))
      << r.error().message;
  EXPECT_EQ(r.error().code, ErrorCode::InvalidFormat);
}

TEST(ImportReaderTest, CleaningDropsBadRecordsWithWarnings) {
  const std::string body = R"("profiles":[)" + profile(1, R"({"type":"static"})", R"(,"groupId":")" + pid(90) + "\"") +
                           "," + profile(2, R"({"type":"static"})", R"(,"groupId":")" + pid(91) + "\"") + "," +
                           profile(3, R"({"type":"static"})", R"(,"groupId":")" + pid(92) + "\"") +
                           R"(],"groups":[{"id":")" + pid(90) + R"(","name":"   "},{"id":")" + pid(91) +
                           R"(","name":"ok"},{"id":")" + pid(91) + R"(","name":")" + std::string(121, 'g') +
                           R"("}],"favorites":[{"profileId":")" + pid(1) + R"(","bucket":"b"},{"profileId":")" +
                           pid(1) + R"(","bucket":""},{"profileId":")" + pid(77) + R"(","bucket":"b"},{"profileId":")" +
                           pid(2) + R"(","bucket":"b"},{"profileId":")" + pid(2) + R"(","bucket":"b"}])";
  auto r = read_portable_document(plain(body));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  const auto& d = r->document;
  // Group 92 does not exist: cleared silently. Group 90 was removed: the id stays.
  EXPECT_EQ(d.profiles[0].group_id, Uuid::parse(pid(90)));
  EXPECT_EQ(d.profiles[1].group_id, Uuid::parse(pid(91)));
  EXPECT_FALSE(d.profiles[2].group_id.has_value());
  ASSERT_EQ(d.groups.size(), 1u);
  EXPECT_EQ(d.groups[0].name, "ok");
  EXPECT_EQ(d.favorites.size(), 3u);  // a repeated favorite stays twice
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"A group with an invalid name was ignored.",
                                                   "A group with an invalid name was ignored.",
                                                   "Favorites referring to missing profiles were ignored."}));
}

TEST(ImportReaderTest, CredentialMatching) {
  const std::string key = R"(,"accessKeyId":"AKIDEXAMPLE1","secretAccessKey":"secret")";
  auto entry = [&](int n, std::string_view keys) { return fmt::format(R"({{"profileId":"{}"{}}})", pid(n), keys); };
  const std::string profiles = R"("profiles":[)" + profile(1) + "," + profile(2, R"({"type":"environment"})") + "," +
                               profile(3) + "," + profile(4, R"({"type":"temporary"})") + "," +
                               profile(5, R"({"type":"assume-role","roleArn":"arn:aws:iam::123456789012:role/R","source":{"type":"static"}})") +
                               "]";
  struct Case {
    std::vector<std::string> entries;
    std::vector<int> accepted;
    const char* warning;
  };
  const Case cases[] = {
      // Environment profile, a second entry for 1, a two-character key for 3.
      {{entry(1, key), entry(2, key), entry(1, key), entry(3, R"(,"accessKeyId":"AK","secretAccessKey":"s")")},
       {1},
       "3 credential entries could not be matched to a profile and were ignored."},
      {{entry(9, key), entry(4, key), entry(5, key)}, {4, 5},
       "1 credential entry could not be matched to a profile and were ignored."},
      // A refused first entry still uses up the profile.
      {{entry(3, R"(,"accessKeyId":"A B C","secretAccessKey":"s")"), entry(3, key)}, {},
       "2 credential entries could not be matched to a profile and were ignored."},
      {{entry(1, key)}, {1}, nullptr},
  };
  for (const auto& c : cases) {
    std::string list;
    for (const auto& e : c.entries) list += (list.empty() ? "" : ",") + e;
    auto backup = fmt::format(R"({{"format":"orvane-backup",{},{},"credentials":[{}]}})", kHead, profiles, list);
    auto r = read_backup_plaintext(backup);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    std::vector<int> accepted;
    for (const auto& cred : r->document.credentials) {
      for (int n = 1; n <= 9; ++n) {
        if (cred.profile_id == *Uuid::parse(pid(n))) accepted.push_back(n);
      }
    }
    EXPECT_EQ(accepted, c.accepted) << list;
    if (c.warning) {
      EXPECT_EQ(r->warnings, std::vector<std::string>{c.warning});
    } else {
      EXPECT_TRUE(r->warnings.empty());
    }

    // The same entries in a plain file are all dropped, with one warning first.
    auto as_plain = fmt::format(R"({{"format":"orvane-profiles",{},{},"groups":[{{"id":"{}","name":" "}}],)"
                                R"("credentials":[{}]}})",
                                kHead, profiles, pid(50), list);
    auto p = read_portable_document(as_plain);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_TRUE(p->document.credentials.empty());
    ASSERT_EQ(p->warnings.size(), 2u);
    EXPECT_EQ(p->warnings[0],
              "Credentials found in an unencrypted file were ignored. Use an encrypted backup to transfer keys.");
    EXPECT_FALSE(p->encrypted);
  }
}

}  // namespace
}  // namespace orvane

#include "exchange/backup_container.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lib/known_secrets.hpp"
#include "lib/redact.hpp"

namespace orvane {
namespace {

// Cheap parameters: the format allows 8 KiB per lane and one pass.
constexpr KdfParams kFast{8, 1, 1};
constexpr std::string_view kPassword = "correct horse battery";

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string minimal_backup(std::string_view extra = "") {
  return std::string(R"({"format":"orvane-backup","schemaVersion":1,"exportedAt":"2025-01-02T03:04:05Z","profiles":[])") +
         std::string(extra) + "}";
}

std::vector<std::uint8_t> seal(std::string_view plaintext, KdfParams params = kFast,
                               std::string_view password = kPassword) {
  auto sealed = seal_backup(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()),
                            password, params);
  EXPECT_TRUE(sealed.has_value()) << (sealed ? "" : sealed.error().message);
  return sealed.value_or(std::vector<std::uint8_t>{});
}

std::string open_text(const std::vector<std::uint8_t>& container, std::string_view password = kPassword) {
  auto opened = open_backup(container, password);
  if (!opened) return "error: " + opened.error().message;
  return std::string(opened->view());
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::string(ORVANE_EXCHANGE_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string hex = text.str();
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return from_hex(hex);
}

void set_u32(std::vector<std::uint8_t>& c, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) c[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class BackupContainerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
};

TEST_F(BackupContainerTest, HeaderHoldsTheExactWriterBytes) {
  auto c = seal("{}", kWriterKdfParams);
  ASSERT_EQ(c.size(), 81u + 2u);
  const std::uint8_t expected_prefix[] = {'O', 'R', 'V', 'N', 'B', 'A', 'K', 0, 1, 0, 1,
                                          0x00, 0x00, 0x01, 0x00, 3, 0, 0, 0, 1, 0, 0, 0, 16};
  EXPECT_TRUE(std::equal(std::begin(expected_prefix), std::end(expected_prefix), c.begin()));
  EXPECT_EQ(c[40], 1);
  EXPECT_EQ(open_text(c), "{}");
}

TEST_F(BackupContainerTest, SealingTwiceGivesDifferentBytesWithTheSamePlaintext) {
  auto a = seal(minimal_backup()), b = seal(minimal_backup());
  EXPECT_NE(a, b);
  EXPECT_FALSE(std::equal(a.begin() + 24, a.begin() + 40, b.begin() + 24)) << "salt repeated";
  EXPECT_FALSE(std::equal(a.begin() + 41, a.begin() + 65, b.begin() + 41)) << "nonce repeated";
  EXPECT_EQ(open_text(a), minimal_backup());
  EXPECT_EQ(open_text(b), minimal_backup());
}

TEST_F(BackupContainerTest, EveryChangedByteIsRefused) {
  auto c = seal(minimal_backup());
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto damaged = c;
    damaged[i] ^= 0x01;
    auto opened = open_backup(damaged, kPassword);
    ASSERT_FALSE(opened.has_value()) << "byte " << i;
  }
}

TEST_F(BackupContainerTest, AcceptedHeaderChangesFailAsWrongPassword) {
  auto c = seal(minimal_backup());
  for (std::size_t offset : {15u, 24u, 39u, 41u, 64u}) {
    auto damaged = c;
    damaged[offset] = static_cast<std::uint8_t>(damaged[offset] == 2 ? 3 : 2);
    auto opened = open_backup(damaged, kPassword);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, ErrorCode::WrongPassword) << "offset " << offset;
    EXPECT_EQ(opened.error().message, "The password is incorrect, or the backup file has been modified or corrupted.");
  }
}

TEST_F(BackupContainerTest, WrongAndEmptyPasswordsAreRefused) {
  auto c = seal(minimal_backup());
  EXPECT_EQ(open_text(c, "correct horse batterY"),
            "error: The password is incorrect, or the backup file has been modified or corrupted.");
  EXPECT_EQ(open_text(c, ""), "error: The password is incorrect, or the backup file has been modified or corrupted.");
}

TEST_F(BackupContainerTest, ReadsContainersWrittenByAnotherImplementation) {
  // Made by fixtures/make_golden_backup.py; lanes 4 catches a one-lane KDF.
  for (const char* name : {"golden_lanes4.hex", "golden_lanes1.hex"}) {
    auto c = fixture(name);
    ASSERT_GT(c.size(), 81u) << name;
    auto prepared = read_import_file(c, kPassword);
    ASSERT_TRUE(prepared.has_value()) << name << ": " << prepared.error().message;
    EXPECT_TRUE(prepared->encrypted);
    EXPECT_EQ(prepared->document.format, "orvane-backup");
  }
  EXPECT_EQ(fixture("golden_lanes4.hex")[19], 4);
}

TEST_F(BackupContainerTest, WriterParametersRoundTrip) {
  auto c = seal(minimal_backup(), kWriterKdfParams);
  auto prepared = read_import_file(c, kPassword);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_TRUE(prepared->document.profiles.empty());
}

TEST_F(BackupContainerTest, ChecksRunInOrder) {
  auto good = seal(minimal_backup());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string_view> password;
    ErrorCode code;
    const char* message;
  };
  std::vector<Case> cases;
  auto magic_only = std::vector<std::uint8_t>(kBackupMagic.begin(), kBackupMagic.end());
  cases.push_back({"8 bytes, no password", magic_only, std::nullopt, ErrorCode::WrongPassword,
                   "This backup is encrypted. Enter its password."});
  cases.push_back({"80 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 80), kPassword,
                   ErrorCode::InvalidFormat, "The backup file is truncated."});
  auto v2 = good;
  v2[8] = 2;
  v2[10] = 9;  // a bad id too: the version is reported first
  cases.push_back({"version 2", v2, kPassword, ErrorCode::UnsupportedVersion,
                   "This backup uses container version 2, which this version of Orvane cannot read. Update Orvane and try again."});
  auto v256 = good;
  v256[9] = 1;
  cases.push_back({"version 257", v256, kPassword, ErrorCode::UnsupportedVersion,
                   "This backup uses container version 257, which this version of Orvane cannot read. Update Orvane and try again."});
  for (std::size_t offset : {10u, 23u, 40u}) {
    auto bad = good;
    bad[offset] = 2;
    set_u32(bad, 15, 0);  // bad parameters too: the scheme is reported first
    cases.push_back({"scheme id", bad, kPassword, ErrorCode::InvalidFormat,
                     "The backup file uses an unsupported encryption scheme."});
  }
  auto too_large = good;
  too_large.resize(kMaxImportFileBytes + 1);
  cases.push_back({"too large", too_large, std::nullopt, ErrorCode::InvalidFormat,
                   "The file is too large to be an Orvane profile file."});
  for (const auto& c : cases) {
    auto result = read_import_file(c.bytes, c.password);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
  }
}

TEST_F(BackupContainerTest, KdfParameterBounds) {
  struct Case {
    KdfParams params;
    bool accepted;
  };
  const Case cases[] = {
      {{8, 1, 1}, true},         {{7, 1, 1}, false},       {{32, 1, 4}, true},   {{31, 1, 4}, false},
      {{128, 1, 16}, true},      {{127, 1, 16}, false},    {{1048577, 1, 1}, false},
      {{64, 0, 1}, false},       {{64, 17, 1}, false},     {{64, 16, 1}, true},
      {{256, 1, 0}, false},      {{256, 1, 17}, false},    {{0xFFFFFFFF, 1, 0xFFFFFFFF}, false},
  };
  for (const auto& c : cases) {
    auto sealed = seal_backup(bytes_of(minimal_backup()), kPassword, c.params);
    if (c.accepted) {
      ASSERT_TRUE(sealed.has_value()) << c.params.memory_kib << "/" << c.params.iterations << "/" << c.params.lanes;
      EXPECT_EQ(open_text(*sealed), minimal_backup());
      continue;
    }
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().message, "The backup file uses unsupported key-derivation parameters.");
    // The reader refuses the same header values before deriving anything.
    auto c2 = seal(minimal_backup());
    set_u32(c2, 11, c.params.memory_kib);
    set_u32(c2, 15, c.params.iterations);
    set_u32(c2, 19, c.params.lanes);
    auto opened = open_backup(c2, kPassword);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().code, ErrorCode::InvalidFormat);
    EXPECT_EQ(opened.error().message, "The backup file uses unsupported key-derivation parameters.");
  }
}

TEST_F(BackupContainerTest, PasswordRule) {
  struct Case {
    std::string password;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"123456789", "Use a password of at least 10 characters."},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",  // nine characters, 18 bytes
       "Use a password of at least 10 characters."},
      {"          ", "The password must not be blank."},
      {"\t\t\t\t\t\xE3\x80\x80\xE3\x80\x80\xC2\xA0\xC2\xA0\xE2\x80\xA8", "The password must not be blank."},
      {"  12345678", nullptr},
      {"0123456789", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_backup_password(c.password);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.password;
    } else {
      ASSERT_FALSE(r.has_value()) << c.password;
      EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Leading spaces are part of the key.
  auto c = seal(minimal_backup(), kFast, "  12345678");
  EXPECT_EQ(open_text(c, "  12345678"), minimal_backup());
  EXPECT_NE(open_text(c, "12345678  "), minimal_backup());
}

TEST_F(BackupContainerTest, ShortPasswordIsNotSealed) {
  auto sealed = seal_backup(bytes_of("{}"), "short", kFast);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().message, "Use a password of at least 10 characters.");
}

TEST_F(BackupContainerTest, PlainFilesAreNotContainers) {
  // Seven bytes, or eight that differ from the magic in any byte, are plain.
  std::vector<std::string> plain = {"ORVNBAK", std::string("ORVNBAK\x01", 8), std::string("XRVNBAK\0", 8)};
  for (const auto& p : plain) {
    auto r = read_import_file(bytes_of(p), std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with("The file is not valid JSON (")) << r.error().message;
  }
}

TEST_F(BackupContainerTest, EmptyAuthenticPlaintextReachesTheDocumentReader) {
  auto c = seal("");
  ASSERT_EQ(c.size(), 81u);
  auto r = read_import_file(c, kPassword);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "The decrypted backup is not valid.");
}

TEST_F(BackupContainerTest, SizeLimitIsInclusive) {
  std::string padded = minimal_backup();
  padded.replace(padded.find("orvane-backup"), 13, "orvane-profiles");
  padded.resize(kMaxImportFileBytes, ' ');
  auto plain = read_import_file(bytes_of(padded), std::nullopt);
  EXPECT_TRUE(plain.has_value()) << plain.error().message;
  padded.push_back(' ');
  auto refused = read_import_file(bytes_of(padded), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "The file is too large to be an Orvane profile file.");
}

// A backup password, sealing or opening, is masked from then on wherever an
// error or a log line quotes it.
TEST_F(BackupContainerTest, PasswordsAreMaskedOnceUsed) {
  forget_known_secrets();
  const std::string text = "tried winter-is-coming-42 and Sommer Sonne 2024";
  EXPECT_EQ(redact_secrets(text), text);
  auto c = seal(minimal_backup(), kFast, "winter-is-coming-42");
  EXPECT_EQ(open_text(c, "Sommer Sonne 2024"),
            "error: The password is incorrect, or the backup file has been modified or corrupted.");
  EXPECT_EQ(redact_secrets(text), "tried [redacted] and [redacted]");
  forget_known_secrets();
}

}  // namespace
}  // namespace orvane

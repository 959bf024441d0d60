/*
 * Holds the JSON form of a portable document fixed from both sides: the exact text the writers
 * give, and what the reader accepts, fills in or refuses. The writer tests copy one small
 * hand-built document and extend or empty it; the extended one also goes through the writer and
 * back through the reader, and must come out equal. The other reader tests start from raw JSON,
 * because they need input such as unknown members, repeated names and ids in several spellings.
 * Expected text is compared whole or by its start, so member order, null handling and error
 * wording are part of the contract.
 */
#include "exchange/portable_document.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The parse result is dereferenced unchecked, so the text has to be a valid UUID.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

PortableDocument sample() {
  PortableDocument d;
  d.format = "orvane-backup";
  // Seven fraction digits go in and nine come out: .1234567 is written as .123456700.
  d.exported_at = *parse_rfc3339("2025-03-04T05:06:07.1234567Z");
  d.app = AppStamp{"Orvane", "0.2.0"};
  PortableProfile p;
  p.id = id("11111111-2222-4333-8444-555555555555");
  p.name = "Team \"A\"\x01";
  p.auth = auth::Static{};
  d.profiles.push_back(p);
  return d;
}

SecureJson parse(std::string_view text) { return SecureJson::parse(text.begin(), text.end()); }

TEST(PortableDocumentTest, WritesAbsentValuesAsNullAndLeavesEmptyListsOut) {
  // The sample sets no groups, favorites, preferences or credentials, and those members are
  // missing from the text. Absent values inside a profile, such as region and createdAt, are
  // written as null instead.
  auto text = write_portable_compact(sample());
  EXPECT_EQ(text.view(),
            R"({"format":"orvane-backup","schemaVersion":1,"exportedAt":"2025-03-04T05:06:07.123456700Z",)"
            R"("app":{"name":"Orvane","version":"0.2.0"},"profiles":[{"id":"11111111-2222-4333-8444-555555555555",)"
            R"("name":"Team \"A\"\u0001","region":null,"endpoint":null,"auth":{"type":"static"},"defaultBucket":null,)"
            R"("defaultPrefix":null,"pathStyle":false,"groupId":null,"color":null,"options":{"allowInsecureHttp":false,"checksumMode":"auto","connectTimeoutSecs":10,)"
            R"("maxAttempts":3,"fixedRegion":false},"createdAt":null}]})");
}

TEST(PortableDocumentTest, IndentedFormEndsWithOneNewline) {
  auto d = sample();
  // An empty profile list is still written, as [], unlike the other lists, which disappear when
  // they are empty.
  d.profiles.clear();
  EXPECT_EQ(write_portable_indented(d),
            "{\n  \"format\": \"orvane-backup\",\n  \"schemaVersion\": 1,\n  \"exportedAt\": "
            "\"2025-03-04T05:06:07.123456700Z\",\n  \"app\": {\n    \"name\": \"Orvane\",\n    \"version\": "
            "\"0.2.0\"\n  },\n  \"profiles\": []\n}\n");
}

TEST(PortableDocumentTest, RecordsKeepTheirMemberRules) {
  auto d = sample();
  d.groups.push_back({id("aaaaaaaa-0000-4000-8000-000000000001"), "Ops", -3});
  // An empty prefix and a missing label are different things: the first is written as "" and the
  // second as null.
  d.favorites.push_back({d.profiles[0].id, "b", "", std::nullopt});
  // Transfers are left unset inside preferences that do exist, so the member is written as null
  // rather than dropped.
  d.preferences = PortablePreferences{Theme::Dark, std::nullopt, UiSettings{}};
  // A missing session token is left out altogether, not written as null. This entry therefore has
  // three members, while the next one, which has a token, has four.
  d.credentials.push_back({d.profiles[0].id, {SecretString("AKIDEXAMPLE"), SecretString("s3cr3t"), std::nullopt}});
  d.credentials.push_back({d.profiles[0].id, {SecretString("AKID2"), SecretString("s2"), SecretString("tok")}});
  auto json = portable_document_to_json(d);
  EXPECT_EQ(json["groups"].dump(), R"([{"id":"aaaaaaaa-0000-4000-8000-000000000001","name":"Ops","sortOrder":-3}])");
  EXPECT_EQ(json["favorites"].dump(),
            R"([{"profileId":"11111111-2222-4333-8444-555555555555","bucket":"b","prefix":"","label":null}])");
  EXPECT_EQ(json["preferences"]["transfers"].dump(), "null");
  EXPECT_EQ(json["preferences"]["theme"], "dark");
  EXPECT_EQ(json["credentials"][0].size(), 3u);
  EXPECT_EQ(json["credentials"][1].dump(),
            R"({"profileId":"11111111-2222-4333-8444-555555555555","accessKeyId":"AKID2","secretAccessKey":"s2","sessionToken":"tok"})");
  // And back again.
  auto text = write_portable_compact(d);
  // The round trip shows that both forms of absence, a null and a missing member, are read back as
  // an unset value; otherwise the comparison with d would fail.
  auto read = portable_document_from_json(parse(text.view()));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, d);
}

TEST(PortableDocumentTest, ReaderDefaultsAndLenience) {
  // One document gathers what the reader tolerates: unknown members, no app member, a name given
  // twice, and ids in braces, in capitals, with a URN prefix or without dashes.
  auto read = portable_document_from_json(parse(R"({
    "format": "orvane-profiles", "schemaVersion": 1, "exportedAt": "2025-01-02T10:00:00+02:00",
    "extra": [1, 2], "profiles": [{"id": "{AAAAAAAA-0000-4000-8000-0000000000AA}", "name": "x",
      "auth": {"type": "sso", "profileName": "dev", "more": 1}, "groupId": "URN:UUID:aaaaaaaa-0000-4000-8000-000000000001",
      "name": "last wins"}],
    "favorites": [{"profileId": "aaaaaaaa00004000800000000000aaaa", "bucket": "b"}],
    "preferences": {"transfers": {}}})"));
  ASSERT_TRUE(read.has_value()) << read.error();
  // 10:00 at offset +02:00 is 08:00 UTC, and a time without a fraction is printed without one.
  EXPECT_EQ(format_json_time(read->exported_at), "2025-01-02T08:00:00Z");
  ASSERT_EQ(read->profiles.size(), 1u);
  EXPECT_EQ(read->profiles[0].id.to_string(), "aaaaaaaa-0000-4000-8000-0000000000aa");
  EXPECT_EQ(read->profiles[0].name, "last wins");
  EXPECT_FALSE(read->profiles[0].path_style);
  EXPECT_EQ(read->profiles[0].group_id->to_string(), "aaaaaaaa-0000-4000-8000-000000000001");
  EXPECT_EQ(read->favorites[0].prefix, "");
  // An empty transfers object counts as present and takes default values, whereas the theme, which
  // is not mentioned at all, stays unset.
  EXPECT_EQ(read->preferences->transfers, TransferSettings{});
  EXPECT_FALSE(read->preferences->theme.has_value());
  EXPECT_TRUE(read->groups.empty());
  EXPECT_TRUE(read->credentials.empty());
}

TEST(PortableDocumentTest, ReaderRefusalsNameTheMember) {
  // The text stops after a comma with the object still open, so each tail below must supply the
  // remaining members and the closing brace.
  const std::string head = R"({"format":"orvane-profiles","schemaVersion":1,"exportedAt":"2025-01-02T10:00:00Z",)";
  // This profile is left open as well: a case can append one more member before it closes the
  // object.
  const std::string profile = R"({"id":"aaaaaaaa-0000-4000-8000-000000000001","name":"x","auth":{"type":"static"})";
  struct Case {
    std::string tail;
    // The expected start of the error, or null when the document must be accepted.
    const char* reason;
  };
  // A reason begins with the path to the member, with list positions counted from 0. A number
  // written as 3.0 is refused where an integer is expected, although its value is whole, and the
  // message prints it as `3`.
  const Case cases[] = {
      {R"("profiles":[],"groups":null})", "groups: invalid type: null, expected a sequence"},
      {R"("profiles":[)" + profile + R"(,"pathStyle":null}]})",
       "profiles[0].pathStyle: invalid type: null, expected a boolean"},
      {R"("profiles":[)" + profile + R"(,"options":null}]})",
       "profiles[0].options: invalid type: null, expected struct ConnectionOptions"},
      {R"("profiles":[)" + profile + R"(,"options":{"maxAttempts":3.0}}]})",
       "profiles[0].options: invalid type: floating point `3`, expected u32"},
      {R"("profiles":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","name":"x","auth":{"type":"magic"}}]})",
       "profiles[0].auth: unknown variant `magic`, expected one of `static`, `temporary`, `aws-cli-profile`, "
       "`sso`, `environment`, `assume-role`, `default-chain`"},
      {R"("profiles":[{"id":"not-a-uuid","name":"x","auth":{"type":"static"}}]})",
       "profiles[0].id: invalid value: string, expected UUID parsable string"},
      {R"("profiles":[]})", nullptr},
      {R"("profiles":[],"preferences":{"transfers":{"concurrency":3.0}}})", "preferences.transfers: "},
      {R"("profiles":[],"preferences":{"ui":{"viewMode":"tiles"}}})", "preferences.ui: "},
      {R"("profiles":[],"favorites":[{"profileId":"aaaaaaaa-0000-4000-8000-000000000001","bucket":"b","prefix":null}]})",
       "favorites[0].prefix: invalid type: null, expected a string"},
      {R"("profiles":[],"credentials":[{"profileId":"aaaaaaaa-0000-4000-8000-000000000001","accessKeyId":"A"}]})",
       "credentials[0]: missing field `secretAccessKey`"},
      {R"("profiles":[],"groups":[{"id":"aaaaaaaa-0000-4000-8000-000000000001","name":"g","sortOrder":1.5}]})",
       "groups[0].sortOrder: invalid type: floating point `1.5`, expected i64"},
      {R"("profiles":{}})", "profiles: invalid type: a map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto read = portable_document_from_json(parse(head + c.tail));
    if (!c.reason) {
      EXPECT_TRUE(read.has_value()) << c.tail;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.tail;
    // Comparing the start is enough for the transfers and ui cases, which fix the path but leave
    // the rest of the message open.
    EXPECT_TRUE(read.error().starts_with(c.reason)) << read.error();
  }
  auto missing = portable_document_from_json(parse(R"({"format":"orvane-profiles","schemaVersion":1,"profiles":[]})"));
  ASSERT_FALSE(missing.has_value());
  // A field missing at the top level has no path in front of its message.
  EXPECT_EQ(missing.error(), "missing field `exportedAt`");
}

}  // namespace
}  // namespace orvane

/*
 * Pins down how AppSettings moves between memory, JSON text and the settings table. Tables of
 * cases feed stored texts to the strict reader and edited structs to normalize_settings. The
 * SettingsStorageTest fixture puts raw text into a database row, then checks what load_settings
 * returns, what it logs and whether the row changed. Together the tests keep the duties apart: the
 * strict reader and save_settings pass out-of-range numbers through, and load_settings clamps
 * them. The last test edits a valid document at random and compares the strict reader with the
 * recovery reader.
 */
#include "storage/settings.hpp"

#include <gtest/gtest.h>

#include "storage/tests/sandbox.hpp"

namespace orvane {
namespace {

using orvane::testing::TempDir;

// The adjacent literals join into one string with no space between them, so this is compared byte
// for byte, key order included. It also shows the defaults that later cases fall back to, such as
// recentLimit 20, concurrency 3 and maxRetries 3.
constexpr std::string_view kDefaultText =
    R"({"theme":"system","language":"en","startup":"restore-last-location","recentLimit":20,)"
    R"("downloadDir":null,"defaultProfileId":null,"transfers":{"concurrency":3,)"
    R"("multipartThresholdMib":32,"partSizeMib":16,"partConcurrency":4,"maxRetries":3,)"
    R"("localConflict":"ask","remoteConflict":"ask","ignoreSystemFiles":true},)"
    R"("security":{"clipboardClearSecs":60,"presignDefaultSecs":3600},)"
    R"("updates":{"autoCheck":true,"channel":"stable"},"ui":{"viewMode":"list",)"
    R"("transferPanelOpen":true,"showStorageClass":true,"showCheckboxes":false,"sidebarWidth":248},)"
    R"("lastLocation":null})";

constexpr std::string_view kProfileId = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

TEST(SettingsJsonTest, WritesTheDefaultDocumentCompactInFixedOrder) {
  EXPECT_EQ(*settings_to_json_text(AppSettings{}), kDefaultText);
}

// Sets members of several kinds (enums, optionals, numbers, a nested struct) away from their
// defaults, because a member the writer or reader forgot would otherwise come back equal by
// chance. The quotes inside download_dir force the writer to escape and the reader to unescape.
TEST(SettingsJsonTest, RoundTripsAChangedDocument) {
  AppSettings s;
  s.theme = Theme::Dark;
  s.language = "de-AT";
  s.startup = StartupMode::ShowWelcome;
  s.recent_limit = 0;
  s.download_dir = "/home/u/Down \"loads\"";
  s.default_profile_id = Uuid::parse(kProfileId);
  s.transfers.local_conflict = LocalConflictSetting::Rename;
  s.transfers.remote_conflict = RemoteConflictSetting::Skip;
  s.transfers.ignore_system_files = false;
  s.security.clipboard_clear_secs = 0;
  s.ui.view_mode = ViewMode::Grid;
  s.ui.sidebar_width = 300;
  s.last_location = Location{*Uuid::parse(kProfileId), "bucket", "a/b/"};
  auto text = *settings_to_json_text(s);
  // The second closing brace is that of the whole document, so this also proves that lastLocation
  // is written last.
  EXPECT_NE(
      text.find(
          R"("lastLocation":{"profileId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","bucket":"bucket","prefix":"a/b/"}})"),
      std::string::npos)
      << text;
  auto back = settings_from_json_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

// The strict reader: a table of stored texts, each either read (and then
// compared on one member) or refused with an error naming what is wrong.
TEST(SettingsJsonTest, StrictReaderCases) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: the text reads
    // Called just for texts that read, so the refused rows leave it null. The lambdas capture
    // nothing, which is what lets them convert to a plain function pointer.
    bool (*check)(const AppSettings&);
  };
  // Accepted rows come first, then refused ones. A struct may be an object or an array in key
  // order; a short array leaves the tail at its defaults, but one element too many is an error:
  // the document has 11 members, so the array of 12 gives "invalid length 12". Numbers must be
  // written as integers that fit 32 bits: 4294967295 reads, while 4294967296, -1, 3.0 and 1e2 are
  // refused. Null is taken for the optional members but not for theme or language.
  const Case kCases[] = {
      {"{}", nullptr, [](const AppSettings& s) { return s == AppSettings{}; }},
      {" \t\r\n{}\n", nullptr, [](const AppSettings& s) { return s == AppSettings{}; }},
      {R"({"unknown":{"deep":[1,2]},"theme":"dark"})", nullptr,
       [](const AppSettings& s) { return s.theme == Theme::Dark; }},
      {R"({"theme":{"light":null}})", nullptr,
       [](const AppSettings& s) { return s.theme == Theme::Light; }},
      {R"({"downloadDir":null,"defaultProfileId":null,"lastLocation":null})", nullptr,
       [](const AppSettings& s) {
         return !s.download_dir && !s.default_profile_id && !s.last_location;
       }},
      {R"({"lastLocation":{"profileId":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","bucket":"b"}})",
       nullptr,
       [](const AppSettings& s) { return s.last_location && s.last_location->prefix.empty(); }},
      {R"({"transfers":{"concurrency":0,"partSizeMib":1000}})", nullptr,
       [](const AppSettings& s) {
         // Reading does not clamp: 0 and 1000 arrive as stored, though normalize_settings would
         // make them 1 and 512. The absent maxRetries keeps its default of 3 even though its
         // parent object is present.
         return s.transfers.concurrency == 0 && s.transfers.part_size_mib == 1000 &&
                s.transfers.max_retries == 3;
       }},
      {R"(["dark","fr"])", nullptr,
       [](const AppSettings& s) {
         // Two elements fill the first two members, theme and language; recent_limit, the fourth,
         // stays at 20.
         return s.theme == Theme::Dark && s.language == "fr" && s.recent_limit == 20;
       }},
      {R"({"ui":["grid",false]})", nullptr,
       [](const AppSettings& s) {
         // The same positional rule holds one level down: viewMode is the first member of ui and
         // transferPanelOpen the second.
         return s.ui.view_mode == ViewMode::Grid && !s.ui.transfer_panel_open;
       }},
      {R"({"lastLocation":["3f2504e0-4f89-41d3-9a0c-0305e82c3301","b"]})", nullptr,
       [](const AppSettings& s) { return s.last_location && s.last_location->bucket == "b"; }},
      {R"({"recentLimit":4294967295})", nullptr,
       [](const AppSettings& s) { return s.recent_limit == 4294967295u; }},

      {"", "", nullptr},
      {"not json", "", nullptr},
      {"\xEF\xBB\xBF{}", "", nullptr},
      {"{} {}", "", nullptr},
      {R"("text")", "expected struct AppSettings", nullptr},
      {R"({"theme":"neon"})", "unknown variant `neon`, expected one of `system`, `light`, `dark`",
       nullptr},
      {R"({"theme":null})", "invalid type: null", nullptr},
      {R"({"language":null})", "invalid type: null", nullptr},
      {R"({"recentLimit":-1})", "invalid value: integer `-1`, expected u32", nullptr},
      {R"({"recentLimit":4294967296})", "invalid value: integer `4294967296`, expected u32",
       nullptr},
      {R"({"recentLimit":3.0})", "invalid type: floating point", nullptr},
      {R"({"recentLimit":1e2})", "invalid type: floating point", nullptr},
      {R"({"recentLimit":"5"})", "invalid type: string", nullptr},
      {R"({"updates":{"autoCheck":1}})", "updates.autoCheck", nullptr},
      {R"({"updates":{"channel":"beta"}})", "unknown variant `beta`, expected `stable`", nullptr},
      {R"({"transfers":"fast"})", "expected struct TransferSettings", nullptr},
      {R"({"security":[1,2,3]})", "expected struct SecuritySettings with 2 elements", nullptr},
      {R"({"updates":7})", "expected struct UpdateSettings", nullptr},
      {R"({"ui":true})", "expected struct UiSettings", nullptr},
      {R"({"defaultProfileId":"nope"})", "UUID", nullptr},
      {R"({"lastLocation":{"profileId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301"}})",
       "missing field `bucket`", nullptr},
      {R"({"lastLocation":{"profileId":"x","bucket":"b"}})", "lastLocation.profileId", nullptr},
      {R"({"lastLocation":["3f2504e0-4f89-41d3-9a0c-0305e82c3301"]})",
       "struct Location with 3 elements", nullptr},
      {R"({"theme":"dark","theme":"light"})", "duplicate field `theme`", nullptr},
      {R"({"ui":{"viewMode":"list","viewMode":"list"}})", "duplicate field `viewMode`", nullptr},
      {R"(["system","en","restore-last-location",20,null,null,{},{},{},{},null,"extra"])",
       "invalid length 12", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto read = settings_from_json_text(c.text);
    if (c.error == nullptr) {
      // An ASSERT leaves the whole test, so the first row with the wrong outcome hides the rows
      // after it. It has to stand before the dereference below, which needs a value to be there.
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_TRUE(c.check(*read));
    } else {
      ASSERT_FALSE(read.has_value());
      // Looks for a fragment, not the full message, so wording around it may change without
      // breaking the row.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
    }
  }
}

// Covers the entry points that take JSON already parsed. Unknown keys such as "x" are ignored here
// too, and an error names the dotted path of the member. Duplicate keys can't be tested this way,
// since a parsed nlohmann::json object holds each key once.
TEST(SettingsJsonTest, TheArgumentReaderSharesTheRules) {
  auto ok = settings_from_value(nlohmann::json::parse(R"({"theme":"light","x":1})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->theme, Theme::Light);
  auto bad = settings_from_value(nlohmann::json::parse(R"({"ui":{"sidebarWidth":-3}})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("ui.sidebarWidth"), std::string::npos) << bad.error();

  // A location can also be read by itself, in the same object form that lastLocation has inside
  // the document.
  auto location = location_from_value(nlohmann::json::parse(
      R"({"profileId":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","bucket":"b","prefix":"p/"})"));
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->prefix, "p/");
}

// Each row changes a default AppSettings, normalizes it and checks the outcome. Numbers move to
// the nearest limit: 604801 seconds becomes 604800, which is 7 days. A language that is too long
// is replaced by "en", not cut. Zero is a legal value for clipboard_clear_secs and max_retries and
// must survive, whereas presign_default_secs 0 rises to 60.
TEST(NormalizeSettingsTest, ClampsLimitsAndLanguage) {
  struct Case {
    const char* name;
    void (*set)(AppSettings&);
    bool (*check)(const AppSettings&);
  };
  const Case kCases[] = {
      {"language of 16 bytes stays", [](AppSettings& s) { s.language = "abcdefghijklmnop"; },
       [](const AppSettings& s) { return s.language == "abcdefghijklmnop"; }},
      {"language of 17 bytes", [](AppSettings& s) { s.language = "abcdefghijklmnopq"; },
       [](const AppSettings& s) { return s.language == "en"; }},
      {"empty language", [](AppSettings& s) { s.language = ""; },
       [](const AppSettings& s) { return s.language == "en"; }},
      {"recentLimit 250", [](AppSettings& s) { s.recent_limit = 250; },
       [](const AppSettings& s) { return s.recent_limit == 100; }},
      {"presign 0", [](AppSettings& s) { s.security.presign_default_secs = 0; },
       [](const AppSettings& s) { return s.security.presign_default_secs == 60; }},
      {"presign above 7 days", [](AppSettings& s) { s.security.presign_default_secs = 604801; },
       [](const AppSettings& s) { return s.security.presign_default_secs == 604800; }},
      {"clipboard 0 stays", [](AppSettings& s) { s.security.clipboard_clear_secs = 0; },
       [](const AppSettings& s) { return s.security.clipboard_clear_secs == 0; }},
      {"clipboard 4000", [](AppSettings& s) { s.security.clipboard_clear_secs = 4000; },
       [](const AppSettings& s) { return s.security.clipboard_clear_secs == 3600; }},
      {"maxRetries 0 stays", [](AppSettings& s) { s.transfers.max_retries = 0; },
       [](const AppSettings& s) { return s.transfers.max_retries == 0; }},
      {"maxRetries 11", [](AppSettings& s) { s.transfers.max_retries = 11; },
       [](const AppSettings& s) { return s.transfers.max_retries == 10; }},
      {"transfers low",
       [](AppSettings& s) {
         // Four members go below their minimum at once, which shows that each is clamped on its
         // own: the two concurrency values rise to 1, the two sizes to 5.
         s.transfers.concurrency = 0;
         s.transfers.part_concurrency = 0;
         s.transfers.multipart_threshold_mib = 1;
         s.transfers.part_size_mib = 1;
       },
       [](const AppSettings& s) {
         return s.transfers.concurrency == 1 && s.transfers.part_concurrency == 1 &&
                s.transfers.multipart_threshold_mib == 5 && s.transfers.part_size_mib == 5;
       }},
      {"transfers high",
       [](AppSettings& s) {
         // The value 17 is just one above the limit of 16 and so tests the edge itself. The two
         // sizes have different upper limits, 5120 and 512.
         s.transfers.concurrency = 17;
         s.transfers.part_concurrency = 99;
         s.transfers.multipart_threshold_mib = 6000;
         s.transfers.part_size_mib = 1000;
       },
       [](const AppSettings& s) {
         return s.transfers.concurrency == 16 && s.transfers.part_concurrency == 16 &&
                s.transfers.multipart_threshold_mib == 5120 && s.transfers.part_size_mib == 512;
       }},
      {"sidebar narrow", [](AppSettings& s) { s.ui.sidebar_width = 10; },
       [](const AppSettings& s) { return s.ui.sidebar_width == 180; }},
      {"sidebar wide", [](AppSettings& s) { s.ui.sidebar_width = 2000; },
       [](const AppSettings& s) { return s.ui.sidebar_width == 480; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AppSettings s;
    c.set(s);
    normalize_settings(s);
    EXPECT_TRUE(c.check(s));
  }
  // The defaults must already lie within the limits; otherwise a user with no stored settings
  // would get values that differ from AppSettings{}.
  AppSettings defaults;
  normalize_settings(defaults);
  EXPECT_EQ(defaults, AppSettings{});
}

// Gives each test a new database file in its own folder. The helpers store() and stored() go
// around the settings code with plain SQL, so a test can plant text that save_settings would not
// write and see the row exactly as it is. Each helper takes its own guard, and tests that lock by
// hand close that scope before they call one.
class SettingsStorageTest : public ::testing::Test {
 protected:
  // The helpers insert and select without creating a table, so open_database must have set up the
  // settings table by the time it returns.
  void SetUp() override { db_ = *open_database(dir_ / "orvane.db"); }

  // Replaces the 'app' row, so a loop can call it again for the next text. A failed ASSERT in here
  // returns from this helper only; the calling test carries on.
  void store(std::string_view text) {
    auto guard = db_->lock();
    auto stmt = *guard.prepare("INSERT OR REPLACE INTO settings (key, value) VALUES ('app', ?1)");
    ASSERT_TRUE(stmt.bind_text(1, text));
    ASSERT_TRUE(stmt.run());
  }
  // Returns nullopt when there is no 'app' row, which keeps a missing row apart from a stored
  // text.
  std::optional<std::string> stored() {
    auto guard = db_->lock();
    auto stmt = *guard.prepare("SELECT value FROM settings WHERE key = 'app'");
    if (!*stmt.step()) return std::nullopt;
    return *stmt.column_text(0);
  }
  // Loads with the log captured.
  AppSettings load(std::string* log) {
    ::testing::internal::CaptureStdout();
    auto guard = db_->lock();
    auto loaded = load_settings(guard);
    *log = ::testing::internal::GetCapturedStdout();
    // ASSERT can't be used in a function that returns a value, so a failure is recorded with
    // EXPECT and the caller goes on with defaults.
    EXPECT_TRUE(loaded.has_value());
    return loaded.value_or(AppSettings{});
  }

  // Declared before db_ because members are destroyed in reverse order: the fixture lets go of the
  // database before the folder that holds its file is removed.
  TempDir dir_;
  std::shared_ptr<Database> db_;
};

TEST_F(SettingsStorageTest, NoRowReadsAsDefaultsAndWritesNothing) {
  std::string log;
  EXPECT_EQ(load(&log), AppSettings{});
  EXPECT_EQ(log, "");
  // A load must not create the row as a side effect.
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(SettingsStorageTest, ALoadClampsButDoesNotWriteBack) {
  // Three stored values are out of range and load as 1, 512 and 100. The threshold is absent, so
  // it takes its default of 32, which needs no clamping.
  store(R"({"transfers":{"concurrency":0,"partSizeMib":1000},"recentLimit":250})");
  std::string log;
  auto s = load(&log);
  EXPECT_EQ(log, "");
  EXPECT_EQ(s.transfers.concurrency, 1u);
  EXPECT_EQ(s.transfers.part_size_mib, 512u);
  EXPECT_EQ(s.transfers.multipart_threshold_mib, 32u);
  EXPECT_EQ(s.recent_limit, 100u);
  // Compares the raw text, so even a rewrite with the same meaning would fail.
  EXPECT_EQ(stored(), R"({"transfers":{"concurrency":0,"partSizeMib":1000},"recentLimit":250})");
}

TEST_F(SettingsStorageTest, SaveStoresTheDocumentUnchangedAndDropsUnknownKeys) {
  // AppSettings has no member to carry futureKey, so a load followed by a save loses it, while the
  // theme survives.
  store(R"({"theme":"dark","futureKey":1})");
  std::string log;
  auto s = load(&log);
  s.transfers.concurrency = 0;  // save does not clamp
  {
    // The block ends the guard's life before stored() asks for another one.
    auto guard = db_->lock();
    ASSERT_TRUE(save_settings(guard, s));
  }
  auto text = *stored();
  EXPECT_EQ(text.find("futureKey"), std::string::npos);
  EXPECT_NE(text.find(R"("theme":"dark")"), std::string::npos);
  EXPECT_NE(text.find(R"("concurrency":0)"), std::string::npos);
  // The stored text never had downloadDir: a save writes the full document, with null for an unset
  // optional.
  EXPECT_NE(text.find(R"("downloadDir":null)"), std::string::npos);
}

// save_settings works on the caller's guard and must neither commit nor open a transaction of its
// own. If it committed, the row would outlive the rollback and the count would be 1, not 0.
// Callers can therefore save settings together with other changes as one unit.
TEST_F(SettingsStorageTest, SaveJoinsTheCallersTransaction) {
  auto guard = db_->lock();
  ASSERT_TRUE(guard.begin());
  ASSERT_TRUE(save_settings(guard, AppSettings{}));
  ASSERT_TRUE(guard.rollback());
  auto stmt = *guard.prepare("SELECT count(*) FROM settings");
  ASSERT_TRUE(*stmt.step());
  EXPECT_EQ(*stmt.column_int64(0), 0);
}

TEST_F(SettingsStorageTest, TextThatIsNoDocumentGivesDefaultsWithAWarning) {
  // Two of these are broken JSON and two are valid JSON that is neither an object nor an array. In
  // each case there is no member to recover, so the result equals the defaults.
  for (const char* text : {"not json", "[1,2", R"("a string")", "42"}) {
    SCOPED_TRACE(text);
    store(text);
    std::string log;
    EXPECT_EQ(load(&log), AppSettings{});
    EXPECT_NE(log.find("settings unreadable; using defaults"), std::string::npos) << log;
    // The unreadable text stays in the row; a load never replaces it with the defaults it handed
    // out.
    EXPECT_EQ(stored(), text);
  }
}

// One value the reader refuses (a theme from a newer version, a damaged
// number, a key given twice) must not throw away every other preference:
// the warning is written and the readable keys survive.
TEST_F(SettingsStorageTest, OneBadValueDoesNotResetTheOtherSettings) {
  struct Case {
    const char* text;
    bool (*check)(const AppSettings&);
  };
  // A refused member takes its default while its neighbours are kept, also inside a nested object:
  // concurrency -1 becomes the default 3, not the minimum 1, and maxRetries 7 beside it survives.
  // For a key given twice neither value wins, so theme is System and not Dark or Light. A
  // lastLocation without its profileId is dropped whole. A recentLimit of 4294967296 gives 20, not
  // the upper limit of 100.
  const Case kCases[] = {
      {R"({"theme":"neon","language":"de","recentLimit":5,"ui":{"viewMode":"grid"}})",
       [](const AppSettings& s) {
         return s.theme == Theme::System && s.language == "de" && s.recent_limit == 5 &&
                s.ui.view_mode == ViewMode::Grid;
       }},
      {R"({"theme":null,"startup":"show-welcome"})",
       [](const AppSettings& s) {
         return s.theme == Theme::System && s.startup == StartupMode::ShowWelcome;
       }},
      {R"({"transfers":{"concurrency":-1,"maxRetries":7},"theme":"dark"})",
       [](const AppSettings& s) {
         return s.transfers.concurrency == 3 && s.transfers.max_retries == 7 &&
                s.theme == Theme::Dark;
       }},
      {R"({"theme":"dark","theme":"light","language":"fr"})",
       [](const AppSettings& s) { return s.theme == Theme::System && s.language == "fr"; }},
      {R"({"lastLocation":{"bucket":"b"},"recentLimit":9})",
       [](const AppSettings& s) { return !s.last_location && s.recent_limit == 9; }},
      {R"({"recentLimit":4294967296,"downloadDir":"/data"})",
       [](const AppSettings& s) { return s.recent_limit == 20 && s.download_dir == "/data"; }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    store(c.text);
    std::string log;
    auto s = load(&log);
    EXPECT_NE(log.find("settings unreadable; using defaults"), std::string::npos) << log;
    EXPECT_TRUE(c.check(s)) << *settings_to_json_text(s);
    EXPECT_EQ(stored(), c.text);
  }
}

// The x'' literal stores a blob where text is expected. That has to surface as an error the caller
// can see, unlike unreadable text, which ends in a warning and usable settings.
TEST_F(SettingsStorageTest, AValueOfTheWrongColumnTypeIsADatabaseError) {
  {
    // This guard must be gone before the one below is taken, hence the inner block.
    auto guard = db_->lock();
    ASSERT_TRUE(guard.execute("INSERT INTO settings VALUES ('app', x'7b7d')"));
  }
  auto guard = db_->lock();
  auto loaded = load_settings(guard);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().code, ErrorCode::Database);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// Damaged documents, made by cutting and splicing a valid one with a fixed
// seed: the readers never crash, and whenever the strict reader accepts a
// text the recovery reads it the same way.
TEST(SettingsJsonTest, DamagedTextsNeverCrashTheReaders) {
  // Fills the two optional members so that the text to damage contains a nested object and a path,
  // not just null.
  AppSettings sample;
  sample.last_location = Location{*Uuid::parse(kProfileId), "b", "p/"};
  sample.download_dir = "/data";
  const std::string valid = *settings_to_json_text(sample);
  const std::string_view pieces[] = {"{",        "}",           "[",         "]",  ",",
                                     ":",        "null",        "\"theme\"", "-1", "1e3",
                                     "\"dark\"", "\"\\u00e9\"", "\xFF",      " "};
  std::uint32_t state = 12345;
  auto next = [&] {
    // A linear congruential generator: unsigned arithmetic wraps at 32 bits by definition, so each
    // run sees the same texts. The low bits of such a generator repeat quickly, so the shift drops
    // 8 of them before callers take a small remainder.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    int edits = 1 + next() % 4;
    for (int e = 0; e < edits; ++e) {
      // The extra 1 lets an edit fall at the very end, a position that erase and insert accept. It
      // also avoids a remainder by zero if earlier edits emptied the text.
      std::size_t at = next() % (text.size() + 1);
      switch (next() % 3) {
        case 0:
          // Removes up to 7 characters; erase stops by itself at the end of the string.
          text.erase(at, next() % 8);
          break;
        case 1:
          text.insert(at, pieces[next() % std::size(pieces)]);
          break;
        default:
          // Here a position equal to the size has no character to overwrite, so it is skipped.
          // Bytes above 127 come just from the pieces.
          if (at < text.size()) text[at] = static_cast<char>(next() % 128);
      }
    }
    auto strict = settings_from_json_text(text);
    auto salvaged = salvage_settings_from_json_text(text);
    // For a refused text the round asks for no particular result; getting this far is the check.
    if (strict) {
      EXPECT_EQ(*strict, salvaged) << text;
    }
  }
}

}  // namespace
}  // namespace orvane

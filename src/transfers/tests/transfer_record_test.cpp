/*
 * Checks the JSON that transfer records, summaries and deltas turn into, along with status names,
 * lossy path text and delivery of the delta event. Most expectations compare dumped text, so key
 * order, number format and explicit nulls are part of what is tested. One fixed queued record
 * serves as the base that the tests alter, and a recording app handle captures what the emitter
 * sends.
 */
#include "transfers/transfer_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "lib/app_handle.hpp"

namespace orvane {
namespace {

using namespace std::chrono;

// Dereferences the parse result without a check, so the text must be a valid UUID.
Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

// The cast truncates to the tick of system_clock, so the cases that differ by a single nanosecond
// need a clock that counts nanoseconds, as the one in libstdc++ does.
UtcTime at(std::int64_t ns) { return UtcTime(duration_cast<system_clock::duration>(nanoseconds(ns))); }

// 2024-03-01T12:34:56Z
constexpr std::int64_t kBaseNs = 1709296496LL * 1'000'000'000;

// Leaves the batch, source, error, message and the start and finish times unset, so that they
// appear as null. The quotes in the name exercise JSON escaping, and the uppercase profile id
// shows that ids are written in lowercase.
TransferRecord queued_record() {
  TransferRecord r;
  r.id = uuid("7f2c1a0e-3b4d-4c5e-8f60-718293a4b5c6");
  r.kind = TransferKind::Download;
  r.status = TransferStatus::Queued;
  r.profile_id = uuid("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
  r.bucket = "photos";
  r.name = "cat \"1\".jpg";
  r.key = "2024/cat \"1\".jpg";
  r.destination = "/home/u/Downloads/cat \"1\".jpg";
  r.bytes_total = 1000;
  r.created_at = at(kBaseNs);
  return r;
}

// Unset fields are written as null, not left out, and speedBps prints as 0.0 because it is a
// floating-point value. Adding, removing or moving a key in the serializer breaks this comparison.
TEST(TransferRecordJsonTest, NeverStartedRecordWritesEveryKeyInOrderWithNulls) {
  EXPECT_EQ(serialize_transfer_record(queued_record()).dump(),
            R"({"id":"7f2c1a0e-3b4d-4c5e-8f60-718293a4b5c6","batchId":null,"kind":"download","status":"queued",)"
            R"("profileId":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9","bucket":"photos","name":"cat \"1\".jpg",)"
            R"("key":"2024/cat \"1\".jpg","destination":"/home/u/Downloads/cat \"1\".jpg","source":null,)"
            R"("bytesTotal":1000,"bytesDone":0,"itemsTotal":0,"itemsDone":0,"speedBps":0.0,"etaSecs":null,)"
            R"("attempt":0,"multipart":false,"error":null,"message":null,"createdAt":"2024-03-01T12:34:56Z",)"
            R"("startedAt":null,"finishedAt":null})");
}

TEST(TransferRecordJsonTest, FailedRecordCarriesErrorObjectAndTimes) {
  TransferRecord r = queued_record();
  r.batch_id = uuid("11111111-2222-4333-8444-555555555555");
  r.kind = TransferKind::Upload;
  r.status = TransferStatus::Failed;
  r.source = "/tmp/a.txt";
  r.attempt = 4;
  r.multipart = true;
  r.speed_bps = 1536.5;
  r.eta_secs = 2.25;
  r.error = AppError::full(ErrorCode::Network, "Could not reach the storage endpoint.", "dns", true);
  r.message = "Retrying in 1s after: x";
  r.started_at = at(kBaseNs + 120'000'000);
  // This finish time lies before the start time; each is formatted on its own, and the two only
  // serve to show a three-digit and a six-digit fraction.
  r.finished_at = at(kBaseNs + 1'000);
  auto json = serialize_transfer_record(r);
  EXPECT_EQ(json["batchId"], "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(json["kind"], "upload");
  EXPECT_EQ(json["status"], "failed");
  EXPECT_EQ(json["source"], "/tmp/a.txt");
  // Dumping the number compares its exact text, which a comparison of doubles would not do.
  EXPECT_EQ(json["speedBps"].dump(), "1536.5");
  EXPECT_EQ(json["etaSecs"].dump(), "2.25");
  EXPECT_EQ(json["error"].dump(),
            R"({"code":"network","message":"Could not reach the storage endpoint.","detail":"dns","retryable":true})");
  EXPECT_EQ(json["startedAt"], "2024-03-01T12:34:56.120Z");
  EXPECT_EQ(json["finishedAt"], "2024-03-01T12:34:56.000001Z");
}

// JSON has no form for NaN or infinity, so both become null. The speed and the remaining time are
// handled separately: a speed of minus infinity is null while an eta of 0.1 beside it is still
// written.
TEST(TransferRecordJsonTest, NonFiniteFloatsAreWrittenAsNull) {
  struct Case {
    double speed;
    std::optional<double> eta;
    const char* speed_json;
    const char* eta_json;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), "null", "null"},
      {-std::numeric_limits<double>::infinity(), 0.1, "null", "0.1"},
      {1e300, std::nullopt, "1e+300", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.speed_json);
    TransferRecord r = queued_record();
    r.speed_bps = c.speed;
    r.eta_secs = c.eta;
    auto json = serialize_transfer_record(r);
    EXPECT_EQ(json["speedBps"].dump(), c.speed_json);
    EXPECT_EQ(json["etaSecs"].dump(), c.eta_json);
    // What is written reads back to the same value.
    if (std::isfinite(c.speed)) {
      // Only finite speeds can be read back, since null does not convert to a double and get would
      // throw.
      EXPECT_EQ(nlohmann::json::parse(json["speedBps"].dump()).get<double>(), c.speed);
    }
  }
}

// The fraction has 0, 3, 6 or 9 digits, whichever is the shortest that loses nothing: 500'000 ns
// needs six and prints as .000500. Times before 1970 round down to the second, so -1'000'000 ns is
// 23:59:59 of the day before plus .999.
TEST(TransferRecordJsonTest, TimesUseRfc3339WithTheShortestExactFraction) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {kBaseNs, "2024-03-01T12:34:56Z"},
      {kBaseNs + 120'000'000, "2024-03-01T12:34:56.120Z"},
      {kBaseNs + 1'000, "2024-03-01T12:34:56.000001Z"},
      {kBaseNs + 1, "2024-03-01T12:34:56.000000001Z"},
      {kBaseNs + 999'999'999, "2024-03-01T12:34:56.999999999Z"},
      {kBaseNs + 500'000, "2024-03-01T12:34:56.000500Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1'000'000, "1969-12-31T23:59:59.999Z"},
      {951782400LL * 1'000'000'000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_utc_time(at(c.ns)), c.text);
  }
}

TEST(TransferRecordJsonTest, SummaryKeysInOrder) {
  // Each field gets a different value, so two swapped fields would show up. The values follow the
  // declaration order of the struct, which makes this line sensitive to reordering its members.
  TransferSummary s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10.5, 11};
  EXPECT_EQ(serialize_transfer_summary(s).dump(),
            R"({"queued":1,"running":2,"completed":3,"failed":4,"cancelled":5,"skipped":6,"queuedBytes":7,)"
            R"("activeBytesTotal":8,"activeBytesDone":9,"speedBps":10.5,"planning":11})");
}

// Empty lists must be written as empty arrays, neither null nor left out, and the summary is
// present even when every count is zero.
TEST(TransferRecordJsonTest, EmptyDeltaWritesEmptyArrays) {
  EXPECT_EQ(serialize_transfer_delta(TransferDelta{}).dump(),
            R"({"changed":[],"removed":[],"summary":{"queued":0,"running":0,"completed":0,"failed":0,)"
            R"("cancelled":0,"skipped":0,"queuedBytes":0,"activeBytesTotal":0,"activeBytesDone":0,)"
            R"("speedBps":0.0,"planning":0},"notices":[]})");
}

TEST(TransferRecordJsonTest, DeltaWithRecordRemovedIdAndNotice) {
  TransferDelta d;
  d.changed.push_back(queued_record());
  d.removed.push_back(uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
  d.notices.push_back(TransferNotice{uuid("11111111-2222-4333-8444-555555555555"),
                                     uuid("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"),
                                     AppError::make(ErrorCode::AccessDenied, "Access denied.")});
  auto json = serialize_transfer_delta(d);
  ASSERT_EQ(json["changed"].size(), 1u);
  EXPECT_EQ(json["changed"][0]["id"], "7f2c1a0e-3b4d-4c5e-8f60-718293a4b5c6");
  EXPECT_EQ(json["removed"].dump(), R"(["aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"])");
  // An error without detail leaves the detail key out altogether, unlike the unset fields of a
  // record, which are written as null.
  EXPECT_EQ(json["notices"][0].dump(),
            R"({"batchId":"11111111-2222-4333-8444-555555555555","profileId":"0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9",)"
            R"("error":{"code":"access_denied","message":"Access denied.","retryable":false}})");
}

// The key is added after those already in the object, and an absent error still writes it, as
// null. A reader can therefore count on the key being there.
TEST(TransferRecordJsonTest, ErrorFieldWritesExactlyOneKey) {
  nlohmann::ordered_json with_error = {{"id", 1}};
  serialize_error_field(with_error, AppError::make(ErrorCode::Timeout, "The request timed out."));
  EXPECT_EQ(with_error.dump(),
            R"({"id":1,"error":{"code":"timeout","message":"The request timed out.","retryable":true}})");
  nlohmann::ordered_json without = {{"id", 1}};
  serialize_error_field(without, std::nullopt);
  EXPECT_EQ(without.dump(), R"({"id":1,"error":null})");
}

// Matching is exact: other letter case, a leading space or the spelling with one l gives no
// status. Values that are not strings, such as 0, null or an array holding a valid name, also give
// no status instead of throwing.
TEST(TransferStatusTest, ParsesExactlyTheSevenNames) {
  struct Case {
    nlohmann::json value;
    std::optional<TransferStatus> expected;
  };
  const Case cases[] = {
      {"queued", TransferStatus::Queued},       {"running", TransferStatus::Running},
      {"retrying", TransferStatus::Retrying},   {"completed", TransferStatus::Completed},
      {"failed", TransferStatus::Failed},       {"cancelled", TransferStatus::Cancelled},
      {"skipped", TransferStatus::Skipped},     {"Queued", std::nullopt},
      {"canceled", std::nullopt},               {" queued", std::nullopt},
      {"", std::nullopt},                       {0, std::nullopt},
      {nullptr, std::nullopt},                  {nlohmann::json::array({"queued"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(parse_transfer_status(c.value), c.expected);
  }
}

// The first three values, 0 to 2, are the active ones and 3 to 6 are finished, so a new status has
// to be numbered on the right side of that border. The loop also checks that each name maps back
// to its own status.
TEST(TransferStatusTest, ActiveAndFinishedFollowTheNumericOrder) {
  for (int i = 0; i < 7; ++i) {
    auto s = static_cast<TransferStatus>(i);
    EXPECT_EQ(is_active(s), i <= 2) << i;
    EXPECT_EQ(is_finished(s), i >= 3) << i;
    EXPECT_EQ(transfer_status_from_name(transfer_status_name(s)), s);
  }
}

// A sequence cut short becomes one replacement for the bytes that fit together so far, so e2 82
// gives one. In ed a0 80 the second byte may not follow the first, so no two bytes belong together
// and each gets its own, three in all. Valid bytes next to a bad one are kept, like the z after
// c3.
TEST(LossyPathTextTest, ReplacesInvalidSequencesWithReplacementCharacter) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain/ascii.txt", "plain/ascii.txt"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"a\xc3z", "a\xef\xbf\xbdz"},                         // truncated two-byte sequence
      {"\xe2\x82", "\xef\xbf\xbd"},                         // truncated at the end: one replacement
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},             // overlong
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lossy_path_text(std::filesystem::path(c.in)), c.out);
  }
}

// Stands in for the application and stores each emitted event with its payload. The calls the
// emitter has no reason to make either do nothing or abort the test run, so an unexpected use of
// the clipboard, opener or dialogs cannot go unnoticed.
class RecordingAppHandle final : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // Throws before anything is stored, so a failed emit leaves no event behind.
    if (fail_) throw std::runtime_error("no web view");
    std::lock_guard lock(mutex_);
    events.emplace_back(std::string(event), payload);
  }
  void exit(int) override {}
  [[noreturn]] void restart() override { std::abort(); }
  void apply_theme(std::string_view) override {}
  void focus_main_window() override {}
  Clipboard& clipboard() override { std::abort(); }
  Opener& opener() override { std::abort(); }
  Dialogs& dialogs() override { std::abort(); }
  std::shared_ptr<Channel> channel(std::uint32_t) override { return nullptr; }
  std::string shell_version() const override { return "test"; }

  std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  bool fail_ = false;
};

TEST(EmitTransferDeltaTest, SendsTheDeltaAsTheTransfersEvent) {
  auto app = std::make_shared<RecordingAppHandle>();
  TransferDelta d;
  d.changed.push_back(queued_record());
  d.summary.queued = 1;
  // Delivery happens within this call, so the events can be read straight afterwards without the
  // lock.
  make_transfer_emitter(app)(d);
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0].first, "orvane://transfers");
  const auto& payload = app->events[0].second;
  EXPECT_EQ(payload["changed"][0]["name"], "cat \"1\".jpg");
  EXPECT_EQ(payload["summary"]["queued"], 1);
  EXPECT_TRUE(payload["removed"].is_array());
  EXPECT_TRUE(payload["notices"].is_array());
}

// Both ways delivery can fail here, a handle that throws and no handle at all, must be absorbed,
// so that code reporting progress is not disturbed by the window.
TEST(EmitTransferDeltaTest, DeliveryFailureNeverReachesTheCaller) {
  auto app = std::make_shared<RecordingAppHandle>();
  app->fail_ = true;
  EXPECT_NO_THROW(emit_transfer_delta(*app, TransferDelta{}));
  EXPECT_NO_THROW(make_transfer_emitter(nullptr)(TransferDelta{}));
}

}  // namespace
}  // namespace orvane

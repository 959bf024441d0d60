// What the page sees of the transfer queue: the record of one job, the
// queue's counters, planning failure notices and the payload of the event
// "orvane://transfers", with their JSON forms and the one emitter.
//
// Thread-safety: plain values and pure functions; emit_transfer_delta may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/app_error.hpp"
#include "lib/uuid.hpp"

namespace orvane {

class AppHandle;

// The event the progress ticker sends.
inline constexpr std::string_view kTransfersEvent = "orvane://transfers";

// A folder marker counts as an upload.
enum class TransferKind : std::uint8_t { Upload = 0, Download = 1, Copy = 2, Move = 3, Delete = 4 };

// The numeric order matters: active is Retrying or lower, finished is
// Completed or higher.
enum class TransferStatus : std::uint8_t {
  Queued = 0,
  Running = 1,
  Retrying = 2,
  Completed = 3,
  Failed = 4,
  Cancelled = 5,
  Skipped = 6,
};

inline constexpr bool is_active(TransferStatus s) { return s <= TransferStatus::Retrying; }
inline constexpr bool is_finished(TransferStatus s) { return s >= TransferStatus::Completed; }

std::string_view transfer_kind_name(TransferKind kind);
std::string_view transfer_status_name(TransferStatus status);
// The seven names, compared exactly (case-sensitive); none otherwise.
std::optional<TransferStatus> transfer_status_from_name(std::string_view name);
// Reads a status from a JSON value: only one of the seven strings passes.
std::optional<TransferStatus> parse_transfer_status(const nlohmann::json& value);

using UtcTime = std::chrono::system_clock::time_point;

// One job as the page sees it. Field order is the JSON key order.
struct TransferRecord {
  Uuid id;
  std::optional<Uuid> batch_id;
  TransferKind kind = TransferKind::Upload;
  TransferStatus status = TransferStatus::Queued;
  Uuid profile_id;
  std::string bucket;
  std::string name;
  std::string key;
  std::string destination;
  std::optional<std::string> source;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t items_total = 0;
  std::uint64_t items_done = 0;
  double speed_bps = 0;
  std::optional<double> eta_secs;
  std::uint32_t attempt = 0;
  bool multipart = false;
  std::optional<AppError> error;
  std::optional<std::string> message;
  UtcTime created_at{};
  std::optional<UtcTime> started_at;
  std::optional<UtcTime> finished_at;

  friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

// The queue's counters. "queued" + "running" + "planning" is the number of
// active transfers.
struct TransferSummary {
  std::uint64_t queued = 0;
  std::uint64_t running = 0;  // running and retrying
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t skipped = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t active_bytes_total = 0;
  std::uint64_t active_bytes_done = 0;
  double speed_bps = 0;
  std::uint64_t planning = 0;

  std::uint64_t active() const { return queued + running + planning; }

  // Every field equal; a speed that is not a number never equals.
  friend bool operator==(const TransferSummary&, const TransferSummary&) = default;
};

// A folder planning that failed.
struct TransferNotice {
  Uuid batch_id;
  Uuid profile_id;
  AppError error;

  friend bool operator==(const TransferNotice&, const TransferNotice&) = default;
};

// The payload of one "orvane://transfers" event.
struct TransferDelta {
  std::vector<TransferRecord> changed;
  std::vector<Uuid> removed;
  TransferSummary summary;
  std::vector<TransferNotice> notices;
};

// RFC 3339 in UTC: seconds always, a fraction only when non-zero (3 digits
// for whole milliseconds, 6 for whole microseconds, else 9), then "Z".
std::string format_utc_time(UtcTime time);

// The path as UTF-8 display text; bytes that are not valid UTF-8 become
// U+FFFD (one per maximal invalid sequence).
std::string lossy_path_text(const std::filesystem::path& path);
std::string lossy_utf8(std::string_view bytes);

// Writes the key "error" into `object`: the AppError object, or null.
void serialize_error_field(nlohmann::ordered_json& object, const std::optional<AppError>& error);

nlohmann::ordered_json serialize_transfer_record(const TransferRecord& record);
nlohmann::ordered_json serialize_transfer_records(const std::vector<TransferRecord>& records);
nlohmann::ordered_json serialize_transfer_summary(const TransferSummary& summary);
nlohmann::ordered_json serialize_transfer_notice(const TransferNotice& notice);
nlohmann::ordered_json serialize_transfer_delta(const TransferDelta& delta);

// Sends the delta as "orvane://transfers" to every web view. Never fails
// towards the caller: a failure to serialize or deliver is dropped.
void emit_transfer_delta(AppHandle& app, TransferDelta delta);

// The manager's emitter: called by the progress ticker, never under a lock.
using TransferEmitter = std::function<void(TransferDelta)>;

// emit_transfer_delta bound to the application handle.
TransferEmitter make_transfer_emitter(std::shared_ptr<AppHandle> app);

}  // namespace orvane

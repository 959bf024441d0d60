/*
 * Turns transfer records, summaries and notices into ordered JSON and hands the result to the app
 * as an event. Control enters through the closure that make_transfer_emitter returns: it passes a
 * delta to emit_transfer_delta, which builds the whole payload before emitting it. The record,
 * summary and notice serializers lean on small helpers for names, times, floats and errors, so a
 * value has the same form wherever it appears. The functions share nothing but constant tables.
 * Two text helpers turn arbitrary bytes, such as those of a path, into valid UTF-8.
 */
#include "transfers/transfer_record.hpp"

#include <array>
#include <cmath>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "lib/app_handle.hpp"

namespace orvane {

namespace {

// Both tables are indexed by the enumerator's numeric value, so their order must follow the enums;
// a swapped entry would compile and mislabel records.
constexpr std::array<std::string_view, 5> kKindNames = {"upload", "download", "copy", "move", "delete"};
constexpr std::array<std::string_view, 7> kStatusNames = {"queued",    "running",   "retrying", "completed",
                                                          "failed",    "cancelled", "skipped"};

// JSON has no NaN or infinity, so such a value becomes null.
nlohmann::ordered_json float_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

nlohmann::ordered_json time_value(const std::optional<UtcTime>& time) {
  if (!time) return nullptr;
  return format_utc_time(*time);
}

// Event names the shell accepts: letters, digits, "-", "/", ":" and "_".
bool is_valid_event_name(std::string_view name) {
  // Without this check an empty name would pass, since the loop would find nothing to reject.
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string_view transfer_kind_name(TransferKind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A value outside the table, such as a cast 5, falls back to the first name instead of reading
  // past the end.
  return i < kKindNames.size() ? kKindNames[i] : "upload";
}

std::string_view transfer_status_name(TransferStatus status) {
  auto i = static_cast<std::size_t>(status);
  return i < kStatusNames.size() ? kStatusNames[i] : "queued";
}

// Exact, case-sensitive search of the same table that transfer_status_name reads, so the two stay
// inverse: "running" is at index 1 and yields the status with value 1, while "Running" yields
// none.
std::optional<TransferStatus> transfer_status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == name) return static_cast<TransferStatus>(i);
  return std::nullopt;
}

std::optional<TransferStatus> parse_transfer_status(const nlohmann::json& value) {
  // The type test must come first, because get_ref throws when the value holds another type.
  if (!value.is_string()) return std::nullopt;
  return transfer_status_from_name(value.get_ref<const std::string&>());
}

std::string format_utc_time(UtcTime time) {
  using namespace std::chrono;
  // A signed 64-bit count of nanoseconds spans about 292 years either side of 1970, which bounds
  // the times that can be formatted.
  auto ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  // Floor division, so times before 1970 still get a fraction in [0, 1 s).
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // One nanosecond before 1970 gives secs 0 and frac -1, which become -1 and 999999999, printed as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so threads can format times concurrently without
  // sharing gmtime's static buffer.
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 prints ".500", 1500000
  // prints ".001500", and a whole second prints no fraction. Lengths therefore vary, and sorting
  // the strings as text does not always give time order.
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  out.push_back('Z');
  return out;
}

// Valid UTF-8 comes back unchanged. The output can grow to three times the input, because one bad
// byte may become a three-byte replacement; the reserve is just a starting size.
std::string lossy_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte
    // (excludes overlong forms, surrogates and code points above U+10FFFF).
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Reached by a stray continuation byte (80 to BF) and by C0, C1 and F5 to FF, which can't
      // start a sequence.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    // Stops at the first unfit byte or at the end of input, leaving k as the number of bytes
    // accepted, lead byte included.
    for (; k < len && i + k < in.size(); ++k) {
      unsigned char b = byte(i + k);
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == len) {
      out.append(in.substr(i, len));
    } else {
      // The maximal valid prefix of a sequence becomes one replacement.
      out += kReplacement;
    }
    // Skips just the accepted bytes, so the one that broke the sequence is read again as a new
    // start: E2 82 41 gives one replacement and then "A". Since k is at least 1, the loop always
    // advances.
    i += k;
  }
  return out;
}

// The result is for display: different paths can give the same text once bytes are replaced, so it
// can't be turned back into a path.
std::string lossy_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// Writes the "error" key in both cases, with null for no error, so readers can rely on its
// presence.
void serialize_error_field(nlohmann::ordered_json& object, const std::optional<AppError>& error) {
  if (!error) {
    object["error"] = nullptr;
    return;
  }
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  serialize_app_error(*error, value);
  object["error"] = std::move(value);
}

nlohmann::ordered_json serialize_transfer_record(const TransferRecord& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = r.id.to_string();
  // Both arms are wrapped in the JSON type because the conditional operator needs a common type
  // for a string and null.
  o["batchId"] = r.batch_id ? nlohmann::ordered_json(r.batch_id->to_string()) : nlohmann::ordered_json(nullptr);
  o["kind"] = transfer_kind_name(r.kind);
  o["status"] = transfer_status_name(r.status);
  o["profileId"] = r.profile_id.to_string();
  o["bucket"] = r.bucket;
  o["name"] = r.name;
  o["key"] = r.key;
  o["destination"] = r.destination;
  o["source"] = r.source ? nlohmann::ordered_json(*r.source) : nlohmann::ordered_json(nullptr);
  o["bytesTotal"] = r.bytes_total;
  o["bytesDone"] = r.bytes_done;
  o["itemsTotal"] = r.items_total;
  o["itemsDone"] = r.items_done;
  o["speedBps"] = float_value(r.speed_bps);
  o["etaSecs"] = r.eta_secs ? float_value(*r.eta_secs) : nlohmann::ordered_json(nullptr);
  o["attempt"] = r.attempt;
  o["multipart"] = r.multipart;
  serialize_error_field(o, r.error);
  o["message"] = r.message ? nlohmann::ordered_json(*r.message) : nlohmann::ordered_json(nullptr);
  o["createdAt"] = format_utc_time(r.created_at);
  o["startedAt"] = time_value(r.started_at);
  o["finishedAt"] = time_value(r.finished_at);
  return o;
}

nlohmann::ordered_json serialize_transfer_records(const std::vector<TransferRecord>& records) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  // The JSON type has no reserve of its own, so this reaches the underlying array to avoid
  // regrowth on long lists.
  a.get_ref<nlohmann::ordered_json::array_t&>().reserve(records.size());
  for (const auto& r : records) a.push_back(serialize_transfer_record(r));
  return a;
}

nlohmann::ordered_json serialize_transfer_summary(const TransferSummary& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["queued"] = s.queued;
  o["running"] = s.running;
  o["completed"] = s.completed;
  o["failed"] = s.failed;
  o["cancelled"] = s.cancelled;
  o["skipped"] = s.skipped;
  o["queuedBytes"] = s.queued_bytes;
  o["activeBytesTotal"] = s.active_bytes_total;
  o["activeBytesDone"] = s.active_bytes_done;
  o["speedBps"] = float_value(s.speed_bps);
  o["planning"] = s.planning;
  return o;
}

nlohmann::ordered_json serialize_transfer_notice(const TransferNotice& n) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["batchId"] = n.batch_id.to_string();
  o["profileId"] = n.profile_id.to_string();
  serialize_error_field(o, n.error);
  return o;
}

nlohmann::ordered_json serialize_transfer_delta(const TransferDelta& d) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["changed"] = serialize_transfer_records(d.changed);
  // Starting from array() makes an empty list serialize as [], where a default-constructed value
  // would be null.
  nlohmann::ordered_json removed = nlohmann::ordered_json::array();
  for (const auto& id : d.removed) removed.push_back(id.to_string());
  o["removed"] = std::move(removed);
  o["summary"] = serialize_transfer_summary(d.summary);
  nlohmann::ordered_json notices = nlohmann::ordered_json::array();
  for (const auto& n : d.notices) notices.push_back(serialize_transfer_notice(n));
  o["notices"] = std::move(notices);
  return o;
}

void emit_transfer_delta(AppHandle& app, TransferDelta delta) {
  // Failures are discarded without a log entry: the page asks for the full
  // list whenever it needs it, and later events carry what changes again.
  try {
    if (!is_valid_event_name(kTransfersEvent)) return;
    // Built inside the try block, so an exception from serialization drops the event just as one
    // from emit does and never reaches the caller.
    nlohmann::ordered_json payload = serialize_transfer_delta(delta);
    app.emit(kTransfersEvent, payload);
  } catch (const std::exception&) {
  }
}

TransferEmitter make_transfer_emitter(std::shared_ptr<AppHandle> app) {
  // The closure shares ownership of the handle, keeping it alive as long as a copy of the emitter
  // exists. With a null handle, deltas are silently discarded.
  return [app = std::move(app)](TransferDelta delta) {
    if (app) emit_transfer_delta(*app, std::move(delta));
  };
}

}  // namespace orvane

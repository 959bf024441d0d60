/*
 * Converts the settings record to JSON text and back, and keeps it as one row of a key/value table
 * next to small flags and an id. Reading walks tables that pair a JSON key with a function filling
 * one member; nested records go through the same walker. Readers throw a ReadError that collects
 * its key path on the way out and is caught in the public functions. Loading reads strictly first,
 * falls back to a salvaging read, then forces the values into range. Writing uses the same enum
 * tables, so the texts agree in both directions.
 */
#include "storage/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "lib/json_reader.hpp"
#include "lib/log.hpp"

namespace orvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "orvane_lib::storage::repo";

// Internal failure of a reader; turned into the error text at the boundary.
struct ReadError {
  std::string message;
  std::string path;  // dotted key path, filled while unwinding

  // A string given as the sidebar width reads "invalid type: string, expected u32 at key
  // `ui.sidebarWidth`".
  std::string text() const {
    return path.empty() ? message : fmt::format("{} at key `{}`", message, path);
  }
};

// Strict lets the first bad member fail the whole read; Salvage passes over a bad optional member
// and goes on. The mode is handed to the field readers so that nested records can follow it.
enum class Mode { Strict, Salvage };

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      // Never the text itself: it may be long, hold a secret or forge a log line.
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "bytes";
    // A discarded value passes none of the readers' type checks, so the member holding it fails
    // like one of a wrong type.
    case json::value_t::discarded:
      return "a key given twice";
  }
  return "value";
}

// Being noreturn lets the readers end in this call without a return value of their own.
[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
  throw ReadError{fmt::format("invalid type: {}, expected {}", describe(v), expected), {}};
}

// nlohmann keeps parsed non-negative integers as unsigned and negative ones as signed, but a value
// built in code can be signed and positive, so both kinds are range-checked. 4294967295 passes;
// 4294967296 and -1 are refused instead of wrapping. 3.0 is a floating point value and fails as a
// wrong type.
std::uint32_t read_u32(const json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) {
      throw ReadError{fmt::format("invalid value: integer `{}`, expected u32", n), {}};
    }
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 0xFFFFFFFFll) {
      throw ReadError{fmt::format("invalid value: integer `{}`, expected u32", n), {}};
    }
    return static_cast<std::uint32_t>(n);
  }
  invalid_type(v, "u32");
}

// Nothing is coerced: 0, 1 and "true" are refused.
bool read_bool(const json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::string read_string(const json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

Uuid read_uuid(const json& v) {
  if (!v.is_string()) invalid_type(v, "UUID parsable string");
  auto id = Uuid::parse(v.get_ref<const std::string&>());
  if (!id) {
    // The error goes through describe(), so it says "string" and does not repeat the text that
    // failed to parse.
    throw ReadError{fmt::format("invalid value: {}, expected UUID parsable string", describe(v)),
                    {}};
  }
  return *id;
}

// Pairs an enum's name, used in error texts, with a view of its text table. The span does not own
// the table, which therefore has to outlive it. The order of the entries is also the order in
// which errors list them.
template <class E>
struct EnumDef {
  std::string_view name;
  std::span<const std::pair<std::string_view, E>> members;
};

// A variant is accepted as its text or as an object with that single key and a null value: "dark"
// and {"dark":null} both give Theme::Dark. {"dark":1} fails on its value, while an object with no
// key or with two is an invalid type.
template <class E>
E read_enum(const json& v, const EnumDef<E>& def) {
  auto find = [&](std::string_view text) -> std::optional<E> {
    for (const auto& [t, e] : def.members) {
      if (t == text) return e;
    }
    return std::nullopt;
  };
  auto unknown = [&](std::string_view text) -> ReadError {
    std::string expected;
    for (std::size_t i = 0; i < def.members.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", def.members[i].first);
    }
    // A table with one entry, such as the update channels, reads "expected `stable`".
    const char* lead = def.members.size() == 1 ? "expected" : "expected one of";
    return ReadError{fmt::format("unknown variant `{}`, {} {}", text, lead, expected), {}};
  };
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    if (auto e = find(text)) return *e;
    throw unknown(text);
  }
  if (v.is_object() && v.size() == 1) {
    auto it = v.begin();
    auto e = find(it.key());
    // The key is checked before the value, so an unknown variant is reported as such even when its
    // value is wrong too.
    if (!e) throw unknown(it.key());
    if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
    return *e;
  }
  invalid_type(v, fmt::format("enum {}", def.name));
}

// An enumerator without an entry is written as the first text of its table and would read back as
// a different value, so a new enumerator needs its entry. The table must not be empty, because
// front() would then be undefined.
template <class E>
std::string_view enum_text(E value, const EnumDef<E>& def) {
  for (const auto& [t, e] : def.members) {
    if (e == value) return t;
  }
  return def.members.front().first;
}

// These texts are the stored form. Renaming one turns it into an unknown variant in settings
// already saved, and that member falls back to its default on the next load.
constexpr std::pair<std::string_view, Theme> kThemes[] = {
    {"system", Theme::System}, {"light", Theme::Light}, {"dark", Theme::Dark}};
constexpr std::pair<std::string_view, StartupMode> kStartupModes[] = {
    {"restore-last-location", StartupMode::RestoreLastLocation},
    {"open-default-profile", StartupMode::OpenDefaultProfile},
    {"show-welcome", StartupMode::ShowWelcome}};
constexpr std::pair<std::string_view, LocalConflictSetting> kLocalConflicts[] = {
    {"ask", LocalConflictSetting::Ask},
    {"rename", LocalConflictSetting::Rename},
    {"overwrite", LocalConflictSetting::Overwrite},
    {"skip", LocalConflictSetting::Skip}};
// There is no "rename" here, unlike the local table, so that text fails under remoteConflict.
constexpr std::pair<std::string_view, RemoteConflictSetting> kRemoteConflicts[] = {
    {"ask", RemoteConflictSetting::Ask},
    {"overwrite", RemoteConflictSetting::Overwrite},
    {"skip", RemoteConflictSetting::Skip}};
constexpr std::pair<std::string_view, ViewMode> kViewModes[] = {{"list", ViewMode::List},
                                                                {"grid", ViewMode::Grid}};
constexpr std::pair<std::string_view, UpdateChannel> kChannels[] = {
    {"stable", UpdateChannel::Stable}};

const EnumDef<Theme> kThemeDef{"Theme", kThemes};
const EnumDef<StartupMode> kStartupDef{"StartupMode", kStartupModes};
const EnumDef<LocalConflictSetting> kLocalDef{"LocalConflictSetting", kLocalConflicts};
const EnumDef<RemoteConflictSetting> kRemoteDef{"RemoteConflictSetting", kRemoteConflicts};
const EnumDef<ViewMode> kViewDef{"ViewMode", kViewModes};
const EnumDef<UpdateChannel> kChannelDef{"UpdateChannel", kChannels};

// One member of a record: its JSON key and the function that fills it. The function is a plain
// pointer, so the lambdas in the tables cannot capture and get all they need as arguments.
template <class S>
struct FieldDef {
  std::string_view key;
  void (*read)(const json& value, S& out, Mode mode);
  // A required member fails its record when it is absent or bad, in Salvage mode as well.
  bool required = false;
};

// Reads a record given as an object (unknown keys skipped) or as an array of
// its values in declaration order (missing trailing values take defaults).
// In Salvage mode a member that fails keeps its default.
template <class S, std::size_t N>
void read_struct(const json& v, S& out, std::string_view name,
                 const std::array<FieldDef<S>, N>& fields, Mode mode) {
  auto read_one = [&](const FieldDef<S>& field, const json& value) {
    try {
      field.read(value, out, mode);
    } catch (ReadError& e) {
      // The member still holds its default here, because the field readers assign only once their
      // value has been read in full.
      if (mode == Mode::Salvage && !field.required) return;
      // The path grows from the inside out: the inner call sets `sidebarWidth`, and the outer one
      // makes it `ui.sidebarWidth`.
      e.path = e.path.empty() ? std::string(field.key) : fmt::format("{}.{}", field.key, e.path);
      throw;
    }
  };
  // This count is the shortest array accepted, which works only while required fields stand first
  // in their table. A Location takes 2 or 3 values, the settings 0 to 11.
  std::size_t required = 0;
  for (const auto& f : fields) required += f.required ? 1 : 0;

  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (fields[i].key == it.key()) {
          seen[i] = true;
          read_one(fields[i], it.value());
          break;
        }
      }
    }
    // A missing optional key leaves its member alone. The path names the enclosing record only, as
    // in "missing field `bucket` at key `lastLocation`".
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        throw ReadError{fmt::format("missing field `{}`", fields[i].key), {}};
      }
    }
    return;
  }
  if (v.is_array()) {
    if (v.size() > N || v.size() < required) {
      throw ReadError{
          fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, N),
          {}};
    }
    // Position stands in for the key, so the order of a field table is part of the accepted
    // format: a field inserted in the middle would shift the values after it. For a Location, an
    // id and "photos" set the profile and the bucket and leave the prefix empty.
    for (std::size_t i = 0; i < v.size(); ++i) read_one(fields[i], v[i]);
    return;
  }
  invalid_type(v, fmt::format("struct {}", name));
}

// The array size must equal the number of entries. A larger one would leave entries with a null
// read function, which a long enough array input would call. The readers check only the type and
// the u32 range; load_settings applies the tighter limits afterwards.
const std::array<FieldDef<TransferSettings>, 8> kTransferFields{{
    {"concurrency", [](const json& v, TransferSettings& s, Mode) { s.concurrency = read_u32(v); }},
    {"multipartThresholdMib",
     [](const json& v, TransferSettings& s, Mode) { s.multipart_threshold_mib = read_u32(v); }},
    {"partSizeMib",
     [](const json& v, TransferSettings& s, Mode) { s.part_size_mib = read_u32(v); }},
    {"partConcurrency",
     [](const json& v, TransferSettings& s, Mode) { s.part_concurrency = read_u32(v); }},
    {"maxRetries", [](const json& v, TransferSettings& s, Mode) { s.max_retries = read_u32(v); }},
    {"localConflict",
     [](const json& v, TransferSettings& s, Mode) { s.local_conflict = read_enum(v, kLocalDef); }},
    {"remoteConflict", [](const json& v, TransferSettings& s,
                          Mode) { s.remote_conflict = read_enum(v, kRemoteDef); }},
    {"ignoreSystemFiles",
     [](const json& v, TransferSettings& s, Mode) { s.ignore_system_files = read_bool(v); }},
}};

const std::array<FieldDef<SecuritySettings>, 2> kSecurityFields{{
    {"clipboardClearSecs",
     [](const json& v, SecuritySettings& s, Mode) { s.clipboard_clear_secs = read_u32(v); }},
    {"presignDefaultSecs",
     [](const json& v, SecuritySettings& s, Mode) { s.presign_default_secs = read_u32(v); }},
}};

const std::array<FieldDef<UpdateSettings>, 2> kUpdateFields{{
    {"autoCheck", [](const json& v, UpdateSettings& s, Mode) { s.auto_check = read_bool(v); }},
    {"channel",
     [](const json& v, UpdateSettings& s, Mode) { s.channel = read_enum(v, kChannelDef); }},
}};

const std::array<FieldDef<UiSettings>, 5> kUiFields{{
    {"viewMode", [](const json& v, UiSettings& s, Mode) { s.view_mode = read_enum(v, kViewDef); }},
    {"transferPanelOpen",
     [](const json& v, UiSettings& s, Mode) { s.transfer_panel_open = read_bool(v); }},
    {"showStorageClass",
     [](const json& v, UiSettings& s, Mode) { s.show_storage_class = read_bool(v); }},
    {"showCheckboxes",
     [](const json& v, UiSettings& s, Mode) { s.show_checkboxes = read_bool(v); }},
    {"sidebarWidth", [](const json& v, UiSettings& s, Mode) { s.sidebar_width = read_u32(v); }},
}};

// The two required members come first, as the length check for the array form expects.
const std::array<FieldDef<Location>, 3> kLocationFields{{
    {"profileId", [](const json& v, Location& l, Mode) { l.profile_id = read_uuid(v); }, true},
    {"bucket", [](const json& v, Location& l, Mode) { l.bucket = read_string(v); }, true},
    {"prefix", [](const json& v, Location& l, Mode) { l.prefix = read_string(v); }},
}};

// A failure is thrown past the caller's assignment, so salvaging loses the last location as a
// whole and never keeps a bucket without its profile.
Location read_location(const json& v) {
  Location location;
  // A location is whole or absent: its members are never salvaged one by one.
  read_struct(v, location, "Location", kLocationFields, Mode::Strict);
  return location;
}

// No key is required at this level, so both {} and [] read as the defaults.
const std::array<FieldDef<AppSettings>, 11> kSettingsFields{{
    {"theme", [](const json& v, AppSettings& s, Mode) { s.theme = read_enum(v, kThemeDef); }},
    {"language", [](const json& v, AppSettings& s, Mode) { s.language = read_string(v); }},
    {"startup", [](const json& v, AppSettings& s, Mode) { s.startup = read_enum(v, kStartupDef); }},
    {"recentLimit", [](const json& v, AppSettings& s, Mode) { s.recent_limit = read_u32(v); }},
    {"downloadDir",
     [](const json& v, AppSettings& s, Mode) {
       // Null is a valid value meaning no folder; a missing key leaves the default instead.
       s.download_dir = v.is_null() ? std::nullopt : std::optional<std::string>(read_string(v));
     }},
    {"defaultProfileId",
     [](const json& v, AppSettings& s, Mode) {
       s.default_profile_id = v.is_null() ? std::nullopt : std::optional<Uuid>(read_uuid(v));
     }},
    {"transfers",
     [](const json& v, AppSettings& s, Mode m) {
       // The group is read into a fresh record and assigned only on success, so a strict failure
       // leaves no half-read group. The mode is passed on, so salvaging
       // {"concurrency":"x","maxRetries":2} keeps the 2 and only concurrency falls back.
       TransferSettings t;
       read_struct(v, t, "TransferSettings", kTransferFields, m);
       s.transfers = t;
     }},
    {"security",
     [](const json& v, AppSettings& s, Mode m) {
       SecuritySettings t;
       read_struct(v, t, "SecuritySettings", kSecurityFields, m);
       s.security = t;
     }},
    {"updates",
     [](const json& v, AppSettings& s, Mode m) {
       UpdateSettings t;
       read_struct(v, t, "UpdateSettings", kUpdateFields, m);
       s.updates = t;
     }},
    {"ui",
     [](const json& v, AppSettings& s, Mode m) {
       UiSettings t;
       read_struct(v, t, "UiSettings", kUiFields, m);
       s.ui = t;
     }},
    {"lastLocation",
     [](const json& v, AppSettings& s, Mode) {
       s.last_location = v.is_null() ? std::nullopt : std::optional<Location>(read_location(v));
     }},
}};

AppSettings read_settings(const json& v, Mode mode) {
  AppSettings settings;
  read_struct(v, settings, "AppSettings", kSettingsFields, mode);
  return settings;
}

// Gives the strict and the salvaging read the same idea of well-formed text. Repeated keys are
// reported apart in duplicate_error, which each of the two treats in its own way.
std::expected<ParsedJson, std::string> parse_stored_text(std::string_view text) {
  // nlohmann skips a leading byte-order mark; stored text is plain JSON, so
  // only whitespace may stand around the value.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1");
  return parse_json_checked(text);
}

// Turns a ReadError into the error text of the result. Other exceptions, such as a failed
// allocation, pass through.
template <class T, class F>
std::expected<T, std::string> guarded(F&& f) {
  try {
    return f();
  } catch (const ReadError& e) {
    return std::unexpected(e.text());
  }
}

}  // namespace

// Brings well-typed but out-of-range values into range in place, so that an odd number costs
// neither its member nor the load.
void normalize_settings(AppSettings& s) {
  // The length counts bytes, not characters; a text of exactly the maximum is kept.
  if (s.language.empty() || s.language.size() > AppSettings::kMaxLanguageBytes) s.language = "en";
  s.transfers = clamp_transfer_settings(s.transfers);
  // Only an upper bound applies, so 0 is kept here and for the clipboard delay, while the presign
  // time and the sidebar width have a lower bound too.
  s.recent_limit = std::min(s.recent_limit, AppSettings::kMaxRecentLimit);
  s.security.clipboard_clear_secs =
      std::min(s.security.clipboard_clear_secs, SecuritySettings::kMaxClipboardClearSecs);
  s.security.presign_default_secs =
      std::clamp(s.security.presign_default_secs, SecuritySettings::kMinPresignSecs,
                 SecuritySettings::kMaxPresignSecs);
  s.ui.sidebar_width =
      std::clamp(s.ui.sidebar_width, UiSettings::kMinSidebarWidth, UiSettings::kMaxSidebarWidth);
}

std::string_view theme_text(Theme theme) { return enum_text(theme, kThemeDef); }

// The keys must match kTransferFields, or a saved value would be skipped as unknown when read
// back. ordered_json keeps the order of insertion, which here is also the order of that table.
ordered_json transfer_settings_to_json(const TransferSettings& t) {
  ordered_json out = ordered_json::object();
  out["concurrency"] = t.concurrency;
  out["multipartThresholdMib"] = t.multipart_threshold_mib;
  out["partSizeMib"] = t.part_size_mib;
  out["partConcurrency"] = t.part_concurrency;
  out["maxRetries"] = t.max_retries;
  out["localConflict"] = enum_text(t.local_conflict, kLocalDef);
  out["remoteConflict"] = enum_text(t.remote_conflict, kRemoteDef);
  out["ignoreSystemFiles"] = t.ignore_system_files;
  return out;
}

ordered_json ui_settings_to_json(const UiSettings& ui) {
  ordered_json out = ordered_json::object();
  out["viewMode"] = enum_text(ui.view_mode, kViewDef);
  out["transferPanelOpen"] = ui.transfer_panel_open;
  out["showStorageClass"] = ui.show_storage_class;
  out["showCheckboxes"] = ui.show_checkboxes;
  out["sidebarWidth"] = ui.sidebar_width;
  return out;
}

ordered_json location_to_json(const Location& location) {
  ordered_json out = ordered_json::object();
  out["profileId"] = location.profile_id.to_string();
  out["bucket"] = location.bucket;
  out["prefix"] = location.prefix;
  return out;
}

// Every key is written, with null for an absent optional, and the readers of those members accept
// null as no value.
ordered_json settings_to_json(const AppSettings& s) {
  ordered_json out = ordered_json::object();
  out["theme"] = theme_text(s.theme);
  out["language"] = s.language;
  out["startup"] = enum_text(s.startup, kStartupDef);
  out["recentLimit"] = s.recent_limit;
  out["downloadDir"] = s.download_dir ? ordered_json(*s.download_dir) : ordered_json();
  out["defaultProfileId"] =
      s.default_profile_id ? ordered_json(s.default_profile_id->to_string()) : ordered_json();
  out["transfers"] = transfer_settings_to_json(s.transfers);
  ordered_json security = ordered_json::object();
  security["clipboardClearSecs"] = s.security.clipboard_clear_secs;
  security["presignDefaultSecs"] = s.security.presign_default_secs;
  out["security"] = std::move(security);
  ordered_json updates = ordered_json::object();
  updates["autoCheck"] = s.updates.auto_check;
  updates["channel"] = enum_text(s.updates.channel, kChannelDef);
  out["updates"] = std::move(updates);
  out["ui"] = ui_settings_to_json(s.ui);
  out["lastLocation"] = s.last_location ? location_to_json(*s.last_location) : ordered_json();
  return out;
}

Result<std::string> settings_to_json_text(const AppSettings& settings) {
  try {
    // dump() throws when a string is not valid UTF-8, which a folder path can be. Turning that
    // into an error makes save_settings return before it writes, so the stored row stays as it
    // was.
    return settings_to_json(settings).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(app_error_from_json(e.what()));
  }
}

ReadResult settings_from_value(const json& value) {
  return guarded<AppSettings>([&] { return read_settings(value, Mode::Strict); });
}

ReadResult settings_from_json_text(std::string_view text) {
  auto parsed = parse_stored_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  // A repeated key is refused before any member is read, since either of its values could be the
  // intended one.
  if (parsed->duplicate_error) return std::unexpected(*parsed->duplicate_error);
  return settings_from_value(parsed->root);
}

// Does not fail: text that cannot be parsed gives the defaults. A duplicate_error is passed over
// on purpose, so that a repeated key does not cost the other members. The result is not
// range-checked; load_settings does that next.
AppSettings salvage_settings_from_json_text(std::string_view text) {
  auto parsed = parse_stored_text(text);
  if (!parsed) return AppSettings{};
  try {
    return read_settings(parsed->root, Mode::Salvage);
  } catch (const ReadError&) {
    // The top level itself is not a document (a string, a number, an array
    // of the wrong length): nothing can be salvaged.
    return AppSettings{};
  }
}

std::expected<Location, std::string> location_from_value(const json& value) {
  return guarded<Location>([&] { return read_location(value); });
}

// Reads the group on its own, so error paths start inside it: `concurrency`, not
// `transfers.concurrency`. The values are not clamped here.
std::expected<TransferSettings, std::string> transfer_settings_from_value(const json& value) {
  return guarded<TransferSettings>([&] {
    TransferSettings t;
    read_struct(value, t, "TransferSettings", kTransferFields, Mode::Strict);
    return t;
  });
}

std::expected<UiSettings, std::string> ui_settings_from_value(const json& value) {
  return guarded<UiSettings>([&] {
    UiSettings ui;
    read_struct(value, ui, "UiSettings", kUiFields, Mode::Strict);
    return ui;
  });
}

std::expected<Theme, std::string> theme_from_value(const json& value) {
  return guarded<Theme>([&] { return read_enum(value, kThemeDef); });
}

namespace {

// Keeps three outcomes apart: a database failure is an error, a missing row an empty optional, and
// a row with empty text an empty string.
Result<std::optional<std::string>> load_row(Database::Guard& db, std::string_view key) {
  auto stmt = TRY(db.prepare("SELECT value FROM settings WHERE key = ?1"));
  TRY_VOID(stmt.bind_text(1, key));
  if (!TRY(stmt.step())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(stmt.column_text(0)));
}

// Insert and replace are one statement, so no separate check for an existing key is needed.
Result<void> save_row(Database::Guard& db, std::string_view key, std::string_view value) {
  auto stmt = TRY(db.prepare(
      "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value"));
  TRY_VOID(stmt.bind_text(1, key));
  TRY_VOID(stmt.bind_text(2, value));
  return stmt.run();
}

}  // namespace

Result<AppSettings> load_settings(Database::Guard& db) {
  auto stored = TRY(load_row(db, "app"));
  // Nothing has been saved yet; the defaults are returned and not written.
  if (!stored) return AppSettings{};
  const std::string& text = *stored;
  auto read = settings_from_json_text(text);
  AppSettings settings;
  if (read) {
    settings = std::move(*read);
  } else {
    log::warn(kLogTarget, "settings unreadable; using defaults", {{"error", read.error()}});
    // One bad value must not cost the user every other preference: keep
    // what still reads, default the rest. The stored text stays until the
    // next save.
    settings = salvage_settings_from_json_text(text);
  }
  // Needed after either read: a sidebarWidth of 0 passes read_u32 and is raised to
  // kMinSidebarWidth only here.
  normalize_settings(settings);
  return settings;
}

// The whole text is built before the database is touched. Values are written as given, without
// normalizing, since load_settings limits them on the way back.
Result<void> save_settings(Database::Guard& db, const AppSettings& settings) {
  auto text = TRY(settings_to_json_text(settings));
  return save_row(db, "app", text);
}

// Creates the id on first use and returns the stored one from then on. Empty stored text counts as
// missing and is replaced. A new id is returned only after its row was written, so a caller never
// holds one that the next call would not find.
Result<std::string> data_folder_id(Database::Guard& db) {
  if (auto stored = TRY(load_row(db, "dataFolderId")); stored && !stored->empty()) return *stored;
  std::string id = Uuid::new_v4().to_string();
  TRY_VOID(save_row(db, "dataFolderId", id));
  return id;
}

// True only for the exact text "1"; a missing row or different text is false.
Result<bool> load_setting_flag(Database::Guard& db, std::string_view key) {
  auto stored = TRY(load_row(db, key));
  return stored == std::optional<std::string>("1");
}

// Flags share the table with the settings and the folder id, so a key must be neither "app" nor
// "dataFolderId": setting it would overwrite that row with "1".
Result<void> set_setting_flag(Database::Guard& db, std::string_view key) { return save_row(db, key, "1"); }

}  // namespace orvane

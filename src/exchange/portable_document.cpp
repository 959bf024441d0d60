/*
 * Converts the portable document between C++ structs and JSON in both directions. Reading enters
 * at portable_document_from_json and descends through one reader per struct; a failure is thrown
 * as a ReadError whose path grows while it unwinds, and the entry point turns it into an error
 * string. Writing starts with build_portable_document, which copies export data into the structs,
 * and goes on to portable_document_to_json, whose tree the compact and indented writers dump.
 * Credentials are not filled in by the builder, so a caller that wants them adds them between
 * those two steps.
 */
#include "exchange/portable_document.hpp"

#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace orvane {

namespace {

#ifndef ORVANE_VERSION_TEXT
// Fallback for builds that do not define the version text.
#define ORVANE_VERSION_TEXT "0.0.0"
#endif

// A reading failure: the reason, and the member path it was found at
// (filled in while the exception travels outwards).
struct ReadError {
  std::string reason;
  std::string path;
  // A missing member already names itself; its own key is not prefixed.
  bool names_member = false;
};

// Names the kind of a value for an error message. Numbers and booleans are quoted, but strings are
// only called "a string", so an access key of the wrong shape or in the wrong place never shows up
// in an error.
std::string describe(const SecureJson& v) {
  switch (v.type()) {
    case SecureJson::value_t::null:
      return "null";
    case SecureJson::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case SecureJson::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case SecureJson::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case SecureJson::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case SecureJson::value_t::string:
      return "a string";
    case SecureJson::value_t::array:
      return "a sequence";
    case SecureJson::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

// Being noreturn lets readers with a return value, such as read_u32, end in this call without a
// return statement.
[[noreturn]] void invalid_type(const SecureJson& v, std::string_view expected) {
  throw ReadError{fmt::format("invalid type: {}, expected {}", describe(v), expected), {}};
}

// Runs `read` for the member `key`, prefixing the path of any failure.
template <class F>
void at_member(std::string_view key, F&& read) {
  // The exception is caught by reference and rethrown with a bare throw, so one object collects
  // the path from the inside out. A bad pathStyle in the third profile goes from "pathStyle" to
  // "[2].pathStyle" to "profiles[2].pathStyle".
  try {
    read();
  } catch (ReadError& e) {
    // Only the innermost at_member skips its key, then clears the flag so the outer levels prefix
    // as usual. A first profile without an id gives "profiles[0]: missing field `id`", not
    // "profiles[0].id: missing field `id`".
    if (e.names_member && e.path.empty()) {
      e.names_member = false;
      throw;
    }
    e.path = e.path.empty() ? std::string(key)
             : e.path.front() == '[' ? fmt::format("{}{}", key, e.path)
                                     : fmt::format("{}.{}", key, e.path);
    throw;
  }
}

template <class F>
void at_index(std::size_t index, F&& read) {
  try {
    read();
  } catch (ReadError& e) {
    // A dot separates the index from a member name, but not from a further index or from an empty
    // path.
    e.path = e.path.empty() || e.path.front() == '[' ? fmt::format("[{}]{}", index, e.path)
                                                      : fmt::format("[{}].{}", index, e.path);
    throw;
  }
}

// Answers a pointer into `object`, valid only while that value lives unchanged. A member that is
// present but null gives a non-null pointer to a JSON null, so callers can tell it from a missing
// one.
const SecureJson* member(const SecureJson& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Checks presence only. An explicit null passes here and is refused by the typed reader that gets
// it, as "invalid type: null".
const SecureJson& required(const SecureJson& object, std::string_view key) {
  const SecureJson* v = member(object, key);
  if (!v) throw ReadError{fmt::format("missing field `{}`", key), {}, true};
  return *v;
}

void expect_object(const SecureJson& v, std::string_view name) {
  if (!v.is_object()) invalid_type(v, fmt::format("struct {}", name));
}

// The result is an ordinary string that is not wiped, so key material goes through read_secret
// instead.
std::string read_string(const SecureJson& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  const auto& s = v.get_ref<const WipingString&>();
  return std::string(s.data(), s.size());
}

// Copies straight from the wiping string into a SecretString, with no ordinary string in between.
SecretString read_secret(const SecureJson& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  const auto& s = v.get_ref<const WipingString&>();
  return SecretString(std::string_view(s.data(), s.size()));
}

// Missing and null both give no value, while an empty string is kept as a present, empty value.
std::optional<std::string> read_optional_string(const SecureJson& object, std::string_view key) {
  std::optional<std::string> out;
  at_member(key, [&] {
    const SecureJson* v = member(object, key);
    if (v && !v->is_null()) out = read_string(*v);
  });
  return out;
}

bool read_bool(const SecureJson& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

std::uint32_t read_u32(const SecureJson& v) {
  // The JSON library stores non-negative literals as unsigned, but a value built in code may be
  // signed, so both forms are accepted. 4294967295 passes and 4294967296 is refused; 3.0 is a
  // float and ends in the invalid type error at the bottom.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) throw ReadError{fmt::format("invalid value: integer `{}`, expected u32", n), {}};
    return static_cast<std::uint32_t>(n);
  }
  // Only negative integers get here, and they are reported with their value rather than as a wrong
  // type.
  if (v.is_number_integer()) {
    throw ReadError{fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()), {}};
  }
  invalid_type(v, "u32");
}

std::int64_t read_i64(const SecureJson& v) {
  // is_number_integer is also true for unsigned values, so these are excluded here and get their
  // own range check below; 9223372036854775808 would not fit the signed result.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) {
      throw ReadError{fmt::format("invalid value: integer `{}`, expected i64", n), {}};
    }
    return static_cast<std::int64_t>(n);
  }
  invalid_type(v, "i64");
}

Uuid read_uuid(const SecureJson& v) {
  if (!v.is_string()) invalid_type(v, "UUID parsable string");
  const auto& s = v.get_ref<const WipingString&>();
  auto id = Uuid::parse(std::string_view(s.data(), s.size()));
  // The message leaves out the rejected text, as describe does for strings.
  if (!id) throw ReadError{"invalid value: string, expected UUID parsable string", {}};
  return *id;
}

Timestamp read_time(const SecureJson& v) {
  if (!v.is_string()) invalid_type(v, "an RFC 3339 date-time");
  const auto& s = v.get_ref<const WipingString&>();
  auto t = parse_rfc3339(std::string_view(s.data(), s.size()));
  if (!t) throw ReadError{"invalid value: string, expected an RFC 3339 date-time", {}};
  return *t;
}

// A list member that may be missing (empty) but not null.
template <class T, class F>
std::vector<T> read_list(const SecureJson& object, std::string_view key, bool is_required, F&& read_one) {
  // Elements are appended in file order, and the first bad one ends the whole read, so a partly
  // filled list is never returned.
  std::vector<T> out;
  at_member(key, [&] {
    const SecureJson* v = member(object, key);
    if (!v) {
      // Throws the same error as required(), with the flag that keeps the enclosing at_member from
      // adding the key a second time.
      if (is_required) throw ReadError{fmt::format("missing field `{}`", key), {}, true};
      return;
    }
    // A null list also ends here, since it is present but not an array.
    if (!v->is_array()) invalid_type(*v, "a sequence");
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
      // Runs inside at_member, so the index is put in front first and the list's key after it.
      at_index(i, [&] { out.push_back(read_one((*v)[i])); });
    }
  });
  return out;
}

// Values for the setting readers, which work on plain JSON: preferences
// never hold secrets, so a plain copy is harmless.
nlohmann::json plain_copy(const SecureJson& v) {
  // The two JSON types differ in their string and allocator types, so the value crosses over as
  // text that is parsed again.
  auto text = v.dump();
  return nlohmann::json::parse(text.begin(), text.end());
}

// Strips the leading "[json.exception...] " and any path the setting
// readers put first, so the reason reads like the others.
template <class T>
T unwrap_setting(std::expected<T, std::string> result) {
  // The setting reader's message becomes the reason unchanged, with an empty path; the enclosing
  // at_member adds the key.
  if (!result) throw ReadError{std::move(result).error(), {}};
  return std::move(*result);
}

// Calls `check` only for a member that is present and not null. It runs inside at_member, so
// failures in nested members come out as, for example, "app.version: ...".
void check_optional(const SecureJson& object, std::string_view key, auto&& check) {
  at_member(key, [&] {
    const SecureJson* v = member(object, key);
    if (v && !v->is_null()) check(*v);
  });
}

// Reads members in a fixed order and stops at the first failure, so a profile with several
// mistakes reports one. Members not named here are never looked at, which is how unknown ones are
// ignored.
PortableProfile read_profile(const SecureJson& v) {
  expect_object(v, "PortableProfile");
  PortableProfile p;
  at_member("id", [&] { p.id = read_uuid(required(v, "id")); });
  at_member("name", [&] { p.name = read_string(required(v, "name")); });
  p.region = read_optional_string(v, "region");
  p.endpoint = read_optional_string(v, "endpoint");
  at_member("auth", [&] {
    const SecureJson& x = required(v, "auth");
    expect_object(x, "AuthConfig");
    // The object check comes first so that a wrong kind of value is reported in this file's
    // wording; the content is then judged by the settings code.
    p.auth = unwrap_setting(auth_config_from_value(plain_copy(x)));
  });
  p.default_bucket = read_optional_string(v, "defaultBucket");
  p.default_prefix = read_optional_string(v, "defaultPrefix");
  at_member("pathStyle", [&] {
    // Missing keeps the default false. A null is passed on to read_bool, which refuses it, unlike
    // groupId and createdAt below.
    if (const SecureJson* x = member(v, "pathStyle")) p.path_style = read_bool(*x);
  });
  at_member("groupId", [&] {
    const SecureJson* x = member(v, "groupId");
    if (x && !x->is_null()) p.group_id = read_uuid(*x);
  });
  p.color = read_optional_string(v, "color");
  at_member("options", [&] {
    if (const SecureJson* x = member(v, "options")) {
      expect_object(*x, "ConnectionOptions");
      p.options = unwrap_setting(connection_options_from_value(plain_copy(*x)));
    }
  });
  at_member("createdAt", [&] {
    const SecureJson* x = member(v, "createdAt");
    if (x && !x->is_null()) p.created_at = read_time(*x);
  });
  return p;
}

PortableGroup read_group(const SecureJson& v) {
  expect_object(v, "PortableGroup");
  PortableGroup g;
  at_member("id", [&] { g.id = read_uuid(required(v, "id")); });
  at_member("name", [&] { g.name = read_string(required(v, "name")); });
  at_member("sortOrder", [&] {
    // Without a sortOrder the group keeps 0. Negative values are allowed, because the order is a
    // signed 64-bit number.
    if (const SecureJson* x = member(v, "sortOrder")) g.sort_order = read_i64(*x);
  });
  return g;
}

PortableFavorite read_favorite(const SecureJson& v) {
  expect_object(v, "PortableFavorite");
  PortableFavorite f;
  at_member("profileId", [&] { f.profile_id = read_uuid(required(v, "profileId")); });
  at_member("bucket", [&] { f.bucket = read_string(required(v, "bucket")); });
  at_member("prefix", [&] {
    // A missing prefix stays empty, which means the bucket's top level.
    if (const SecureJson* x = member(v, "prefix")) f.prefix = read_string(*x);
  });
  f.label = read_optional_string(v, "label");
  return f;
}

PortablePreferences read_preferences(const SecureJson& v) {
  expect_object(v, "PortablePreferences");
  PortablePreferences p;
  // Each of the three parts is optional on its own, so a file may carry a theme and leave the
  // others unset.
  check_optional(v, "theme", [&](const SecureJson& x) {
    p.theme = unwrap_setting(theme_from_value(plain_copy(x)));
  });
  check_optional(v, "transfers", [&](const SecureJson& x) {
    expect_object(x, "TransferSettings");
    p.transfers = unwrap_setting(transfer_settings_from_value(plain_copy(x)));
  });
  check_optional(v, "ui", [&](const SecureJson& x) {
    expect_object(x, "UiSettings");
    p.ui = unwrap_setting(ui_settings_from_value(plain_copy(x)));
  });
  return p;
}

// Only types are checked here: whether profileId names a profile of the same document is not
// looked at.
PortableCredential read_credential(const SecureJson& v) {
  expect_object(v, "PortableCredential");
  PortableCredential c;
  at_member("profileId", [&] { c.profile_id = read_uuid(required(v, "profileId")); });
  at_member("accessKeyId", [&] { c.keys.access_key_id = read_secret(required(v, "accessKeyId")); });
  at_member("secretAccessKey",
            [&] { c.keys.secret_access_key = read_secret(required(v, "secretAccessKey")); });
  at_member("sessionToken", [&] {
    const SecureJson* x = member(v, "sessionToken");
    if (x && !x->is_null()) c.keys.session_token = read_secret(*x);
  });
  return c;
}

PortableDocument read_document(const SecureJson& v) {
  expect_object(v, "PortableDocument");
  PortableDocument d;
  // The tag and the version are read as plain values and not compared with the known ones, so that
  // decision stays with the caller.
  at_member("format", [&] { d.format = read_string(required(v, "format")); });
  at_member("schemaVersion", [&] { d.schema_version = read_u32(required(v, "schemaVersion")); });
  at_member("exportedAt", [&] { d.exported_at = read_time(required(v, "exportedAt")); });
  check_optional(v, "app", [&](const SecureJson& x) {
    expect_object(x, "AppStamp");
    AppStamp stamp;
    at_member("name", [&] { stamp.name = read_string(required(x, "name")); });
    at_member("version", [&] { stamp.version = read_string(required(x, "version")); });
    // Assigned only after both members were read, so the document never holds a half-filled stamp.
    d.app = std::move(stamp);
  });
  // The only required list. The others may be missing and then stay empty, matching the writer,
  // which leaves them out when empty.
  d.profiles = read_list<PortableProfile>(v, "profiles", true, read_profile);
  d.groups = read_list<PortableGroup>(v, "groups", false, read_group);
  d.favorites = read_list<PortableFavorite>(v, "favorites", false, read_favorite);
  check_optional(v, "preferences", [&](const SecureJson& x) { d.preferences = read_preferences(x); });
  d.credentials = read_list<PortableCredential>(v, "credentials", false, read_credential);
  return d;
}

// Crosses between JSON types by way of text, as plain_copy does; both sides are ordered types, so
// the member order survives.
SecureOrderedJson to_secure(const nlohmann::ordered_json& v) {
  auto text = v.dump();
  return SecureOrderedJson::parse(text.begin(), text.end());
}

SecureOrderedJson parse_ordered(const std::string& text) {
  return SecureOrderedJson::parse(text.begin(), text.end());
}

template <class T>
SecureOrderedJson optional_text(const std::optional<T>& v) {
  // Returning nullptr makes a JSON null, so the member is still written.
  if (!v) return nullptr;
  return SecureOrderedJson(std::string_view(*v));
}

SecureOrderedJson secret_text(const SecretString& s) {
  // Builds the JSON string from a WipingString, so the key goes from one wiping buffer to another.
  return SecureOrderedJson(WipingString(s.data(), s.size()));
}

}  // namespace

std::string_view program_version() { return ORVANE_VERSION_TEXT; }

PortableDocument build_portable_document(std::string_view format, const ExportData& data) {
  PortableDocument d;
  d.format = std::string(format);
  d.schema_version = kPortableSchemaVersion;
  d.exported_at = now_utc();
  d.app = AppStamp{std::string(kProductName), std::string(program_version())};
  // Filled during the profile loop and used by the group loop after it. Filtering the groups,
  // rather than collecting them per profile, keeps the store's order and lists a shared group
  // once.
  std::unordered_set<Uuid> used_groups;
  for (const auto& profile : data.profiles) {
    if (profile.group_id) used_groups.insert(*profile.group_id);
    PortableProfile p;
    p.id = profile.id;
    p.name = profile.name;
    p.region = profile.region;
    p.endpoint = profile.endpoint;
    p.auth = profile.auth;
    p.default_bucket = profile.default_bucket;
    p.default_prefix = profile.default_prefix;
    p.path_style = profile.path_style;
    p.group_id = profile.group_id;
    p.color = profile.color;
    p.options = profile.options;
    p.created_at = profile.created_at;
    d.profiles.push_back(std::move(p));
  }
  for (const auto& group : data.groups) {
    if (used_groups.contains(group.id)) d.groups.push_back(PortableGroup{group.id, group.name, group.sort_order});
  }
  d.favorites = data.favorites;
  d.preferences = data.preferences;
  return d;
}

// Leaves out id and created_at, which are not editable members of the form.
ProfileInput profile_input_from_portable(const PortableProfile& profile) {
  ProfileInput input;
  input.name = profile.name;
  input.group_id = profile.group_id;
  input.color = profile.color;
  input.endpoint = profile.endpoint;
  input.region = profile.region;
  input.auth = profile.auth;
  input.path_style = profile.path_style;
  input.default_bucket = profile.default_bucket;
  input.default_prefix = profile.default_prefix;
  input.options = profile.options;
  return input;
}

PortablePreferences preferences_from_settings(const AppSettings& settings) {
  return PortablePreferences{settings.theme, settings.transfers, settings.ui};
}

// The ordered JSON type keeps insertion order, so the order of the assignments below is the order
// in the file; moving a line changes the output.
SecureOrderedJson portable_document_to_json(const PortableDocument& d) {
  SecureOrderedJson out = SecureOrderedJson::object();
  out["format"] = d.format;
  out["schemaVersion"] = d.schema_version;
  out["exportedAt"] = format_json_time(d.exported_at);
  if (d.app) {
    SecureOrderedJson app = SecureOrderedJson::object();
    app["name"] = d.app->name;
    app["version"] = d.app->version;
    out["app"] = std::move(app);
  }
  SecureOrderedJson profiles = SecureOrderedJson::array();
  for (const auto& p : d.profiles) {
    SecureOrderedJson o = SecureOrderedJson::object();
    o["id"] = p.id.to_string();
    o["name"] = p.name;
    o["region"] = optional_text(p.region);
    o["endpoint"] = optional_text(p.endpoint);
    // The codec delivers JSON text. Parsing it nests the value as an object; assigning the text
    // directly would write one quoted string.
    o["auth"] = parse_ordered(auth_config_json_text(p.auth));
    o["defaultBucket"] = optional_text(p.default_bucket);
    o["defaultPrefix"] = optional_text(p.default_prefix);
    o["pathStyle"] = p.path_style;
    // Both branches are wrapped because the conditional operator needs one common type for text
    // and null.
    o["groupId"] = p.group_id ? SecureOrderedJson(p.group_id->to_string()) : SecureOrderedJson(nullptr);
    o["color"] = optional_text(p.color);
    o["options"] = parse_ordered(connection_options_json_text(p.options));
    o["createdAt"] = p.created_at ? SecureOrderedJson(format_json_time(*p.created_at)) : SecureOrderedJson(nullptr);
    profiles.push_back(std::move(o));
  }
  // Written even when empty, because the reader requires this list.
  out["profiles"] = std::move(profiles);
  // An empty list is left out, and the reader turns the missing member back into an empty list.
  if (!d.groups.empty()) {
    SecureOrderedJson groups = SecureOrderedJson::array();
    for (const auto& g : d.groups) {
      SecureOrderedJson o = SecureOrderedJson::object();
      o["id"] = g.id.to_string();
      o["name"] = g.name;
      o["sortOrder"] = g.sort_order;
      groups.push_back(std::move(o));
    }
    out["groups"] = std::move(groups);
  }
  if (!d.favorites.empty()) {
    SecureOrderedJson favorites = SecureOrderedJson::array();
    for (const auto& f : d.favorites) {
      SecureOrderedJson o = SecureOrderedJson::object();
      o["profileId"] = f.profile_id.to_string();
      o["bucket"] = f.bucket;
      o["prefix"] = f.prefix;
      o["label"] = optional_text(f.label);
      favorites.push_back(std::move(o));
    }
    out["favorites"] = std::move(favorites);
  }
  if (d.preferences) {
    SecureOrderedJson o = SecureOrderedJson::object();
    o["theme"] = d.preferences->theme ? SecureOrderedJson(std::string(theme_text(*d.preferences->theme)))
                                      : SecureOrderedJson(nullptr);
    o["transfers"] = d.preferences->transfers ? to_secure(transfer_settings_to_json(*d.preferences->transfers))
                                              : SecureOrderedJson(nullptr);
    o["ui"] = d.preferences->ui ? to_secure(ui_settings_to_json(*d.preferences->ui)) : SecureOrderedJson(nullptr);
    out["preferences"] = std::move(o);
  }
  if (!d.credentials.empty()) {
    SecureOrderedJson credentials = SecureOrderedJson::array();
    for (const auto& c : d.credentials) {
      SecureOrderedJson o = SecureOrderedJson::object();
      o["profileId"] = c.profile_id.to_string();
      o["accessKeyId"] = secret_text(c.keys.access_key_id);
      o["secretAccessKey"] = secret_text(c.keys.secret_access_key);
      // Left out when absent instead of written as null; the reader accepts either form.
      if (c.keys.session_token) o["sessionToken"] = secret_text(*c.keys.session_token);
      credentials.push_back(std::move(o));
    }
    out["credentials"] = std::move(credentials);
  }
  return out;
}

SecretString write_portable_compact(const PortableDocument& document) {
  // dump answers the JSON type's own string, so the complete text, keys included, sits in wiping
  // memory until it is copied into the SecretString.
  WipingString text = portable_document_to_json(document).dump();
  return SecretString(std::string_view(text.data(), text.size()));
}

std::string write_portable_indented(const PortableDocument& document) {
  // The argument 2 is the indent width. dump ends without a newline, so one is added below.
  WipingString text = portable_document_to_json(document).dump(2);
  std::string out(text.data(), text.size());
  out.push_back('\n');
  return out;
}

std::expected<PortableDocument, std::string> portable_document_from_json(const SecureJson& value) {
  try {
    // Only ReadError becomes an error value; any other exception passes through to the caller.
    return read_document(value);
  } catch (const ReadError& e) {
    // The path is empty when the root itself has the wrong type or a top-level member is missing,
    // so no leading ": " is printed.
    if (e.path.empty()) return std::unexpected(e.reason);
    return std::unexpected(fmt::format("{}: {}", e.path, e.reason));
  }
}

}  // namespace orvane

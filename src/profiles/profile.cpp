/*
 * Connection profiles are converted to and from JSON here, along with the authentication and
 * option objects inside them. Writing appends text directly to one string, which fixes the key
 * order. Reading takes a JsonNode tree, and each record has a table that pairs its keys with small
 * functions storing the converted values. Those internal readers throw Failure at the first
 * problem, and guarded() turns it into a returned error at the public functions, so the exception
 * stays inside. The tag arrays serve both directions and tie each text to a variant or enum index.
 */
#include "profiles/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <unordered_map>

#include "lib/command_args.hpp"

namespace orvane {
namespace {

// --- Writing ------------------------------------------------------------------

void key(std::string& out, std::string_view name) {
  // The name is copied without escaping, so pass only fixed names that need none. No comma is
  // written; separators are the caller's job.
  out.push_back('"');
  out.append(name);
  out += "\":";
}

// An absent value is written as null rather than left out, while an empty string is written as ""
// and so stays distinct from absent.
void opt_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    append_json_string(out, *value);
  } else {
    out += "null";
  }
}

// Only the CLI profile source carries data; the others are written as their tag alone, for example
// {"type":"environment"}.
void write_source(std::string& out, const AssumeRoleSource& source) {
  out += "{\"type\":";
  append_json_string(out, role_source_tag(source));
  if (const auto* cli = std::get_if<role_source::AwsCliProfile>(&source)) {
    out += ",\"profileName\":";
    append_json_string(out, cli->profile_name);
  }
  out.push_back('}');
}

// Writes the tag first and then the fields of the alternative held, for example
// {"type":"sso","profileName":"dev"}. Alternatives without a branch below, such as Static, produce
// just the tag. Keys added here need a matching entry in auth_from(), which otherwise skips them
// as unknown.
void write_auth_object(std::string& out, const AuthConfig& auth) {
  out += "{\"type\":";
  append_json_string(out, auth_type_tag(auth));
  std::visit(
      [&out](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        // The branches must be if constexpr: the lambda is compiled once per alternative, and a
        // plain if would not compile for types that lack the named member.
        if constexpr (std::is_same_v<T, auth::Temporary>) {
          out += ",\"expiresAt\":";
          if (variant.expires_at) {
            append_json_string(out, format_json_time(*variant.expires_at));
          } else {
            out += "null";
          }
        } else if constexpr (std::is_same_v<T, auth::AwsCliProfile> || std::is_same_v<T, auth::Sso>) {
          out += ",\"profileName\":";
          append_json_string(out, variant.profile_name);
        } else if constexpr (std::is_same_v<T, auth::AssumeRole>) {
          out += ",\"roleArn\":";
          append_json_string(out, variant.role_arn);
          out += ",\"externalId\":";
          opt_string(out, variant.external_id);
          out += ",\"sessionName\":";
          opt_string(out, variant.session_name);
          out += ",\"durationSeconds\":";
          if (variant.duration_seconds) {
            out += std::to_string(*variant.duration_seconds);
          } else {
            out += "null";
          }
          out += ",\"source\":";
          // The source is a tagged object nested in this one, with its own "type" key.
          write_source(out, variant.source);
        }
      },
      auth);
  out.push_back('}');
}

// Writes every option, even one at its default, so the text does not depend on what the defaults
// are when it is read again.
void write_options_object(std::string& out, const ConnectionOptions& o) {
  out += "{\"allowInsecureHttp\":";
  out += o.allow_insecure_http ? "true" : "false";
  out += ",\"checksumMode\":";
  append_json_string(out, checksum_mode_text(o.checksum_mode));
  out += ",\"connectTimeoutSecs\":";
  out += std::to_string(o.connect_timeout_secs);
  out += ",\"maxAttempts\":";
  out += std::to_string(o.max_attempts);
  out += ",\"fixedRegion\":";
  out += o.fixed_region ? "true" : "false";
  out.push_back('}');
}

// --- Reading ------------------------------------------------------------------

// Thrown inside the readers, turned into a JsonReadError at their boundary.
struct Failure {
  // Carries the message and place up through the nested readers and table functions, which
  // therefore need no error checks of their own.
  JsonReadError error;
};

// The place is where the node's value ends, or zero for a tree without positions. Being noreturn,
// this and invalid_type() can end a reader that returns a value without a dummy return.
[[noreturn]] void fail_at(const JsonNode& node, std::string message) {
  throw Failure{JsonReadError{std::move(message), node.line, node.column}};
}

// For the wrong kind of value. A value of the right kind that is out of range or unknown gets its
// own message through fail_at().
[[noreturn]] void invalid_type(const JsonNode& node, std::string_view expected) {
  fail_at(node, fmt::format("invalid type: {}, expected {}", describe_json_node(node), expected));
}

std::string read_string(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) invalid_type(node, "a string");
  return node.text;
}

// Null reads as absent, which matches what opt_string() writes. Any other kind than string or null
// fails.
std::optional<std::string> read_opt_string(const JsonNode& node) {
  if (node.is_null()) return std::nullopt;
  return read_string(node);
}

bool read_bool(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Bool) invalid_type(node, "a boolean");
  return node.boolean;
}

// Accepts 0 to 4294967295. Larger and negative integers are reported as an invalid value, anything
// else as an invalid type; that includes 30.0, since a number written with a fraction is a Float
// whatever its value.
std::uint32_t read_u32(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::UInt) {
    if (node.uint_value > 0xFFFFFFFFull) {
      fail_at(node, fmt::format("invalid value: integer `{}`, expected u32", node.uint_value));
    }
    return static_cast<std::uint32_t>(node.uint_value);
  }
  if (node.kind == JsonNode::Kind::Int) {
    fail_at(node, fmt::format("invalid value: integer `{}`, expected u32", node.int_value));
  }
  invalid_type(node, "u32");
}

// Negative integers arrive as Int and the rest as UInt, so both kinds are accepted. Only the
// unsigned side can be too large, above 9223372036854775807.
std::int64_t read_i64(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Int) return node.int_value;
  if (node.kind == JsonNode::Kind::UInt) {
    if (node.uint_value > static_cast<std::uint64_t>(INT64_MAX)) {
      fail_at(node, fmt::format("invalid value: integer `{}`, expected i64", node.uint_value));
    }
    return static_cast<std::int64_t>(node.uint_value);
  }
  invalid_type(node, "i64");
}

// A string that does not parse gets a message describing why, taken from the same text.
Uuid read_uuid(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) invalid_type(node, "UUID parsable string");
  if (auto id = Uuid::parse(node.text)) return *id;
  fail_at(node, uuid_parse_failure(node.text));
}

Timestamp read_time(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) invalid_type(node, "an RFC 3339 formatted date and time string");
  if (auto t = parse_rfc3339(node.text)) return *t;
  // The shortest full form, such as 2024-01-01T00:00:00Z, has 20 characters, so anything shorter
  // is reported as cut off and the rest as malformed.
  fail_at(node, node.text.size() < 20 ? "premature end of input" : "input contains invalid characters");
}

// Formats the choices for "unknown variant" messages: two tags give `auto`, `when-supported`. An
// empty list gives an empty string.
std::string expected_list(std::span<const std::string_view> tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", tags[i]);
  }
  return out;
}

// Order matters: the position of a text is the numeric value of its ChecksumMode, used for casts
// in both directions.
constexpr std::array<std::string_view, 3> kChecksumTexts{"auto", "when-supported", "when-required"};
// The order must follow the alternatives of AuthConfig, because auth_type_tag() looks up the
// variant's index here. The case numbers in auth_from() are positions in this array too, so a
// change means updating all three together.
constexpr std::array<std::string_view, 7> kAuthTags{"static",      "temporary",   "aws-cli-profile", "sso",
                                                    "environment", "assume-role", "default-chain"};
// The same rule ties this array to AssumeRoleSource and to the cases in source_from().
constexpr std::array<std::string_view, 4> kSourceTags{"default-chain", "environment", "aws-cli-profile",
                                                      "static"};

// The comparison is exact, including case; the matching position is cast to the enum.
ChecksumMode read_checksum_mode(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) invalid_type(node, "enum ChecksumMode");
  for (std::size_t i = 0; i < kChecksumTexts.size(); ++i) {
    if (node.text == kChecksumTexts[i]) return static_cast<ChecksumMode>(i);
  }
  fail_at(node, fmt::format("unknown variant `{}`, expected one of {}", node.text, expected_list(kChecksumTexts)));
}

// Walks an object's members against a table of known keys: unknown keys are
// skipped, a known key given twice fails, and the required keys are then
// checked in the table's order.
struct Field {
  std::string_view key;
  bool required;
  // Converts the value and stores it, usually through a reference to the record being built. The
  // table must therefore not outlive that record.
  std::function<void(const JsonNode&)> read;
};

// Handles members in text order, so the first bad value in the text decides the error, and a
// missing key is reported only if all values present were good. The tables are short enough for a
// linear search per member.
void read_fields(const JsonNode& object, std::string_view expected, std::span<const Field> fields) {
  if (object.kind != JsonNode::Kind::Object) invalid_type(object, expected);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [name, value] : object.members) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != name) continue;
      // Text that repeats a key yields two members, caught by the seen flag; a tree from nlohmann
      // has one member with repeated_key set. The test comes before read(), since the value of
      // such a member is not usable.
      if (seen[i] || value.repeated_key) fail_at(value, fmt::format("duplicate field `{}`", name));
      seen[i] = true;
      fields[i].read(value);
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // There is no member to point at, so the error carries the place where the object ends.
    if (fields[i].required && !seen[i]) fail_at(object, fmt::format("missing field `{}`", fields[i].key));
  }
}

// A key left out keeps the value a new ConnectionOptions starts with. An explicit null is not the
// same as leaving it out: it fails as an invalid type.
ConnectionOptions options_from(const JsonNode& node) {
  ConnectionOptions o;
  const Field fields[] = {
      {"allowInsecureHttp", false, [&](const JsonNode& v) { o.allow_insecure_http = read_bool(v); }},
      {"checksumMode", false, [&](const JsonNode& v) { o.checksum_mode = read_checksum_mode(v); }},
      {"connectTimeoutSecs", false, [&](const JsonNode& v) { o.connect_timeout_secs = read_u32(v); }},
      {"maxAttempts", false, [&](const JsonNode& v) { o.max_attempts = read_u32(v); }},
      {"fixedRegion", false, [&](const JsonNode& v) { o.fixed_region = read_bool(v); }},
  };
  read_fields(node, "struct ConnectionOptions", fields);
  return o;
}

// Both keys are required once the object is present; a profile without a hint has null there or no
// key at all.
CredentialHint hint_from(const JsonNode& node) {
  CredentialHint h;
  const Field fields[] = {
      {"accessKeyIdHint", true, [&](const JsonNode& v) { h.access_key_id_hint = read_string(v); }},
      {"hasSessionToken", true, [&](const JsonNode& v) { h.has_session_token = read_bool(v); }},
  };
  read_fields(node, "struct CredentialHint", fields);
  return h;
}

// The tag of an internally tagged union: `type` anywhere among the keys,
// once, a string naming one of `tags`. Returns the tag's index.
std::size_t read_tag(const JsonNode& node, std::string_view union_name, std::span<const std::string_view> tags) {
  if (node.kind != JsonNode::Kind::Object) invalid_type(node, fmt::format("internally tagged enum {}", union_name));
  const JsonNode* tag = nullptr;
  // Goes on after finding the tag, so that a second "type" later in the object is still refused.
  for (const auto& [name, value] : node.members) {
    if (name != "type") continue;
    if (tag != nullptr || value.repeated_key) fail_at(value, "duplicate field `type`");
    tag = &value;
  }
  if (tag == nullptr) fail_at(node, "missing field `type`");
  if (tag->kind != JsonNode::Kind::String) invalid_type(*tag, "variant identifier");
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tag->text == tags[i]) return i;
  }
  // Both this error and the wrong-kind one point at the tag's value, while a missing tag points at
  // the end of the object.
  fail_at(*tag, fmt::format("unknown variant `{}`, expected one of {}", tag->text, expected_list(tags)));
}

// The case numbers are positions in kSourceTags. read_tag() has already refused unknown tags, so
// the default branch can only be index 3, "static".
AssumeRoleSource source_from(const JsonNode& node) {
  switch (read_tag(node, "AssumeRoleSource", kSourceTags)) {
    case 0:
      return role_source::DefaultChain{};
    case 1:
      return role_source::Environment{};
    case 2: {
      role_source::AwsCliProfile v;
      const Field fields[] = {{"profileName", true, [&](const JsonNode& n) { v.profile_name = read_string(n); }}};
      // Walks the same object again for the variant's own fields; "type" is not in the table and
      // is passed over as an unknown key.
      read_fields(node, "struct variant AssumeRoleSource::AwsCliProfile", fields);
      return v;
    }
    default:
      return role_source::Static{};
  }
}

// Picks the alternative by its position in kAuthTags, then reads that alternative's fields from
// the same object. Tags without fields ignore any other keys. The default branch can only be index
// 6, "default-chain".
AuthConfig auth_from(const JsonNode& node) {
  switch (read_tag(node, "AuthConfig", kAuthTags)) {
    case 0:
      return auth::Static{};
    case 1: {
      auth::Temporary v;
      // A missing key and null both leave the expiry empty.
      const Field fields[] = {{"expiresAt", false, [&](const JsonNode& n) {
                                 if (!n.is_null()) v.expires_at = read_time(n);
                               }}};
      read_fields(node, "struct variant AuthConfig::Temporary", fields);
      return v;
    }
    case 2: {
      auth::AwsCliProfile v;
      const Field fields[] = {{"profileName", true, [&](const JsonNode& n) { v.profile_name = read_string(n); }}};
      read_fields(node, "struct variant AuthConfig::AwsCliProfile", fields);
      return v;
    }
    case 3: {
      auth::Sso v;
      const Field fields[] = {{"profileName", true, [&](const JsonNode& n) { v.profile_name = read_string(n); }}};
      read_fields(node, "struct variant AuthConfig::Sso", fields);
      return v;
    }
    case 4:
      return auth::Environment{};
    case 5: {
      auth::AssumeRole v;
      const Field fields[] = {
          {"roleArn", true, [&](const JsonNode& n) { v.role_arn = read_string(n); }},
          {"externalId", false, [&](const JsonNode& n) { v.external_id = read_opt_string(n); }},
          {"sessionName", false, [&](const JsonNode& n) { v.session_name = read_opt_string(n); }},
          {"durationSeconds", false,
           [&](const JsonNode& n) {
             // Null clears the duration, so it means the same as leaving the key out.
             if (n.is_null()) {
               v.duration_seconds.reset();
             } else {
               v.duration_seconds = read_u32(n);
             }
           }},
          {"source", true, [&](const JsonNode& n) { v.source = source_from(n); }},
      };
      read_fields(node, "struct variant AuthConfig::AssumeRole", fields);
      return v;
    }
    default:
      return auth::DefaultChain{};
  }
}

// Optional keys that are missing keep the starting values of a new Profile. Null is accepted for
// the optional texts, groupId and credentialHint, but not for pathStyle, options or sortOrder,
// whose readers demand a real value.
Profile profile_from(const JsonNode& node) {
  Profile p;
  const Field fields[] = {
      {"id", true, [&](const JsonNode& v) { p.id = read_uuid(v); }},
      {"name", true, [&](const JsonNode& v) { p.name = read_string(v); }},
      {"region", false, [&](const JsonNode& v) { p.region = read_opt_string(v); }},
      {"endpoint", false, [&](const JsonNode& v) { p.endpoint = read_opt_string(v); }},
      {"auth", true, [&](const JsonNode& v) { p.auth = auth_from(v); }},
      {"defaultBucket", false, [&](const JsonNode& v) { p.default_bucket = read_opt_string(v); }},
      {"defaultPrefix", false, [&](const JsonNode& v) { p.default_prefix = read_opt_string(v); }},
      {"pathStyle", false, [&](const JsonNode& v) { p.path_style = read_bool(v); }},
      {"groupId", false,
       [&](const JsonNode& v) {
         if (v.is_null()) {
           p.group_id.reset();
         } else {
           p.group_id = read_uuid(v);
         }
       }},
      {"color", false, [&](const JsonNode& v) { p.color = read_opt_string(v); }},
      {"options", false, [&](const JsonNode& v) { p.options = options_from(v); }},
      {"sortOrder", false, [&](const JsonNode& v) { p.sort_order = read_i64(v); }},
      {"credentialHint", false,
       [&](const JsonNode& v) {
         if (v.is_null()) {
           p.credential_hint.reset();
         } else {
           p.credential_hint = hint_from(v);
         }
       }},
      {"createdAt", true, [&](const JsonNode& v) { p.created_at = read_time(v); }},
      {"updatedAt", true, [&](const JsonNode& v) { p.updated_at = read_time(v); }},
  };
  // Required keys are reported in the order id, name, auth, createdAt,
  // updatedAt, which is also their order in the table.
  read_fields(node, "struct Profile", fields);
  return p;
}

// Runs a reader and turns a thrown Failure into an error result. Other exceptions, such as running
// out of memory, pass through. Every public function that calls the throwing readers must go
// through here.
template <class F>
auto guarded(F&& f) -> std::expected<decltype(f()), JsonReadError> {
  try {
    return f();
  } catch (Failure& failure) {
    return std::unexpected(std::move(failure.error));
  }
}

}  // namespace

// The result refers to a string literal, so it stays valid for the whole run of the program.
std::string_view auth_type_tag(const AuthConfig& auth) { return kAuthTags[auth.index()]; }
std::string_view role_source_tag(const AssumeRoleSource& source) { return kSourceTags[source.index()]; }
std::string_view checksum_mode_text(ChecksumMode mode) { return kChecksumTexts[static_cast<std::size_t>(mode)]; }

// True for static and temporary keys, and for an assumed role only when its source is static keys.
// A role based on the environment, the default chain or a CLI profile gives false, as do the
// remaining kinds.
bool uses_stored_keys(const AuthConfig& auth) {
  if (std::holds_alternative<auth::Static>(auth) || std::holds_alternative<auth::Temporary>(auth)) return true;
  if (const auto* role = std::get_if<auth::AssumeRole>(&auth)) {
    return std::holds_alternative<role_source::Static>(role->source);
  }
  return false;
}

// Writes all keys in a fixed order, with null for absent values, so equal profiles give equal
// text. read_profile_json() takes the same keys back.
std::string profile_to_json(const Profile& p) {
  std::string out;
  out.reserve(512);
  // The identifier goes in without escaping, as UUID text has no characters that need it.
  out += "{\"id\":\"";
  out += p.id.to_string();
  out += "\",\"name\":";
  append_json_string(out, p.name);
  out += ",\"region\":";
  opt_string(out, p.region);
  out += ",\"endpoint\":";
  opt_string(out, p.endpoint);
  // The three field helpers used below write key and value but no comma, so the separators before
  // them are added here.
  out.push_back(',');
  auth_config_to_json(out, p.auth);
  out += ",\"defaultBucket\":";
  opt_string(out, p.default_bucket);
  out += ",\"defaultPrefix\":";
  opt_string(out, p.default_prefix);
  out += ",\"pathStyle\":";
  out += p.path_style ? "true" : "false";
  out += ",\"groupId\":";
  if (p.group_id) {
    out += '"' + p.group_id->to_string() + '"';
  } else {
    out += "null";
  }
  out += ",\"color\":";
  opt_string(out, p.color);
  out.push_back(',');
  connection_options_to_json(out, p.options);
  out.push_back(',');
  write_sort_order_field(out, p.sort_order);
  out += ",\"credentialHint\":";
  if (p.credential_hint) {
    // The hint is written whole or as null, which fits hint_from() requiring both of its keys.
    out += "{\"accessKeyIdHint\":";
    append_json_string(out, p.credential_hint->access_key_id_hint);
    out += ",\"hasSessionToken\":";
    out += p.credential_hint->has_session_token ? "true" : "false";
    out.push_back('}');
  } else {
    out += "null";
  }
  out += ",\"createdAt\":";
  append_json_string(out, format_json_time(p.created_at));
  out += ",\"updatedAt\":";
  append_json_string(out, format_json_time(p.updated_at));
  out.push_back('}');
  return out;
}

// Parses the written text instead of building the tree separately, so the two forms cannot differ.
// The ordered type keeps the key order, which plain nlohmann::json would sort.
nlohmann::ordered_json profile_to_value(const Profile& profile) {
  return nlohmann::ordered_json::parse(profile_to_json(profile));
}

// Appends a complete "auth" member for use inside an object the caller has opened.
void auth_config_to_json(std::string& out, const AuthConfig& auth) {
  key(out, "auth");
  write_auth_object(out, auth);
}

void connection_options_to_json(std::string& out, const ConnectionOptions& options) {
  key(out, "options");
  write_options_object(out, options);
}

// Writes a bare integer that may be negative, the range read_i64() accepts.
void write_sort_order_field(std::string& out, std::int64_t sort_order) {
  key(out, "sortOrder");
  out += std::to_string(sort_order);
}

// Returns the object alone, without the "auth" key in front, unlike auth_config_to_json().
std::string auth_config_json_text(const AuthConfig& auth) {
  std::string out;
  write_auth_object(out, auth);
  return out;
}

std::string connection_options_json_text(const ConnectionOptions& options) {
  std::string out;
  write_options_object(out, options);
  return out;
}

// Works in two stages: the whole text must be valid JSON before any field is looked at. A syntax
// error near the end therefore wins over a missing or wrong field earlier on.
std::expected<Profile, JsonReadError> read_profile_json(std::string_view text) {
  auto node = parse_json_node(text);
  if (!node) return std::unexpected(std::move(node).error());
  return guarded([&] { return profile_from(*node); });
}

// Same reading, with the error flattened to text, place included, and wrapped as an application
// error.
Result<Profile> profile_from_json(std::string_view text) {
  auto profile = read_profile_json(text);
  if (!profile) return fail(app_error_from_json(profile.error().text()));
  return std::move(*profile);
}

// For callers that already hold a parsed tree; errors keep the place stored in its nodes.
std::expected<AuthConfig, JsonReadError> read_auth_config(const JsonNode& node) {
  return guarded([&] { return auth_from(node); });
}

std::expected<ConnectionOptions, JsonReadError> read_connection_options(const JsonNode& node) {
  return guarded([&] { return options_from(node); });
}

// Values from nlohmann have no positions, so the error text is the message alone. Repeated keys
// are still refused, through the mark json_node_from() sets.
std::expected<AuthConfig, std::string> auth_config_from_value(const nlohmann::json& value) {
  auto read = read_auth_config(json_node_from(value));
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::expected<ConnectionOptions, std::string> connection_options_from_value(const nlohmann::json& value) {
  auto read = read_connection_options(json_node_from(value));
  if (!read) return std::unexpected(read.error().text());
  return *read;
}

// Sorts in place by each profile's position in `ids`. With ids B, A, B and profiles C, A, B the
// sort keys are 3, 1 and 0, giving B, A, C. Identifiers that match no profile have no effect.
void order_profiles_by_ids(std::vector<Profile>& profiles, const std::vector<Uuid>& ids) {
  std::unordered_map<Uuid, std::size_t> first_position;
  // emplace() leaves an existing entry alone, so an identifier listed twice counts at its first
  // position.
  for (std::size_t i = 0; i < ids.size(); ++i) first_position.emplace(ids[i], i);
  auto key_of = [&](const Profile& p) {
    auto it = first_position.find(p.id);
    // A profile that is not listed gets a position past the last one and goes to the end.
    return it == first_position.end() ? ids.size() : it->second;
  };
  // The sort must be stable: unlisted profiles share one key and would otherwise lose their
  // existing order among themselves.
  std::stable_sort(profiles.begin(), profiles.end(),
                   [&](const Profile& a, const Profile& b) { return key_of(a) < key_of(b); });
}

}  // namespace orvane

// The connection profile record (Profile) with its members AuthConfig,
// AssumeRoleSource, ConnectionOptions and CredentialHint; its stored JSON
// form (one compact writer, strict readers); and the order a reorder of the
// profile list produces.
//
// A profile never holds secrets: its access keys live in the credential
// store under the profile's id, and the record keeps only a CredentialHint.
// The record checks nothing about its values; the rules on names, regions,
// endpoints and the rest are profiles/validation.hpp's.
//
// JSON form: 15 keys in a fixed order (id, name, region, endpoint, auth,
// defaultBucket, defaultPrefix, pathStyle, groupId, color, options,
// sortOrder, credentialHint, createdAt, updatedAt), absent optional members
// written as null. Readers skip unknown keys, refuse a known key given twice
// ("duplicate field `k`"), give absent members their defaults and report the
// first missing required key ("missing field `k`"); their errors end with
// " at line L column C" when read from text.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "lib/uuid.hpp"
#include "profiles/json_node.hpp"
#include "storage/time_text.hpp"

namespace orvane {

// When the S3 client computes and checks checksums; written as "auto",
// "when-supported", "when-required".
enum class ChecksumMode { Auto, WhenSupported, WhenRequired };

struct ConnectionOptions {
  bool allow_insecure_http = false;  // the endpoint may use plain HTTP
  ChecksumMode checksum_mode = ChecksumMode::Auto;
  std::uint32_t connect_timeout_secs = 10;
  std::uint32_t max_attempts = 3;  // the first attempt included
  bool fixed_region = false;       // no bucket-region discovery

  friend bool operator==(const ConnectionOptions&, const ConnectionOptions&) = default;
};

// What is known of the stored keys.
struct CredentialHint {
  std::string access_key_id_hint;  // see access_key_id_hint()
  bool has_session_token = false;

  friend bool operator==(const CredentialHint&, const CredentialHint&) = default;
};

// The credentials with which an assume-role profile signs its AssumeRole
// call. Tags: "default-chain", "environment", "aws-cli-profile", "static".
namespace role_source {
struct DefaultChain {
  friend bool operator==(const DefaultChain&, const DefaultChain&) = default;
};
struct Environment {
  friend bool operator==(const Environment&, const Environment&) = default;
};
struct AwsCliProfile {
  std::string profile_name;
  friend bool operator==(const AwsCliProfile&, const AwsCliProfile&) = default;
};
// The keys stored for the profile itself.
struct Static {
  friend bool operator==(const Static&, const Static&) = default;
};
}  // namespace role_source
using AssumeRoleSource = std::variant<role_source::DefaultChain, role_source::Environment,
                                      role_source::AwsCliProfile, role_source::Static>;

// How a profile obtains credentials. Tags: "static", "temporary",
// "aws-cli-profile", "sso", "environment", "assume-role", "default-chain".
namespace auth {
// The stored access key id and secret access key.
struct Static {
  friend bool operator==(const Static&, const Static&) = default;
};
// The stored keys with their session token; they run out at `expires_at`.
struct Temporary {
  std::optional<Timestamp> expires_at;
  friend bool operator==(const Temporary&, const Temporary&) = default;
};
// A named profile of the AWS CLI configuration.
struct AwsCliProfile {
  std::string profile_name;
  friend bool operator==(const AwsCliProfile&, const AwsCliProfile&) = default;
};
// A named SSO profile of the AWS CLI configuration.
struct Sso {
  std::string profile_name;
  friend bool operator==(const Sso&, const Sso&) = default;
};
// The process environment.
struct Environment {
  friend bool operator==(const Environment&, const Environment&) = default;
};
// STS AssumeRole of `role_arn`, signed with what `source` names.
struct AssumeRole {
  std::string role_arn;
  std::optional<std::string> external_id;
  std::optional<std::string> session_name;
  std::optional<std::uint32_t> duration_seconds;
  AssumeRoleSource source;
  friend bool operator==(const AssumeRole&, const AssumeRole&) = default;
};
// The default credential provider chain.
struct DefaultChain {
  friend bool operator==(const DefaultChain&, const DefaultChain&) = default;
};
}  // namespace auth
using AuthConfig = std::variant<auth::Static, auth::Temporary, auth::AwsCliProfile, auth::Sso,
                                auth::Environment, auth::AssumeRole, auth::DefaultChain>;

// The tag of the variant ("static", ..., "default-chain").
std::string_view auth_type_tag(const AuthConfig& auth);
std::string_view role_source_tag(const AssumeRoleSource& source);
std::string_view checksum_mode_text(ChecksumMode mode);

// True for the kinds that read keys from the credential store: "static",
// "temporary", and "assume-role" whose source is "static".
bool uses_stored_keys(const AuthConfig& auth);

struct Profile {
  Uuid id;
  std::string name;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;  // custom S3-compatible endpoint; none means AWS
  AuthConfig auth;
  std::optional<std::string> default_bucket;
  std::optional<std::string> default_prefix;
  bool path_style = false;
  std::optional<Uuid> group_id;
  std::optional<std::string> color;
  ConnectionOptions options;
  std::int64_t sort_order = 0;
  std::optional<CredentialHint> credential_hint;
  Timestamp created_at{};
  Timestamp updated_at{};

  friend bool operator==(const Profile&, const Profile&) = default;
};

// --- Writers ----------------------------------------------------------------

// The compact JSON text of the record: all 15 keys, no white space.
std::string profile_to_json(const Profile& profile);
// The same as a JSON value, for results that add keys after the record's own
// (the profile listing adds "isDefault").
nlohmann::ordered_json profile_to_value(const Profile& profile);

// Member writers shared with the exchange documents; each appends the key,
// a colon and the value to `out` (no separators around them).
void auth_config_to_json(std::string& out, const AuthConfig& auth);          // "auth":{...}
void connection_options_to_json(std::string& out, const ConnectionOptions& options);  // "options":{...}
void write_sort_order_field(std::string& out, std::int64_t sort_order);      // "sortOrder":N
// The object texts alone ({"type":...}, {"allowInsecureHttp":...}).
std::string auth_config_json_text(const AuthConfig& auth);
std::string connection_options_json_text(const ConnectionOptions& options);

// --- Readers ----------------------------------------------------------------

// Reads one stored profile text. Errors: the reader's message with its
// place ("missing field `name` at line 1 column 90", "duplicate field `name`
// at ...", "unknown variant `Static`, expected one of ...", "invalid type:
// ...", "invalid value: ...", "UUID parsing failed: ...").
std::expected<Profile, JsonReadError> read_profile_json(std::string_view text);
// read_profile_json as an AppError: InvalidFormat "Invalid data: <reader text>".
Result<Profile> profile_from_json(std::string_view text);

// The member readers, also used for the `auth` and `options` of the profile
// form and of the exchange documents. Null is refused for both (as for a
// stored profile); a caller with an optional member tests for null first.
std::expected<AuthConfig, JsonReadError> read_auth_config(const JsonNode& node);
std::expected<ConnectionOptions, JsonReadError> read_connection_options(const JsonNode& node);
// The same over nlohmann values (command arguments); errors carry no place.
std::expected<AuthConfig, std::string> auth_config_from_value(const nlohmann::json& value);
std::expected<ConnectionOptions, std::string> connection_options_from_value(const nlohmann::json& value);

// --- Order ------------------------------------------------------------------

// The order a reorder produces: the profiles whose ids are in `ids` first, in
// the order of their first mention, then the others in their current order
// (stable). Ids naming no profile are ignored; an empty list keeps the order.
void order_profiles_by_ids(std::vector<Profile>& profiles, const std::vector<Uuid>& ids);

// What the repository needs to store the record (storage/repository.hpp).
struct ProfileJsonCodec {
  using Record = Profile;
  static Result<std::string> to_json(const Profile& p) { return profile_to_json(p); }
  static Result<Profile> from_json(std::string_view text) { return profile_from_json(text); }
  static Uuid id(const Profile& p) { return p.id; }
  static Timestamp updated_at(const Profile& p) { return p.updated_at; }
  static std::int64_t sort_order(const Profile& p) { return p.sort_order; }
  static std::string_view name(const Profile& p) { return p.name; }
  static std::optional<Uuid> group_id(const Profile& p) { return p.group_id; }
  static void clear_group(Profile& p) { p.group_id.reset(); }
};

}  // namespace orvane

// The profile form (ProfileInput) and the rules every profile passes before
// it is stored or used: normalize_profile_input trims texts, drops empty
// optional values and checks the fields that have rules in a fixed order,
// stopping at the first failure. The smaller rules are reused elsewhere:
// bucket names (every bucket argument), endpoint URLs (client
// construction), AWS CLI profile names, key material and the key hint.
//
// Every failure is InvalidInput, not retryable, without detail, with the
// texts the front end shows. "Trim" removes Unicode White_Space at both
// ends; lengths are UTF-8 bytes unless a rule says characters.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "credentials/secret_material.hpp"
#include "lib/result.hpp"
#include "lib/utf8.hpp"
#include "profiles/profile.hpp"

namespace orvane {

// The editable part of a profile, as the profile form sends it.
struct ProfileInput {
  std::string name;
  std::optional<Uuid> group_id;
  std::optional<std::string> color;
  std::optional<std::string> endpoint;
  std::optional<std::string> region;
  AuthConfig auth;
  bool path_style = false;
  std::optional<std::string> default_bucket;
  std::optional<std::string> default_prefix;
  ConnectionOptions options;

  friend bool operator==(const ProfileInput&, const ProfileInput&) = default;

  // The command-argument reader: `name` and `auth` required, `pathStyle` and
  // `options` defaulted (null refused), the others optional (null = none),
  // unknown members ignored; texts kept as sent.
  static std::expected<ProfileInput, std::string> from_arg(const nlohmann::json& value);
};

// A copy, field by field.
ProfileInput clone_profile_input(const ProfileInput& input);

// Trims, drops empty optional values, then checks name, region, endpoint,
// default bucket, auth and options in that order.
[[nodiscard]] Result<ProfileInput> normalize_profile_input(ProfileInput input);

// Not empty, at most 120 characters, no control characters.
[[nodiscard]] Result<void> validate_profile_name(std::string_view name);
// 1 to 255 bytes of ASCII letters, digits, "-", "." and "_", and not made of
// dots alone ("." and ".." are path segments, never buckets).
[[nodiscard]] Result<void> validate_bucket_name(std::string_view bucket);
// An absolute http(s) URL (http only when `allow_insecure_http`) with a
// host, no user information (not even an empty "@"), no query and no
// fragment, read by sdk::parse_endpoint_url, the parser the client uses, so
// a URL that passes is one the client can reach. The text is not changed;
// the client receives it as stored.
[[nodiscard]] Result<void> validate_endpoint_url(std::string_view endpoint, bool allow_insecure_http);
// 1 to 128 bytes, no white space, no "[" or "]", no control character.
[[nodiscard]] Result<void> validate_cli_profile_name(std::string_view name);
// True when a character is not one of A-Z a-z 0-9 + = , . @ - _.
bool session_name_has_bad_char(std::string_view session_name);

// The key rules: access key id 3 to 256 bytes, secret 1 to 1024 bytes, both
// trimmed and without white space; a session token when `require_session_token`.
[[nodiscard]] Result<void> validate_secret_material(const SecretMaterial& secret, bool require_session_token);
// For the kinds that read stored keys (uses_stored_keys): without new keys
// the profile must have a credential hint; new keys must pass
// validate_secret_material (a session token required for "temporary").
// Other kinds always pass.
[[nodiscard]] Result<void> require_profile_credentials(const Profile& profile,
                                                       const SecretMaterial* new_secret);

// "…" for 8 characters or fewer, else the first 4, "…" and the last 4.
std::string access_key_id_hint(std::string_view access_key_id);

// Keys as a profile stores them, whatever road they came by (the editor, an
// import, an update that keeps them): bound to the profile's endpoint, and
// with a session token only for "temporary", the one kind that sends one.
StoredSecret stored_keys_for(const Profile& profile, SecretMaterial keys);
// The hint of stored keys: their access key id's hint and whether they hold
// a session token.
CredentialHint credential_hint_of(const SecretMaterial& keys);

// Writes the input's editable members onto the stored profile (an absent
// value clears the stored one) and sets `updated_at`; id, createdAt,
// sortOrder and credentialHint are kept.
void apply_profile_input(Profile& profile, const ProfileInput& input, Timestamp updated_at);

}  // namespace orvane

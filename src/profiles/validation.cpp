/*
 * Turns a JSON profile form into a checked one and carries it onto a stored profile.
 * `ProfileInput::from_arg` looks only at the shape of the JSON; `normalize_profile_input` then
 * cleans the texts and applies the field rules, calling the smaller validators. Key material takes
 * a separate path: `require_profile_credentials` decides whether keys must be given, and
 * `stored_keys_for` and `credential_hint_of` prepare what is kept of them. No state is shared
 * between calls, and the first failure found is returned as a value.
 */
#include "profiles/validation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lib/ascii.hpp"
#include "lib/command_args.hpp"
#include "lib/utf8.hpp"
#include "sdk/s3_client.hpp"

namespace orvane {
namespace {

AppError invalid(std::string message) { return AppError::make(ErrorCode::InvalidInput, message); }

// Decodes one UTF-8 character at `i` (advancing it); an invalid byte decodes
// as U+FFFD and advances by one.
char32_t next_char(std::string_view text, std::size_t& i) {
  const Utf8Char c = decode_utf8_at(text, i);
  i += c.size;
  return c.cp;
}

// One element per character, so size() of the result counts characters where text.size() counts
// bytes: "é" is two bytes but one element. An invalid byte counts as one character.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) out.push_back(next_char(text, i));
  return out;
}

// Takes decoded characters, not bytes. Bytes 0x80 to 0x9F also occur inside ordinary UTF-8
// characters ("À" is C3 80), so a test on raw bytes would refuse valid names.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_white_space(std::string_view text) {
  for (char32_t c : decode(text))
    if (is_unicode_white_space(c)) return true;
  return false;
}

// Returns a new string rather than the trimmed view, so a caller can assign the result back to the
// very field it was read from. A text of white space alone becomes none.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = trim_unicode(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Fixed ranges keep the result independent of the locale, and a byte of a non-ASCII character
// fails both tests whether char is signed or not.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<ProfileInput, std::string> ProfileInput::from_arg(const nlohmann::json& value) {
  JsonNode node = json_node_from(value);
  if (node.kind != JsonNode::Kind::Object) {
    return std::unexpected(fmt::format("invalid type: {}, expected struct ProfileInput", describe_json_node(node)));
  }
  ProfileInput input;
  bool has_name = false, has_auth = false;
  // The result has two levels: the outer one fails on a wrong type, while the inner optional is
  // none for null. That is why the caller stores `*t`, which may itself be none.
  auto text = [](const JsonNode& v, std::string_view key) -> std::expected<std::optional<std::string>, std::string> {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.kind != JsonNode::Kind::String) {
      return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_json_node(v)));
    }
    return std::optional<std::string>(v.text);
  };
  static constexpr std::string_view kKnown[] = {"name",     "groupId",   "color",         "endpoint",      "region",
                                                "auth",     "pathStyle", "defaultBucket", "defaultPrefix", "options"};
  // One flag per entry of kKnown, at the same index.
  bool seen[std::size(kKnown)] = {};
  for (const auto& [key, v] : node.members) {
    for (std::size_t i = 0; i < std::size(kKnown); ++i) {
      if (kKnown[i] != key) continue;
      // A repeat is refused either because the key was met before or because the node itself is
      // marked as repeated. Unknown keys match no entry of kKnown, so this check passes them by.
      if (seen[i] || v.repeated_key) return std::unexpected(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
    }
    if (key == "name") {
      if (v.kind != JsonNode::Kind::String) {
        return std::unexpected(fmt::format("invalid type: {}, expected a string", describe_json_node(v)));
      }
      input.name = v.text;
      has_name = true;
    } else if (key == "groupId") {
      // Leaves group_id at none and goes on with the next member.
      if (v.is_null()) continue;
      if (v.kind != JsonNode::Kind::String) {
        return std::unexpected(fmt::format("invalid type: {}, expected a UUID string", describe_json_node(v)));
      }
      auto id = Uuid::parse(v.text);
      if (!id) return std::unexpected(uuid_parse_failure(v.text));
      input.group_id = *id;
    } else if (key == "color" || key == "endpoint" || key == "region" || key == "defaultBucket" ||
               key == "defaultPrefix") {
      auto t = text(v, key);
      if (!t) return std::unexpected(t.error());
      if (key == "color") input.color = *t;
      else if (key == "endpoint") input.endpoint = *t;
      else if (key == "region") input.region = *t;
      else if (key == "defaultBucket") input.default_bucket = *t;
      else input.default_prefix = *t;
    } else if (key == "auth") {
      auto a = read_auth_config(v);
      if (!a) return std::unexpected(a.error().text());
      input.auth = std::move(*a);
      has_auth = true;
    } else if (key == "pathStyle") {
      if (v.kind != JsonNode::Kind::Bool) {
        return std::unexpected(fmt::format("invalid type: {}, expected a boolean", describe_json_node(v)));
      }
      input.path_style = v.boolean;
    } else if (key == "options") {
      auto o = read_connection_options(v);
      if (!o) return std::unexpected(o.error().text());
      input.options = *o;
    }
  }
  // Can be checked only after the loop, since members may come in any order. A bad value in a
  // present field is therefore reported before a missing one, and `name` before `auth` when both
  // are missing.
  if (!has_name) return std::unexpected("missing field `name`");
  if (!has_auth) return std::unexpected("missing field `auth`");
  return input;
}

ProfileInput clone_profile_input(const ProfileInput& input) { return input; }

// The limit counts characters, so 120 times "é" passes although it is 240 bytes. Nothing is
// trimmed here: a single space passes, and the caller must trim first for blank names to be
// refused.
Result<void> validate_profile_name(std::string_view name) {
  if (name.empty()) return fail(invalid("Profile name is required."));
  auto chars = decode(name);
  if (chars.size() > 120) return fail(invalid(fmt::format("Profile name must be at most {} characters.", 120)));
  if (std::any_of(chars.begin(), chars.end(), is_control)) {
    return fail(invalid("Profile name must not contain control characters."));
  }
  return {};
}

Result<void> validate_bucket_name(std::string_view bucket) {
  bool ok = !bucket.empty() && bucket.size() <= 255;
  // Tests single bytes, so a non-ASCII character fails on its first byte.
  for (char c : bucket) {
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_')) ok = false;
  }
  // A name of dots alone would be a "." or ".." path segment in path-style
  // URLs and address something other than a bucket.
  if (ok && bucket.find_first_not_of('.') == std::string_view::npos) ok = false;
  if (!ok) return fail(invalid(fmt::format("\"{}\" is not a valid bucket name.", bucket)));
  return {};
}

Result<void> validate_endpoint_url(std::string_view endpoint, bool allow_insecure_http) {
  // The client reads the endpoint by the same parser (S3Client::create):
  // what passes here is what it connects to.
  auto url = sdk::parse_endpoint_url(endpoint);
  if (!url) return fail(invalid("The endpoint must be a full URL, e.g. https://s3.example.com"));
  // The order of the checks decides the message: a plain HTTP URL with user information reports
  // the disabled HTTP first.
  if (url->scheme == "http") {
    if (!allow_insecure_http) {
      return fail(invalid(
          "Plain HTTP endpoints are disabled. Enable \"Allow insecure HTTP\" in the advanced settings if this is a "
          "local development server."));
    }
  } else if (url->scheme != "https") {
    return fail(invalid("The endpoint must use https://."));
  }
  if (url->parts.host.empty()) return fail(invalid("The endpoint URL must include a host."));
  // Even an empty one ("http://@host"): the client would refuse it.
  if (url->has_userinfo) {
    return fail(invalid("Do not put credentials in the endpoint URL. Use the credential fields instead."));
  }
  if (url->has_query || url->has_fragment) {
    return fail(invalid("The endpoint URL must not contain a query or fragment."));
  }
  return {};
}

Result<void> validate_cli_profile_name(std::string_view name) {
  // The byte limit is tested first, so an overlong name is never decoded.
  bool ok = !name.empty() && name.size() <= 128;
  if (ok) {
    for (char32_t c : decode(name)) {
      if (is_unicode_white_space(c) || c == '[' || c == ']' || is_control(c)) ok = false;
    }
  }
  if (!ok) return fail(invalid("Enter a valid AWS CLI profile name."));
  return {};
}

// Looks at characters only: an empty name has no bad one and gives false, so the caller checks the
// length itself.
bool session_name_has_bad_char(std::string_view session_name) {
  for (char c : session_name) {
    bool good = ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '=' || c == ',' || c == '.' || c == '@' ||
                c == '-' || c == '_';
    if (!good) return true;
  }
  return false;
}

// Works on its own copy, so a failure leaves the caller with the error and no half-cleaned input.
// The common fields are all trimmed before the first check; the auth texts are trimmed in their
// own branch, just before their rules run.
Result<ProfileInput> normalize_profile_input(ProfileInput input) {
  input.name = std::string(trim_unicode(input.name));
  input.region = trimmed_or_none(input.region);
  if (input.endpoint) {
    std::string_view t = trim_unicode(*input.endpoint);
    if (t.empty()) {
      input.endpoint.reset();
    } else {
      while (!t.empty() && t.back() == '/') t.remove_suffix(1);
      input.endpoint = std::string(t);
    }
  }
  input.default_bucket = trimmed_or_none(input.default_bucket);
  // Not trimmed, unlike the other texts: white space is legal in S3 object keys, so a prefix of
  // one space is kept as it is.
  if (input.default_prefix && input.default_prefix->empty()) input.default_prefix.reset();
  input.color = trimmed_or_none(input.color);

  TRY_VOID(validate_profile_name(input.name));
  if (input.region) {
    const std::string& r = *input.region;
    if (!sdk::is_valid_region(r)) {
      return fail(invalid(fmt::format("\"{}\" is not a valid region. Use lowercase letters, digits and dashes.", r)));
    }
  }
  if (input.endpoint) TRY_VOID(validate_endpoint_url(*input.endpoint, input.options.allow_insecure_http));
  if (input.default_bucket) TRY_VOID(validate_bucket_name(*input.default_bucket));

  // get_if gives a pointer into input.auth, so the trimmed texts land in the returned input. Auth
  // kinds without a branch here pass unchecked.
  if (auto* cli = std::get_if<auth::AwsCliProfile>(&input.auth)) {
    cli->profile_name = std::string(trim_unicode(cli->profile_name));
    TRY_VOID(validate_cli_profile_name(cli->profile_name));
  } else if (auto* sso = std::get_if<auth::Sso>(&input.auth)) {
    sso->profile_name = std::string(trim_unicode(sso->profile_name));
    TRY_VOID(validate_cli_profile_name(sso->profile_name));
  } else if (auto* role = std::get_if<auth::AssumeRole>(&input.auth)) {
    role->role_arn = std::string(trim_unicode(role->role_arn));
    const std::string& arn = role->role_arn;
    // Checks the outline only. arn:aws:iam::123456789012:role/RoleName has exactly five colons,
    // the empty region between two of them included, and the fifth one begins ":role/". The
    // partition is not compared, so "arn:aws-cn:" passes too.
    bool arn_ok = arn.size() >= 4 && arn.starts_with("arn:") && std::count(arn.begin(), arn.end(), ':') >= 5 &&
                  arn.find(":role/") != std::string::npos;
    if (!arn_ok) return fail(invalid("The role ARN must look like arn:aws:iam::123456789012:role/RoleName."));
    role->external_id = trimmed_or_none(role->external_id);
    role->session_name = trimmed_or_none(role->session_name);
    if (role->session_name) {
      const std::string& s = *role->session_name;
      // The length is in bytes, which equals characters for any name that passes, because the
      // accepted set is ASCII.
      if (s.size() < 2 || s.size() > 64 || session_name_has_bad_char(s)) {
        return fail(invalid("Session names must be 2\u201364 characters of letters, digits and +=,.@-_"));
      }
    }
    // An absent duration is left absent; both limits are allowed values.
    if (role->duration_seconds && (*role->duration_seconds < 900 || *role->duration_seconds > 43200)) {
      return fail(invalid("Session duration must be between 900 and 43200 seconds."));
    }
    // Only this source carries a profile name to check; any other source is accepted as it stands.
    if (auto* source = std::get_if<role_source::AwsCliProfile>(&role->source)) {
      source->profile_name = std::string(trim_unicode(source->profile_name));
      TRY_VOID(validate_cli_profile_name(source->profile_name));
    }
  }

  if (input.options.connect_timeout_secs < 1 || input.options.connect_timeout_secs > 300) {
    return fail(invalid("Connect timeout must be between 1 and 300 seconds."));
  }
  if (input.options.max_attempts < 1 || input.options.max_attempts > 10) {
    return fail(invalid("Max attempts must be between 1 and 10."));
  }
  return input;
}

// Trimming affects only the views measured here; the material itself is const and stays as it was
// passed in. Without `require_session_token` a session token is not looked at.
Result<void> validate_secret_material(const SecretMaterial& secret, bool require_session_token) {
  std::string_view id = trim_unicode(secret.access_key_id.view());
  if (id.size() < 3 || id.size() > 256 || has_white_space(id)) return fail(invalid("Enter a valid access key ID."));
  std::string_view key = trim_unicode(secret.secret_access_key.view());
  if (key.empty() || key.size() > 1024 || has_white_space(key)) {
    return fail(invalid("Enter a valid secret access key."));
  }
  if (require_session_token) {
    if (!secret.session_token || trim_unicode(secret.session_token->view()).empty()) {
      return fail(invalid("Temporary credentials require a session token."));
    }
  }
  return {};
}

Result<void> require_profile_credentials(const Profile& profile, const SecretMaterial* new_secret) {
  if (!uses_stored_keys(profile.auth)) return {};
  // No new keys were sent, so the hint on the profile stands as the sign that keys are already
  // stored. Those keys are not checked again.
  if (new_secret == nullptr) {
    if (!profile.credential_hint) {
      return fail(invalid("Enter an access key ID and secret access key for this connection."));
    }
    return {};
  }
  return validate_secret_material(*new_secret, std::holds_alternative<auth::Temporary>(profile.auth));
}

std::string access_key_id_hint(std::string_view access_key_id) {
  // Character boundaries (byte offsets) of the id.
  std::vector<std::size_t> starts;
  std::size_t i = 0;
  while (i < access_key_id.size()) {
    starts.push_back(i);
    // Only the advance of `i` matters here; the decoded character is dropped.
    next_char(access_key_id, i);
  }
  // With 8 characters or fewer, the first and last four would show the whole id. The early return
  // also keeps the two indexes below in range.
  if (starts.size() <= 8) return "\u2026";
  // starts[4] is where the fifth character begins, so the cut falls after four whole characters,
  // never inside one. "ABCDEFGHIJ" has 10 starts and gives "ABCD…GHIJ".
  std::string out(access_key_id.substr(0, starts[4]));
  out += "\u2026";
  out += access_key_id.substr(starts[starts.size() - 4]);
  return out;
}

// Reads the auth kind and endpoint the profile has at this moment, so an edit must be applied to
// the profile before its keys are prepared.
StoredSecret stored_keys_for(const Profile& profile, SecretMaterial keys) {
  if (!std::holds_alternative<auth::Temporary>(profile.auth)) keys.session_token.reset();
  return StoredSecret{std::move(keys), endpoint_binding(profile.endpoint)};
}

// Reports the token of the keys it is given. Pass the keys as `stored_keys_for` returns them,
// since that may have dropped the token.
CredentialHint credential_hint_of(const SecretMaterial& keys) {
  return CredentialHint{access_key_id_hint(keys.access_key_id.view()), keys.session_token.has_value()};
}

// Copies without checking, so the input should already have been through
// `normalize_profile_input`. A member added to ProfileInput needs a line here, or edits to it will
// not reach the profile.
void apply_profile_input(Profile& profile, const ProfileInput& input, Timestamp updated_at) {
  profile.name = input.name;
  profile.region = input.region;
  profile.endpoint = input.endpoint;
  profile.auth = input.auth;
  profile.default_bucket = input.default_bucket;
  profile.default_prefix = input.default_prefix;
  profile.path_style = input.path_style;
  profile.group_id = input.group_id;
  profile.color = input.color;
  profile.options = input.options;
  profile.updated_at = updated_at;
}

}  // namespace orvane

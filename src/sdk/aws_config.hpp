// The shared AWS configuration: the environment, the two INI files of the AWS
// command-line tools (config and credentials), profiles merged from both, the
// region chain and configured endpoint URLs.
//
// The INI reader follows the AWS CLI file format: "[profile NAME]" and
// "[default]" sections in the config file, bare "[NAME]" sections in the
// credentials file, "[sso-session NAME]" and "[services NAME]" sections, keys
// lower-cased, "#" or ";" after white space starting a comment, and indented
// lines below a key stored as "<key>.<sub-key>" (for example "s3.endpoint_url").
//
// Thread-safety: Environment, IniFile and AwsSharedConfig are plain values;
// const members may be used from any thread. Environment::process() reads the
// process environment at each get().
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "sdk/credentials_types.hpp"

namespace orvane::sdk {

// A view of environment variables. Providers keep one and read it when they
// fetch credentials, so a variable changed later is seen by the next fetch.
class Environment {
 public:
  // Reads the process environment (getenv) at every get().
  static Environment process();
  // A fixed set of variables (tests, or a snapshot).
  static Environment fixed(std::map<std::string, std::string> vars);

  // The variable's value when it is present (possibly empty).
  std::optional<std::string> get(std::string_view name) const;
  // The variable's value when present and not empty.
  std::optional<std::string> get_nonempty(std::string_view name) const;
  // True when the variable is "true" (any ASCII case).
  bool is_true(std::string_view name) const;

  // The user's home folder: HOME, else the password database entry; empty
  // when neither is known.
  std::filesystem::path home() const;

 private:
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> fixed_;
};

// One INI section: key (ASCII lower case) to value, ordered by byte comparison.
using IniSection = std::map<std::string, std::string, std::less<>>;
// One INI file: section name (trimmed, case kept) to its keys.
using IniFile = std::map<std::string, IniSection, std::less<>>;

// Parses the text of one AWS CLI INI file. Never fails: lines it does not
// understand (no "=", a header without "]", key lines before the first
// header) are skipped. A byte-order mark is not removed. The last occurrence
// of a key in a section wins, also across repeated headers.
IniFile parse_cli_ini(std::string_view text);

// The value of a key line: the text after "=", trimmed, cut at the first "#"
// or ";" that follows white space (and is not the first character).
std::string strip_inline_comment(std::string_view text);

// Removes Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at both ends.
std::string_view trim_white_space(std::string_view text);

// Where the two files are.
struct AwsConfigPaths {
  std::filesystem::path config;
  std::filesystem::path credentials;
};

enum class TildeExpansion { No, Yes };

// The config file is AWS_CONFIG_FILE whenever that variable is present (an
// empty value included), else <home>/.aws/config; the credentials file
// likewise from AWS_SHARED_CREDENTIALS_FILE or <home>/.aws/credentials.
// With TildeExpansion::Yes a leading "~/" of a variable's value becomes the
// home folder, as the AWS SDKs do; the CLI profile discovery uses No.
AwsConfigPaths aws_config_paths(const Environment& env, TildeExpansion tilde = TildeExpansion::No);

// Reads a whole file. None when it does not exist (or a folder on its path
// does not); an error code for every other failure.
std::expected<std::optional<std::string>, std::error_code> read_optional_file(
    const std::filesystem::path& path);

// One profile as the providers see it: the keys of its config section
// ("default" first, then "profile NAME"), overridden by the keys of its
// credentials section.
struct AwsProfile {
  std::string name;
  IniSection values;
  bool in_config = false;
  bool in_credentials = false;
  // The credentials file's section holds aws_access_key_id: those keys come
  // before a credential_process of the same profile.
  bool keys_in_credentials = false;

  // The value of `key` when present and not empty.
  std::optional<std::string> get(std::string_view key) const;
  bool has(std::string_view key) const { return values.contains(key); }
};

// Both files, parsed. Cheap to copy (shares the parsed data).
class AwsSharedConfig {
 public:
  AwsSharedConfig();

  // Reads both files where `env` points. Missing files count as empty. A file
  // that exists but cannot be read gives an InvalidConfiguration error.
  static CredentialsResult<AwsSharedConfig> load(const Environment& env);
  // Builds from file texts (either may be absent).
  static AwsSharedConfig from_texts(std::optional<std::string_view> config,
                                    std::optional<std::string_view> credentials,
                                    AwsConfigPaths paths = {});

  // The merged profile, or null when no section names it.
  const AwsProfile* profile(std::string_view name) const;
  // The keys of "[sso-session NAME]", or null.
  const IniSection* sso_session(std::string_view name) const;
  // The keys of "[services NAME]", or null.
  const IniSection* services(std::string_view name) const;
  // Every profile name, in byte order.
  std::vector<std::string> profile_names() const;

  const AwsConfigPaths& paths() const;
  bool config_found() const;
  bool credentials_found() const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

// The profile the environment selects: AWS_PROFILE, else AWS_DEFAULT_PROFILE,
// else "default". `explicit_name` wins over both when given.
struct SelectedProfile {
  std::string name;
  // True when the name was given or came from the environment, so a missing
  // profile is a configuration error rather than "nothing configured".
  bool named = false;
};
SelectedProfile select_profile(const Environment& env,
                               std::optional<std::string_view> explicit_name);

// The region chain: AWS_REGION, AWS_DEFAULT_REGION, then the `region` of the
// selected profile. None when no source names a region.
std::optional<std::string> resolve_region(const Environment& env, const AwsSharedConfig& config,
                                          std::optional<std::string_view> profile_name);

// A service whose endpoint the configuration may override.
struct ServiceEndpointId {
  std::string_view config_key;  // "s3", "sts", "sso", "sso_oidc"
  std::string_view env_suffix;  // "S3", "STS", "SSO", "SSO_OIDC"
};
inline constexpr ServiceEndpointId kS3Endpoint{"s3", "S3"};
inline constexpr ServiceEndpointId kStsEndpoint{"sts", "STS"};
inline constexpr ServiceEndpointId kSsoEndpoint{"sso", "SSO"};
inline constexpr ServiceEndpointId kSsoOidcEndpoint{"sso_oidc", "SSO_OIDC"};

// A configured endpoint URL for `service`, first found of:
// AWS_ENDPOINT_URL_<SUFFIX>, AWS_ENDPOINT_URL, "<key>.endpoint_url" of the
// profile's "[services NAME]" section, "<key>.endpoint_url" of the profile,
// "endpoint_url" of the profile. None when AWS_IGNORE_CONFIGURED_ENDPOINT_URLS
// or the profile's ignore_configured_endpoint_urls is true.
std::optional<std::string> configured_endpoint_url(const Environment& env,
                                                   const AwsSharedConfig& config,
                                                   std::optional<std::string_view> profile_name,
                                                   ServiceEndpointId service);

// The endpoint of an AWS regional service: "https://<host_prefix>.<region>.amazonaws.com"
// (".amazonaws.com.cn" for the China regions).
std::string aws_service_endpoint(std::string_view host_prefix, std::string_view region);

}  // namespace orvane::sdk

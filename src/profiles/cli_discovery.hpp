// Discovery of the AWS CLI profiles: finds the shared config and credentials
// files, reads them, merges their sections by profile name into
// CliProfileInfo records and classifies each by how it obtains credentials.
// The files are only read; nothing is cached (every call reads them anew).
//
// Files: AWS_CONFIG_FILE / AWS_SHARED_CREDENTIALS_FILE whenever present
// (used as given, even empty), else <home>/.aws/config and
// <home>/.aws/credentials. A missing file is no failure; any other read
// failure, invalid UTF-8 included, fails the whole discovery ("File system
// error: ..."), and a failing config file stops it before the credentials
// file is read. Secret values read from the files are wiped from memory
// before the discovery returns.
//
// Thread-safety: no shared state; blocks on file access, so callers run it
// on the blocking pool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "sdk/aws_config.hpp"
#include "security/path_grants.hpp"  // path_display_text

namespace orvane {

// How a discovered profile obtains credentials; written as its text.
enum class CliProfileKind { StaticKeys, Sso, AssumeRole, CredentialProcess, WebIdentity, Login, ConfigOnly };
std::string_view cli_profile_kind_text(CliProfileKind kind);

struct CliProfileInfo {
  std::string name;
  CliProfileKind kind = CliProfileKind::ConfigOnly;
  std::optional<std::string> region;
  std::optional<std::string> endpoint_url;  // "s3.endpoint_url", else "endpoint_url"
  std::optional<std::string> role_arn;
  std::optional<std::string> source_profile;
  std::optional<std::string> sso_session;
  bool in_config = false;
  bool in_credentials = false;

  friend bool operator==(const CliProfileInfo&, const CliProfileInfo&) = default;
};

struct CliDiscovery {
  std::string config_path;       // display text (invalid UTF-8 as U+FFFD)
  std::string credentials_path;  // display text
  bool config_found = false;
  bool credentials_found = false;
  std::vector<CliProfileInfo> profiles;  // ascending byte order of the name
};

// {"configPath","credentialsPath","configFound","credentialsFound","profiles"},
// each profile {"name","kind","region","endpointUrl","roleArn",
// "sourceProfile","ssoSession","inConfig","inCredentials"} with null for
// absent values.
nlohmann::ordered_json cli_discovery_to_json(const CliDiscovery& discovery);
nlohmann::ordered_json cli_profile_info_to_json(const CliProfileInfo& info);

// Updates `record` from one section's keys: region and endpoint only while
// the record has none; role ARN, source profile and SSO session whenever the
// section has a non-empty value; then the kind by the first rule that holds.
void merge_cli_section(CliProfileInfo& record, const sdk::IniSection& section);

// The whole discovery, reading the files where `env` points.
[[nodiscard]] Result<CliDiscovery> read_cli_profiles(const sdk::Environment& env = sdk::Environment::process());


}  // namespace orvane

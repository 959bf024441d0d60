/*
 * Lists the profiles in the AWS CLI's config and credentials files, without putting key values
 * into the result. read_cli_profiles reads config first and credentials second, and
 * merge_cli_section folds their sections into one record per name, so a profile in both files
 * becomes one entry. That order matters: region and endpoint keep the first value found, while the
 * role, source profile, SSO session and kind can be replaced by the later section.
 */
#include "profiles/cli_discovery.hpp"

#include <system_error>

#include "credentials/secret_material.hpp"
#include "lib/json_values.hpp"
#include "lib/secret_wipe.hpp"
#include "lib/utf8.hpp"

namespace orvane {
namespace {

// Indexed by the numeric value of CliProfileKind, so the order here must match the enumerators,
// and a new kind needs its text in the same position.
constexpr std::string_view kKindTexts[] = {"static-keys",  "sso",   "assume-role", "credential-process",
                                           "web-identity", "login", "config-only"};

// Treats a key with an empty value like a missing one, so "region =" in one file does not block a
// region from the other.
std::optional<std::string> nonempty(const sdk::IniSection& section, std::string_view key) {
  auto it = section.find(key);
  if (it == section.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The credentials file holds secret keys: its text and every parsed value
// are overwritten before they are released.
struct WipedFile {
  std::string text;
  sdk::IniFile parsed;
  ~WipedFile() {
    for (auto& [name, section] : parsed)
      for (auto& [key, value] : section) wipe_string(value);
    wipe_string(text);
  }
};

// Reads one file: none when it does not exist; a file-system error for any
// other failure and for content that is not UTF-8.
Result<std::optional<std::string>> read_text(const std::filesystem::path& path) {
  auto read = sdk::read_optional_file(path);
  if (!read) return fail(app_error_from_io(read.error()));
  if (*read && !valid_utf8(**read)) {
    // On this path the text never reaches a WipedFile, so it has to be overwritten here.
    wipe_string(**read);
    return fail(app_error_from_io(std::make_error_code(std::errc::illegal_byte_sequence),
                                  "stream did not contain valid UTF-8"));
  }
  return std::move(*read);
}

// Returns the existing record or a new one with its name filled in. References into a std::map
// stay valid when other names are added.
CliProfileInfo& record_for(std::map<std::string, CliProfileInfo>& records, const std::string& name) {
  auto [it, inserted] = records.try_emplace(name);
  if (inserted) it->second.name = name;
  return it->second;
}

}  // namespace

std::string_view cli_profile_kind_text(CliProfileKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

nlohmann::ordered_json cli_profile_info_to_json(const CliProfileInfo& info) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = info.name;
  out["kind"] = cli_profile_kind_text(info.kind);
  out["region"] = text_or_null(info.region);
  out["endpointUrl"] = text_or_null(info.endpoint_url);
  out["roleArn"] = text_or_null(info.role_arn);
  out["sourceProfile"] = text_or_null(info.source_profile);
  out["ssoSession"] = text_or_null(info.sso_session);
  out["inConfig"] = info.in_config;
  out["inCredentials"] = info.in_credentials;
  return out;
}

nlohmann::ordered_json cli_discovery_to_json(const CliDiscovery& discovery) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["configPath"] = discovery.config_path;
  out["credentialsPath"] = discovery.credentials_path;
  out["configFound"] = discovery.config_found;
  out["credentialsFound"] = discovery.credentials_found;
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const auto& p : discovery.profiles) profiles.push_back(cli_profile_info_to_json(p));
  out["profiles"] = std::move(profiles);
  return out;
}

void merge_cli_section(CliProfileInfo& r, const sdk::IniSection& s) {
  if (!r.region) r.region = nonempty(s, "region");
  if (!r.endpoint_url) {
    // The S3-specific address wins over the general one within a section.
    r.endpoint_url = nonempty(s, "s3.endpoint_url");
    if (!r.endpoint_url) r.endpoint_url = nonempty(s, "endpoint_url");
  }
  if (auto v = nonempty(s, "role_arn")) r.role_arn = v;
  if (auto v = nonempty(s, "source_profile")) r.source_profile = v;
  if (auto v = nonempty(s, "sso_session")) r.sso_session = v;

  auto has = [&s](std::string_view key) { return s.contains(key); };
  // The first match decides the kind. Values merged earlier count as well: with role_arn and
  // source_profile in config and access keys in credentials, the profile stays AssumeRole. `has`
  // tests presence alone, so a key with an empty value still matches.
  if (r.role_arn && (has("source_profile") || has("credential_source") || r.source_profile)) {
    r.kind = CliProfileKind::AssumeRole;
  } else if (has("web_identity_token_file")) {
    r.kind = CliProfileKind::WebIdentity;
  } else if (has("sso_session") || has("sso_start_url") || r.sso_session) {
    r.kind = CliProfileKind::Sso;
  } else if (has("credential_process")) {
    r.kind = CliProfileKind::CredentialProcess;
  } else if (has("login_session")) {
    r.kind = CliProfileKind::Login;
  } else if (has("aws_access_key_id") && r.kind != CliProfileKind::AssumeRole) {
    // The condition's second half covers a config section with role_arn and credential_source: the
    // later credentials section lacks credential_source, so the first branch misses, yet its
    // access keys must not change the kind. When no branch matches, the kind is left alone.
    r.kind = CliProfileKind::StaticKeys;
  }
}

Result<CliDiscovery> read_cli_profiles(const sdk::Environment& env) {
  const sdk::AwsConfigPaths paths = sdk::aws_config_paths(env, sdk::TildeExpansion::No);
  CliDiscovery discovery;
  discovery.config_path = path_display_text(paths.config);
  discovery.credentials_path = path_display_text(paths.credentials);
  std::map<std::string, CliProfileInfo> records;

  {
    // The block ends the secret text's life before the next file is read, and the destructor also
    // runs when TRY returns early.
    WipedFile config;
    auto text = TRY(read_text(paths.config));
    if (text) {
      discovery.config_found = true;
      config.text = std::move(*text);
      config.parsed = sdk::parse_cli_ini(config.text);
      for (const auto& [section_name, keys] : config.parsed) {
        std::string name;
        if (section_name == "default") {
          name = "default";
        } else if (section_name.starts_with("profile ")) {
          // Skips the 8 characters of "profile ", so "profile  dev" gives "dev". "[profile
          // default]" lands in the same record as "[default]"; sections of other sorts are
          // skipped.
          name = std::string(sdk::trim_white_space(std::string_view(section_name).substr(8)));
        } else {
          continue;
        }
        CliProfileInfo& record = record_for(records, name);
        record.in_config = true;
        merge_cli_section(record, keys);
      }
    }
  }
  {
    WipedFile credentials;
    auto text = TRY(read_text(paths.credentials));
    if (text) {
      discovery.credentials_found = true;
      credentials.text = std::move(*text);
      credentials.parsed = sdk::parse_cli_ini(credentials.text);
      for (const auto& [section_name, keys] : credentials.parsed) {
        // Here the whole section name is the profile name, without a prefix.
        CliProfileInfo& record = record_for(records, std::string(sdk::trim_white_space(section_name)));
        record.in_credentials = true;
        merge_cli_section(record, keys);
      }
    }
  }
  // Map order makes the list sorted by name, whatever the order in the files.
  for (auto& [name, record] : records) discovery.profiles.push_back(std::move(record));
  return discovery;
}

}  // namespace orvane

/*
 * Turns the two AWS INI files and the environment into merged profiles, and answers region and
 * endpoint lookups from them. Text goes through parse_cli_ini into section maps, which from_texts
 * merges into one shared read-only block, config file first and credentials on top. load puts path
 * lookup and file reading in front of that. The resolvers at the end ask the environment first and
 * then the profile chosen by select_profile. Values may be secret, so from_texts wipes its parsed
 * sections after merging them.
 */
#include "sdk/aws_config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lib/ascii.hpp"
#include "lib/secret_wipe.hpp"

namespace orvane::sdk {
namespace {

// Length in bytes of the Unicode White_Space character that starts at `i`,
// or 0 when none does.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative and match none of
  // the constants below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // Needs i <= s.size(), or the subtraction wraps around. At the very end it gives 0, which ends
  // the loop in trim_start.
  const std::size_t left = s.size() - i;
  if (left == 0) return 0;
  const unsigned char c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // U+0085 and U+00A0 in UTF-8. The length is tested before b(1), so a cut-off sequence at the end
  // is not read past.
  if (c == 0xC2 && left >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (left >= 3) {
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;                                               // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length in bytes of the White_Space character that ends just before `end`.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // UTF-8 is matched backwards by trying each possible length. For text ending in E2 80 83,
  // lengths 1 and 2 match nothing and length 3 does. The match must be exactly len bytes long, so
  // it ends right at `end`.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

// Repeats until no white space is left, so mixed runs of one-, two- and three-byte characters all
// go. The result is a view into `s` and stays valid only as long as its storage.
std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (std::size_t n = white_space_before(s, end)) end -= n;
  return s.substr(0, end);
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (std::size_t n = white_space_at(s, i)) i += n;
  return s.substr(i);
}

// Only values are wiped; the keys are setting names, and a map holds them as const.
void wipe_section(IniSection& section) {
  for (auto& [key, value] : section) wipe_string(value);
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trim_start(trim_end(text)); }

std::string strip_inline_comment(std::string_view text) {
  const std::string_view value = trim_white_space(text);
  // Starts at 1 because the trimmed value has nothing before its first character: " #abc" gives
  // "#abc". In "a#b ; note" the "#" follows a letter and stays, while the ";" follows a space and
  // cuts, leaving "a#b".
  for (std::size_t i = 1; i < value.size(); ++i) {
    if ((value[i] == '#' || value[i] == ';') && white_space_before(value, i) > 0) {
      return std::string(trim_end(value.substr(0, i)));
    }
  }
  return std::string(value);
}

IniFile parse_cli_ini(std::string_view text) {
  IniFile file;
  // Points into `file`. Map nodes do not move when other sections are added, so it stays valid
  // until the next header changes it.
  IniSection* current = nullptr;
  // The key whose nested block is open, if there is one. An ordinary key with a value or a new
  // header closes the block.
  std::optional<std::string> parent_key;

  std::size_t pos = 0;
  // The last line sets pos to size + 1, which ends the loop. A text ending in a newline yields one
  // more, empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    pos = last ? text.size() + 1 : nl + 1;
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::string_view content = trim_start(trim_end(line));
    // Blank and comment lines leave parent_key alone, so a nested block continues across them.
    if (content.empty()) continue;
    if (content.front() == '#' || content.front() == ';') continue;

    if (content.front() == '[') {
      const std::size_t close = content.find(']');
      if (close == std::string_view::npos) continue;
      // The name ends at the first "]" and the rest of the line is ignored, so "[default] # main"
      // names "default".
      const std::string name(trim_white_space(content.substr(1, close - 1)));
      // Creates the section even if no key follows, and finds the same one again when a header is
      // repeated, so its keys accumulate.
      current = &file[name];
      parent_key.reset();
      continue;
    }
    if (current == nullptr) continue;

    // Only the first "=" splits: "a = b=c" gives the key "a" and the value "b=c".
    const std::size_t eq = content.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string sub_key = ascii_lower(trim_white_space(content.substr(0, eq)));
    std::string value = strip_inline_comment(content.substr(eq + 1));

    // An indented line nests under the key above it only when that key has
    // no value of its own ("s3 =" followed by its settings); otherwise it is
    // an ordinary key that happens to be indented.
    const bool indented = line.front() == ' ' || line.front() == '\t';
    // After "s3 =", an indented "endpoint_url = X" is stored as "s3.endpoint_url". parent_key
    // stays set, so further indented lines join the same block, even after a nested key with an
    // empty value.
    if (indented && parent_key) {
      (*current)[*parent_key + "." + sub_key] = std::move(value);
    } else {
      // Has to be read before the move below, which leaves `value` unspecified.
      const bool opens_block = value.empty();
      (*current)[sub_key] = std::move(value);
      if (opens_block) parent_key = sub_key;
      else parent_key.reset();
    }
  }
  return file;
}

// A null fixed_ is what marks an environment as the live process one.
Environment Environment::process() { return Environment{}; }

Environment Environment::fixed(std::map<std::string, std::string> vars) {
  Environment env;
  auto map = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  // Map keys are const, so the name is copied and only the value can be moved.
  for (auto& [k, v] : vars) map->emplace(k, std::move(v));
  env.fixed_ = std::move(map);
  return env;
}

std::optional<std::string> Environment::get(std::string_view name) const {
  // A fixed set is complete in itself: a name it lacks is absent, whatever the process environment
  // holds.
  if (fixed_) {
    auto it = fixed_->find(name);
    if (it == fixed_->end()) return std::nullopt;
    return it->second;
  }
  // getenv needs a terminated string, which a string_view does not promise. The result is copied
  // out because later changes to the environment may alter or reuse its storage.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> Environment::get_nonempty(std::string_view name) const {
  auto value = get(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

bool Environment::is_true(std::string_view name) const {
  auto value = get(name);
  // " TRUE " counts as true; "1" and "yes" do not.
  return value && ascii_iequals(trim_white_space(*value), "true");
}

std::filesystem::path Environment::home() const {
  // A HOME that is present but empty is returned as an empty path, with no fallback to the
  // password database.
  if (auto home = get("HOME")) return *home;
  // A fixed environment does not consult the account of the running user, so its result depends on
  // its own variables alone.
  if (fixed_) return {};
  // No HOME: fall back to the password database, as the shell would.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with a null `found` means there is no entry for the user. pw_dir points into
  // `buffer`, so the path has to be built before this function returns.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

namespace {

std::filesystem::path path_from_variable(const Environment& env, const std::string& value,
                                         TildeExpansion tilde) {
  // "~/x" becomes x below the home folder, and "~" or "~/" the home folder itself. Forms such as
  // "~name/x" are left as they are.
  if (tilde == TildeExpansion::Yes && (value == "~" || value.starts_with("~/"))) {
    return env.home() / std::filesystem::path(value.size() > 2 ? value.substr(2) : std::string());
  }
  return std::filesystem::path(value);
}

}  // namespace

AwsConfigPaths aws_config_paths(const Environment& env, TildeExpansion tilde) {
  AwsConfigPaths paths;
  const std::filesystem::path home = env.home();
  if (auto value = env.get("AWS_CONFIG_FILE")) {
    paths.config = path_from_variable(env, *value, tilde);
  } else {
    paths.config = home / ".aws" / "config";
  }
  if (auto value = env.get("AWS_SHARED_CREDENTIALS_FILE")) {
    paths.credentials = path_from_variable(env, *value, tilde);
  } else {
    paths.credentials = home / ".aws" / "credentials";
  }
  return paths;
}

std::expected<std::optional<std::string>, std::error_code> read_optional_file(
    const std::filesystem::path& path) {
  // Three outcomes are kept apart: an error, an empty optional for a file that is not there, and
  // the text, which may be empty for a file that exists.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      return std::nullopt;
    return std::unexpected(ec);
  }
  if (!std::filesystem::exists(status)) return std::nullopt;
  // A directory may open as a stream and fail only when read, so it is turned away before that.
  if (std::filesystem::is_directory(status))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A stream keeps no error code of its own, so errno is consulted after the failed open, with
    // EIO in place of zero.
    const int err = errno != 0 ? errno : EIO;
    // The file can disappear between the status call and the open, and then counts as missing too.
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  return text;
}

std::optional<std::string> AwsProfile::get(std::string_view key) const {
  auto it = values.find(key);
  // An empty value counts as absent here, although has() answers true for it. This also hides the
  // empty entry that a block opener such as "s3 =" leaves behind.
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The files may hold secret keys: every value is wiped when the last copy of
// the configuration is released.
struct AwsSharedConfig::Data {
  ~Data() {
    for (auto& [name, profile] : profiles) wipe_section(profile.values);
    for (auto& [name, section] : sso_sessions) wipe_section(section);
    for (auto& [name, section] : services) wipe_section(section);
  }

  AwsConfigPaths paths;
  bool config_found = false;
  bool credentials_found = false;
  std::map<std::string, AwsProfile, std::less<>> profiles;
  std::map<std::string, IniSection, std::less<>> sso_sessions;
  std::map<std::string, IniSection, std::less<>> services;
};

// Starts with an empty block instead of null, so the accessors can dereference data_ without a
// check.
AwsSharedConfig::AwsSharedConfig() : data_(std::make_shared<Data>()) {}

AwsSharedConfig AwsSharedConfig::from_texts(std::optional<std::string_view> config,
                                            std::optional<std::string_view> credentials,
                                            AwsConfigPaths paths) {
  auto data = std::make_shared<Data>();
  data->paths = std::move(paths);
  data->config_found = config.has_value();
  data->credentials_found = credentials.has_value();

  const auto merge = [](AwsProfile& profile, const IniSection& section) {
    for (const auto& [k, v] : section) {
      std::string& slot = profile.values[k];
      // Wiped before the assignment, which may free the old buffer or overwrite only part of it.
      // For a new key the slot is simply empty.
      wipe_string(slot);
      slot = v;
    }
  };
  const auto profile_named = [&](const std::string& name) -> AwsProfile& {
    // Creates the profile on first mention and finds it again later, so flags and keys from both
    // files gather in one entry.
    AwsProfile& profile = data->profiles[name];
    profile.name = name;
    return profile;
  };

  if (config) {
    IniFile file = parse_cli_ini(*config);
    // "[default]" first so that "[profile default]" overrides it key by key.
    if (auto it = file.find("default"); it != file.end()) {
      AwsProfile& profile = profile_named("default");
      profile.in_config = true;
      merge(profile, it->second);
    }
    for (const auto& [section, keys] : file) {
      const auto with_prefix = [&](std::string_view prefix) -> std::optional<std::string> {
        if (!section.starts_with(prefix)) return std::nullopt;
        return std::string(trim_white_space(std::string_view(section).substr(prefix.size())));
      };
      // Sections without one of these prefixes add nothing here: "[dev]" in the config file is
      // ignored, and "[default]" was merged above. The rest of the name is trimmed, so "[profile
      // dev]" names "dev".
      if (auto name = with_prefix("profile ")) {
        AwsProfile& profile = profile_named(*name);
        profile.in_config = true;
        merge(profile, keys);
      } else if (auto name = with_prefix("sso-session ")) {
        // Assigned whole, not merged key by key: if two headers trim to the same name, the later
        // one in byte order replaces the other.
        data->sso_sessions[*name] = keys;
      } else if (auto name = with_prefix("services ")) {
        data->services[*name] = keys;
      }
    }
    // The sections were copied, not moved, so these values have to be wiped before the map frees
    // them.
    for (auto& [section, keys] : file) wipe_section(keys);
  }
  if (credentials) {
    IniFile file = parse_cli_ini(*credentials);
    for (const auto& [section, keys] : file) {
      // The section name is used unchanged, so "[profile dev]" in this file would make a profile
      // called "profile dev".
      AwsProfile& profile = profile_named(section);
      profile.in_credentials = true;
      // Looks at this section and not at the merged profile, so a key id that came from the config
      // file does not set the flag.
      if (auto it = keys.find("aws_access_key_id"); it != keys.end() && !it->second.empty())
        profile.keys_in_credentials = true;
      merge(profile, keys);
    }
    for (auto& [section, keys] : file) wipe_section(keys);
  }
  AwsSharedConfig result;
  // Filled through a non-const pointer and stored as a pointer to const, so copies of the result
  // can share the block without changing it.
  result.data_ = std::move(data);
  return result;
}

CredentialsResult<AwsSharedConfig> AwsSharedConfig::load(const Environment& env) {
  AwsConfigPaths paths = aws_config_paths(env, TildeExpansion::Yes);
  // Adds the file's role and path to a failure. The outer layer of the result carries the error,
  // the inner optional says whether the file exists.
  const auto read = [](const std::filesystem::path& path,
                       std::string_view what) -> CredentialsResult<std::optional<std::string>> {
    auto text = read_optional_file(path);
    if (!text) {
      return std::unexpected(
          CredentialsError{CredentialsErrorKind::InvalidConfiguration,
                           "could not read the AWS " + std::string(what) + " file " + path.string(),
                           {text.error().message()}});
    }
    return *text;
  };
  auto config = read(paths.config, "config");
  if (!config) return std::unexpected(config.error());
  auto credentials = read(paths.credentials, "credentials");
  if (!credentials) return std::unexpected(credentials.error());
  // The views borrow from the two strings, so the strings may be wiped only after from_texts has
  // returned.
  AwsSharedConfig result =
      from_texts(*config ? std::optional<std::string_view>(**config) : std::nullopt,
                 *credentials ? std::optional<std::string_view>(**credentials) : std::nullopt,
                 std::move(paths));
  if (*config) wipe_string(**config);
  if (*credentials) wipe_string(**credentials);
  return result;
}

// The pointer leads into the shared block and stays valid while some copy of this configuration
// still holds it.
const AwsProfile* AwsSharedConfig::profile(std::string_view name) const {
  auto it = data_->profiles.find(name);
  return it == data_->profiles.end() ? nullptr : &it->second;
}

const IniSection* AwsSharedConfig::sso_session(std::string_view name) const {
  auto it = data_->sso_sessions.find(name);
  return it == data_->sso_sessions.end() ? nullptr : &it->second;
}

const IniSection* AwsSharedConfig::services(std::string_view name) const {
  auto it = data_->services.find(name);
  return it == data_->services.end() ? nullptr : &it->second;
}

std::vector<std::string> AwsSharedConfig::profile_names() const {
  std::vector<std::string> names;
  for (const auto& [name, profile] : data_->profiles) names.push_back(name);
  return names;
}

const AwsConfigPaths& AwsSharedConfig::paths() const { return data_->paths; }
bool AwsSharedConfig::config_found() const { return data_->config_found; }
bool AwsSharedConfig::credentials_found() const { return data_->credentials_found; }

SelectedProfile select_profile(const Environment& env,
                               std::optional<std::string_view> explicit_name) {
  // An explicit name is taken even when empty, whereas empty variables are passed over.
  if (explicit_name) return {std::string(*explicit_name), true};
  if (auto name = env.get_nonempty("AWS_PROFILE")) return {*name, true};
  if (auto name = env.get_nonempty("AWS_DEFAULT_PROFILE")) return {*name, true};
  return {"default", false};
}

std::optional<std::string> resolve_region(const Environment& env, const AwsSharedConfig& config,
                                          std::optional<std::string_view> profile_name) {
  for (std::string_view var : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (auto value = env.get(var)) {
      std::string region(trim_white_space(*value));
      // A variable holding only white space counts as unset, and the next source is tried.
      if (!region.empty()) return region;
    }
  }
  const SelectedProfile selected = select_profile(env, profile_name);
  // Ends the search: a selected profile without a region gives none, with no second look at
  // "default".
  if (const AwsProfile* profile = config.profile(selected.name)) return profile->get("region");
  return std::nullopt;
}

std::optional<std::string> configured_endpoint_url(const Environment& env,
                                                   const AwsSharedConfig& config,
                                                   std::optional<std::string_view> profile_name,
                                                   ServiceEndpointId service) {
  const SelectedProfile selected = select_profile(env, profile_name);
  const AwsProfile* profile = config.profile(selected.name);
  if (env.is_true("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) return std::nullopt;
  // The profile's switch counts only when the variable is absent. Setting the variable to "false"
  // therefore turns configured URLs back on for a profile that ignores them.
  if (!env.get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") && profile) {
    auto ignore = profile->get("ignore_configured_endpoint_urls");
    if (ignore && ascii_iequals(*ignore, "true")) return std::nullopt;
  }
  if (auto url = env.get_nonempty("AWS_ENDPOINT_URL_" + std::string(service.env_suffix)))
    return url;
  if (auto url = env.get_nonempty("AWS_ENDPOINT_URL")) return url;
  // Checked only after the variables, so that they work without a matching profile.
  if (profile == nullptr) return std::nullopt;
  // The form in which parse_cli_ini stores an indented endpoint_url below a line such as "s3 =".
  const std::string nested_key = std::string(service.config_key) + ".endpoint_url";
  // If the named section is missing, or has no URL for this service, the search goes on with the
  // profile's own keys.
  if (auto services_name = profile->get("services")) {
    if (const IniSection* services = config.services(*services_name)) {
      auto it = services->find(nested_key);
      if (it != services->end() && !it->second.empty()) return it->second;
    }
  }
  if (auto url = profile->get(nested_key)) return url;
  return profile->get("endpoint_url");
}

std::string aws_service_endpoint(std::string_view host_prefix, std::string_view region) {
  // The prefix alone decides: "cn-north-1" gets the China suffix, "us-east-1" the ordinary one.
  const bool china = region.starts_with("cn-");
  return "https://" + std::string(host_prefix) + "." + std::string(region) +
         (china ? ".amazonaws.com.cn" : ".amazonaws.com");
}

}  // namespace orvane::sdk

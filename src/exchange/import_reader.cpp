#include "exchange/import_reader.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "exchange/secure_json.hpp"
#include "lib/utf8.hpp"

namespace orvane {

namespace {

constexpr std::string_view kUnknownFormat =
    "This is not an Orvane profile file (missing or unknown \"format\").";

AppError invalid(std::string message) {
  return AppError::with_message(ErrorCode::InvalidFormat, std::move(message));
}

// The parser's description of a failure: its position and the problem, cut
// before the fragment of input it quotes.
std::string parse_failure_text(const SecureJson::exception& e) {
  // The overflow text quotes the number; say what happened instead.
  if (dynamic_cast<const SecureJson::out_of_range*>(&e)) return "a number is out of range";
  std::string_view what = e.what();
  if (auto pos = what.find("parse error "); pos != std::string_view::npos) what.remove_prefix(pos + 12);
  if (auto pos = what.find("; last read"); pos != std::string_view::npos) what = what.substr(0, pos);
  return std::string(what);
}


std::size_t char_count(std::string_view text) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size()) {
    std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + pos,
                                           text.size() - pos);
    pos += len == 0 ? 1 : len;
    ++count;
  }
  return count;
}

// Unicode White_Space, decoded from UTF-8.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    std::size_t len = utf8_sequence_length(p, text.size() - pos);
    if (len == 0) return false;
    char32_t c = len == 1 ? p[0]
                 : len == 2 ? ((p[0] & 0x1F) << 6) | (p[1] & 0x3F)
                 : len == 3 ? ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)
                            : ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (!is_white_space(c)) return false;
    pos += len;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool has_ascii_space(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return true;
  }
  return false;
}

// The access-key rule, no session token required.
bool keys_valid(const SecretMaterial& keys) {
  auto id = trim_ascii(keys.access_key_id.view());
  if (id.size() < 3 || id.size() > 256 || has_ascii_space(id)) return false;
  auto secret = trim_ascii(keys.secret_access_key.view());
  if (secret.empty() || secret.size() > 1024 || has_ascii_space(secret)) return false;
  return true;
}

Result<PreparedImport> read_parsed(const SecureJson& value, bool encrypted) {
  // Format tag.
  std::string_view tag;
  if (value.is_object()) {
    auto it = value.find("format");
    if (it != value.end() && it->is_string()) {
      const auto& s = it->get_ref<const WipingString&>();
      tag = std::string_view(s.data(), s.size());
    }
  }
  if (encrypted) {
    if (tag != kBackupFormat) return fail(invalid(std::string(kUnknownFormat)));
  } else if (tag == kBackupFormat) {
    return fail(invalid("This backup is not encrypted. Orvane backups must be encrypted."));
  } else if (tag != kProfilesFormat) {
    return fail(invalid(std::string(kUnknownFormat)));
  }

  // Schema version: a non-negative integer without fraction or exponent.
  auto it = value.find("schemaVersion");
  std::uint64_t version = 0;
  if (it == value.end()) return fail(invalid("The file has no schemaVersion."));
  if (it->is_number_unsigned()) {
    version = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    version = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return fail(invalid("The file has no schemaVersion."));
  }
  version = std::min<std::uint64_t>(version, 0xFFFFFFFFull);
  if (version == 0) return fail(invalid("Invalid schemaVersion 0."));
  if (version > kPortableSchemaVersion) {
    return fail(AppError::with_message(
        ErrorCode::UnsupportedVersion,
        fmt::format("This file uses profile format version {}, but this version of Orvane supports up to "
                    "version {}. Update Orvane to import it.",
                    version, kPortableSchemaVersion)));
  }

  auto document = portable_document_from_json(value);
  if (!document) return fail(invalid(fmt::format("The profile file is not valid: {}", document.error())));

  PreparedImport prepared{std::move(*document), {}, encrypted};
  if (!encrypted && !prepared.document.credentials.empty()) {
    prepared.document.credentials.clear();
    prepared.warnings.push_back(
        "Credentials found in an unencrypted file were ignored. Use an encrypted backup to transfer keys.");
  }
  TRY_VOID(prepare_import(prepared.document, prepared.warnings));
  return prepared;
}

}  // namespace

bool auth_uses_stored_keys(const nlohmann::json& auth) {
  if (!auth.is_object()) return false;
  auto type = auth.find("type");
  if (type == auth.end() || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "static" || t == "temporary") return true;
  if (t != "assume-role") return false;
  auto source = auth.find("source");
  if (source == auth.end() || !source->is_object()) return false;
  auto source_type = source->find("type");
  return source_type != source->end() && source_type->is_string() && *source_type == "static";
}

Result<PreparedImport> read_portable_document(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return fail(invalid("The file is not valid JSON (at line 1, column 1: a byte-order mark is not allowed)."));
  }
  SecureJson value;
  try {
    value = SecureJson::parse(bytes.begin(), bytes.end());
  } catch (const SecureJson::exception& e) {
    // Syntax errors and numbers too large for a double alike.
    return fail(invalid(fmt::format("The file is not valid JSON ({}).", parse_failure_text(e))));
  }
  return read_parsed(value, false);
}

Result<PreparedImport> read_portable_document(SecretString&& plaintext) {
  SecretString owned = std::move(plaintext);
  SecureJson value;
  bool parsed = true;
  try {
    auto view = owned.view();
    if (view.starts_with("\xEF\xBB\xBF")) {
      parsed = false;
    } else {
      value = SecureJson::parse(view.begin(), view.end());
    }
  } catch (const SecureJson::exception&) {
    parsed = false;
  }
  owned.clear();
  if (!parsed) return fail(invalid("The decrypted backup is not valid."));
  return read_parsed(value, true);
}

Result<void> prepare_import(PortableDocument& document, std::vector<std::string>& warnings) {
  if (document.profiles.size() > kMaxImportProfiles) return fail(invalid("The file contains too many profiles."));

  std::unordered_set<Uuid> profile_ids;
  for (const auto& profile : document.profiles) {
    if (!profile_ids.insert(profile.id).second) {
      return fail(invalid(fmt::format("The file contains the profile ID {} more than once.", profile.id.to_string())));
    }
  }

  std::unordered_set<Uuid> group_ids;
  for (const auto& group : document.groups) group_ids.insert(group.id);
  for (auto& profile : document.profiles) {
    if (profile.group_id && !group_ids.contains(*profile.group_id)) profile.group_id.reset();
  }

  std::vector<PortableGroup> groups;
  for (auto& group : document.groups) {
    if (is_blank(group.name) || char_count(group.name) > kMaxGroupNameChars) {
      warnings.push_back("A group with an invalid name was ignored.");
      continue;
    }
    groups.push_back(std::move(group));
  }
  document.groups = std::move(groups);

  std::vector<PortableFavorite> favorites;
  bool dropped_favorite = false;
  for (auto& favorite : document.favorites) {
    if (!profile_ids.contains(favorite.profile_id) || favorite.bucket.empty()) {
      dropped_favorite = true;
      continue;
    }
    favorites.push_back(std::move(favorite));
  }
  document.favorites = std::move(favorites);
  if (dropped_favorite) warnings.push_back("Favorites referring to missing profiles were ignored.");

  std::unordered_set<Uuid> matched;
  std::vector<PortableCredential> credentials;
  std::size_t refused = 0;
  for (auto& entry : document.credentials) {
    const PortableProfile* owner = nullptr;
    for (const auto& profile : document.profiles) {
      if (profile.id == entry.profile_id) {
        owner = &profile;
        break;
      }
    }
    bool accepted = owner && auth_uses_stored_keys(owner->auth) && matched.insert(entry.profile_id).second &&
                    keys_valid(entry.keys);
    if (accepted) {
      credentials.push_back(std::move(entry));
    } else {
      ++refused;
    }
  }
  document.credentials = std::move(credentials);
  if (refused > 0) {
    warnings.push_back(fmt::format("{} credential entr{} could not be matched to a profile and were ignored.",
                                   refused, refused == 1 ? "y" : "ies"));
  }
  return {};
}

}  // namespace orvane

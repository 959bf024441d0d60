/*
 * Parses a portable profile document, plain or already decrypted, and prepares it for import. Both
 * read_portable_document overloads parse the JSON and hand it to read_parsed, which checks the
 * format tag, then the schema version, then converts the fields. prepare_import finishes the work
 * in place. Bad profiles fail the whole file, whereas unusable groups, favorites and credentials
 * are dropped with a warning.
 */
#include "exchange/import_reader.hpp"

#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "exchange/secure_json.hpp"
#include "lib/utf8.hpp"
#include "profiles/validation.hpp"

namespace orvane {

namespace {

constexpr std::string_view kUnknownFormat =
    "This is not an Orvane profile file (missing or unknown \"format\").";

// Every InvalidFormat error of this reader is built here, so the message passed in is the full
// text of the error.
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


// Counts characters, so "a€" is 2 although it takes 4 bytes. A length of 0 is stepped over as one
// byte; without that the loop would never end on such input.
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

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

// The first `n` characters of a UTF-8 text (a broken byte counts as one).
std::string first_chars(std::string_view text, std::size_t n) {
  // Cutting only between characters keeps the result from ending in half a sequence: two
  // characters of "aéb" are 3 bytes.
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    std::size_t len = utf8_sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + pos,
                                           text.size() - pos);
    pos += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, pos));
}

Result<PreparedImport> read_parsed(const SecureJson& value, bool encrypted) {
  // Format tag.
  std::string_view tag;
  // The tag stays empty when the value is not an object or its format is not a string, so such
  // input ends in the unknown-format error. The view points into value and is valid only while
  // value lives.
  if (value.is_object()) {
    auto it = value.find("format");
    if (it != value.end() && it->is_string()) {
      const auto& s = it->get_ref<const WipingString&>();
      tag = std::string_view(s.data(), s.size());
    }
  }
  // The tag has to agree with how the document arrived. A backup document in a plain file gets its
  // own message, because the content is recognised but not accepted unencrypted.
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
  // The parser stores 1.0 and 1e0 as floating point, as it does integers too large for 64 bits, so
  // these fall through to the error, as negative numbers do.
  if (it->is_number_unsigned()) {
    version = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    version = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return fail(invalid("The file has no schemaVersion."));
  }
  // Caps the number shown in the message below: 5000000000 is reported as 4294967295. The cap
  // cannot turn a version into 0.
  version = std::min<std::uint64_t>(version, 0xFFFFFFFFull);
  if (version == 0) return fail(invalid("Invalid schemaVersion 0."));
  if (version > kPortableSchemaVersion) {
    return fail(AppError::with_message(
        ErrorCode::UnsupportedVersion,
        fmt::format("This file uses profile format version {}, but this version of Orvane supports up to "
                    "version {}. Update Orvane to import it.",
                    version, kPortableSchemaVersion)));
  }

  // Converted only after the version check, so a file in a newer format gets the advice to update
  // rather than a complaint about some field.
  auto document = portable_document_from_json(value);
  if (!document) return fail(invalid(fmt::format("The profile file is not valid: {}", document.error())));

  PreparedImport prepared{std::move(*document), {}, encrypted};
  // Keys are taken from encrypted backups only. Clearing them before prepare_import also keeps
  // them out of its count of unmatched entries.
  if (!encrypted && !prepared.document.credentials.empty()) {
    prepared.document.credentials.clear();
    prepared.warnings.push_back(
        "Credentials found in an unencrypted file were ignored. Use an encrypted backup to transfer keys.");
  }
  TRY_VOID(prepare_import(prepared.document, prepared.warnings));
  return prepared;
}

}  // namespace

Result<PreparedImport> read_portable_document(std::string_view bytes) {
  // The parser itself would silently skip a byte-order mark, so it has to be rejected before
  // parsing.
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

// Takes the text over so that it can be cleared here. Failures give one fixed message without the
// parser's details, since those would describe decrypted content.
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
  // The parsed value has its own copies of the strings, so the text can go before the slower
  // checks, and it goes on a parse failure too.
  owned.clear();
  if (!parsed) return fail(invalid("The decrypted backup is not valid."));
  return read_parsed(value, true);
}

// All checks that can fail come before the first change, so an error leaves both the document and
// the warnings as they were. From the group handling on, entries are only adjusted or dropped.
Result<void> prepare_import(PortableDocument& document, std::vector<std::string>& warnings) {
  if (document.profiles.size() > kMaxImportProfiles) return fail(invalid("The file contains too many profiles."));

  std::unordered_set<Uuid> profile_ids;
  for (const auto& profile : document.profiles) {
    // IDs must be unique because favorites and credentials refer to profiles by ID alone; a
    // duplicate would make their owner ambiguous.
    if (!profile_ids.insert(profile.id).second) {
      return fail(invalid(fmt::format("The file contains the profile ID {} more than once.", profile.id.to_string())));
    }
    // Checked only; the document keeps the profile exactly as read.
    auto normalized = normalize_profile_input(profile_input_from_portable(profile));
    if (!normalized) {
      return fail(invalid(fmt::format("Profile \"{}\" is invalid: {}", first_chars(profile.name, kProfileNameInMessageChars),
                                      normalized.error().message)));
    }
  }

  std::unordered_set<Uuid> group_ids;
  for (const auto& group : document.groups) group_ids.insert(group.id);
  for (auto& profile : document.profiles) {
    if (profile.group_id && !group_ids.contains(*profile.group_id)) profile.group_id.reset();
  }

  std::vector<PortableGroup> groups;
  for (auto& group : document.groups) {
    // Each dropped group adds its own warning, unlike favorites, which share a single one.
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
    // A favorite needs a profile from this same file and a bucket name; profile_ids still holds
    // every ID collected above.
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
    // The first match is the only one, as duplicate IDs have already failed the file. The pointer
    // stays valid because the profile list is not changed in this loop.
    for (const auto& profile : document.profiles) {
      if (profile.id == entry.profile_id) {
        owner = &profile;
        break;
      }
    }
    // The tests run left to right, so owner is checked before it is dereferenced. The insert lets
    // at most one entry per profile through: a second one for the same ID is refused. A missing
    // session token does not count against the keys.
    bool accepted = owner && uses_stored_keys(owner->auth) && matched.insert(entry.profile_id).second &&
                    validate_secret_material(SecretMaterial(entry.keys), /*require_session_token=*/false).has_value();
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

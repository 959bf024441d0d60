// The portable profile document: the one JSON document of plain profile
// files (".orvane.json", indented) and of a backup's plaintext (compact).
// Carries profiles, the groups they use, optionally favorites and
// preferences, and, in a backup only, the stored access keys of chosen
// profiles.
//
// Writer rules: members in declaration order; inside a profile, favorite
// and preferences every member is written, absent values as null; `app`,
// `preferences` only when present; `groups`, `favorites`, `credentials` only
// when not empty; a credential's `sessionToken` only when present.
//
// Reader rules: members in any order, unknown members ignored at every
// level, a member given twice keeps its last value; optional members may be
// missing or null; list members may be missing but not null; 32-bit counts
// refuse fractions, negatives and larger numbers.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "credentials/secret_material.hpp"
#include "exchange/secure_json.hpp"
#include "lib/uuid.hpp"
#include "profiles/profile.hpp"
#include "profiles/validation.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"
#include "storage/time_text.hpp"

namespace orvane {

inline constexpr std::string_view kProfilesFormat = "orvane-profiles";
inline constexpr std::string_view kBackupFormat = "orvane-backup";
inline constexpr std::uint32_t kPortableSchemaVersion = 1;
inline constexpr std::string_view kProductName = "Orvane";

// The program's version text, as written into `app.version`.
std::string_view program_version();

struct AppStamp {
  std::string name;
  std::string version;

  friend bool operator==(const AppStamp&, const AppStamp&) = default;
};

struct PortableProfile {
  Uuid id;
  std::string name;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  AuthConfig auth;
  std::optional<std::string> default_bucket;
  std::optional<std::string> default_prefix;
  bool path_style = false;
  std::optional<Uuid> group_id;
  std::optional<std::string> color;
  ConnectionOptions options;
  std::optional<Timestamp> created_at;

  friend bool operator==(const PortableProfile&, const PortableProfile&) = default;
};

struct PortableGroup {
  Uuid id;
  std::string name;
  std::int64_t sort_order = 0;

  friend bool operator==(const PortableGroup&, const PortableGroup&) = default;
};

struct PortableFavorite {
  Uuid profile_id;
  std::string bucket;
  // Empty for the bucket's top level.
  std::string prefix;
  std::optional<std::string> label;

  friend bool operator==(const PortableFavorite&, const PortableFavorite&) = default;
};

struct PortablePreferences {
  std::optional<Theme> theme;
  std::optional<TransferSettings> transfers;
  std::optional<UiSettings> ui;

  friend bool operator==(const PortablePreferences&, const PortablePreferences&) = default;
};

// The stored access keys of one profile; wiped when released.
struct PortableCredential {
  Uuid profile_id;
  SecretMaterial keys;

  friend bool operator==(const PortableCredential&, const PortableCredential&) = default;
};

struct PortableDocument {
  std::string format;
  std::uint32_t schema_version = kPortableSchemaVersion;
  Timestamp exported_at{};
  std::optional<AppStamp> app;
  std::vector<PortableProfile> profiles;
  std::vector<PortableGroup> groups;
  std::vector<PortableFavorite> favorites;
  std::optional<PortablePreferences> preferences;
  std::vector<PortableCredential> credentials;

  friend bool operator==(const PortableDocument&, const PortableDocument&) = default;
};

// What an export puts into a document.
struct ExportData {
  std::vector<Profile> profiles;  // in export order
  std::vector<ProfileGroup> groups;  // as the store lists them
  std::vector<PortableFavorite> favorites;
  std::optional<PortablePreferences> preferences;
};

// A document of the given format tag ("orvane-profiles" or "orvane-backup")
// stamped now, with the profiles in the given order, only the groups those
// profiles use, and no credential entries.
PortableDocument build_portable_document(std::string_view format, const ExportData& data);

// The profile's editable members as a profile form, for validation and import.
ProfileInput profile_input_from_portable(const PortableProfile& profile);

// The preferences part of the settings: theme, transfers and ui, all present.
PortablePreferences preferences_from_settings(const AppSettings& settings);

// The document as ordered JSON (member rules above), in wiping memory.
SecureOrderedJson portable_document_to_json(const PortableDocument& document);
// The backup's plaintext: no whitespace at all, no newline at the end.
SecretString write_portable_compact(const PortableDocument& document);
// The plain profile file: two-space indentation, one newline at the end.
std::string write_portable_indented(const PortableDocument& document);

// Typed reading of an already parsed document. The error names the member
// (a path such as "profiles[2].pathStyle") and what is wrong with it.
std::expected<PortableDocument, std::string> portable_document_from_json(const SecureJson& value);

}  // namespace orvane

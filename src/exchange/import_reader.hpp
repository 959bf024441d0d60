// Reading an import file's document: parse, recognise the format tag, match
// the schema version, read member by member, then check and clean for
// import. The outcome is one failure (nothing of the file is used) or a
// prepared document with the warnings its cleaning produced.
//
// Thread-safety: pure functions on their arguments.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/secret_material.hpp"
#include "exchange/portable_document.hpp"
#include "lib/result.hpp"

namespace orvane {

inline constexpr std::size_t kMaxImportProfiles = 1000;
// Characters of a profile's name shown in the message about it.
inline constexpr std::size_t kProfileNameInMessageChars = 60;
inline constexpr std::size_t kMaxGroupNameChars = 120;

// The checked content of an import file.
struct PreparedImport {
  PortableDocument document;
  std::vector<std::string> warnings;
  // True when the bytes came out of a backup container.
  bool encrypted = false;
};

// A plain file's bytes. Errors (InvalidFormat unless noted): "The file is
// not valid JSON ({})." (the position and the problem, never file content);
// "This is not an Orvane profile file (missing or unknown \"format\").";
// "This backup is not encrypted. Orvane backups must be encrypted.";
// "The file has no schemaVersion."; "Invalid schemaVersion 0.";
// UnsupportedVersion "This file uses profile format version {}, ...";
// "The profile file is not valid: {}"; and those of prepare_import.
[[nodiscard]] Result<PreparedImport> read_portable_document(std::string_view bytes);
// A backup's plaintext, wiped as soon as it has been parsed (also on
// failure). Not JSON: "The decrypted backup is not valid."; the tag must be
// "orvane-backup". Otherwise as above.
[[nodiscard]] Result<PreparedImport> read_portable_document(SecretString&& plaintext);

// Checks and cleans a read document in place, appending warnings. Errors:
// "The file contains too many profiles."; "The file contains the profile ID
// {} more than once."; "Profile \"{}\" is invalid: {}".
[[nodiscard]] Result<void> prepare_import(PortableDocument& document, std::vector<std::string>& warnings);


}  // namespace orvane

// Semantic versions (semver.org 2.0.0): parsing and precedence.
//
// Thread-safety: plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated pre-release identifiers ("rc", "1"); empty for a release.
  std::vector<std::string> pre_release;
  // Build metadata: kept for display, ignored by precedence.
  std::string build;

  // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+abc".
  std::string to_string() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; a single leading "v" is accepted.
// Numeric parts have no leading zeros. None when the text is not a version.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence of semver.org section 11: build metadata is ignored, a
// pre-release ranks below its release, identifiers compare numerically when
// both are numeric, numeric ranks below alphanumeric, and a longer list of
// equal leading identifiers ranks higher.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace orvane::updater

/*
 * Turns version text into a SemVer, prints it back, and ranks two of them. parse_semver peels the
 * text from the right, first the build part after '+', then the pre-release after '-', and leaves
 * three dotted numbers for parse_number. Its refusal of leading zeros is what lets compare_semver
 * rank numeric identifiers by length, so a SemVer filled in by hand has to keep that rule too.
 */
#include "platform/updater/semver.hpp"

#include <charconv>

namespace orvane::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Requires the whole of `s` to be one number: "0" passes, "" and "01" do not. A value above
// 18446744073709551615 makes from_chars report an error and gives none rather than a wrapped
// number.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits `s` at '.', refusing empty or malformed identifiers.
std::optional<std::vector<std::string>> split_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (!is_identifier_char(c)) return std::nullopt;
    }
    // Refuses "01" but lets "0" and "0a" through; build parts skip this test, so "+001" is valid.
    if (numeric_no_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    // After a trailing dot `start` equals the size, substr yields an empty part, and the next
    // round refuses it.
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    out += (i == 0 ? "-" : ".");
    out += pre_release[i];
  }
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  SemVer v;
  // The build part goes first because it may hold a '-': in "1.2.3+a-b" the dash must not start a
  // pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    if (!split_identifiers(build, /*numeric_no_leading_zero=*/false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = split_identifiers(text.substr(dash + 1), /*numeric_no_leading_zero=*/true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, d1));
  auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // Two releases give true <=> true, equal; 1.0.0 against 1.0.0-rc gives true <=> false, greater.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above any of its pre-releases.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre_release[i];
    const std::string& y = b.pre_release[i];
    bool xn = all_digits(x);
    bool yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit strings without leading zeros order as numbers;
      // a longer one is larger. This needs no overflow-prone conversion.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // Reached with equal leading identifiers: "rc" against "rc.1" is 1 <=> 2, so less.
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace orvane::updater

/*
 * Turns the update feed's JSON into an UpdateManifest, or into a text naming the first problem
 * found. The version must satisfy parse_semver and a platforms object must exist, while notes and
 * the date may be absent or null. A date goes through parse_rfc3339 into its separate fields and
 * UTC offset, which format_update_date can print again without converting to UTC. URL and
 * signature texts are only checked for being strings. The functions share no state.
 */
#include "platform/updater/update_manifest.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/updater/semver.hpp"

namespace orvane::updater {
namespace {

// Reads exactly count digits, so signs and spaces fail and "09" gives 9. out is written only on
// success.
bool read_digits(std::string_view s, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// month must be 1 to 12, as it indexes the table. Century years are leap only when divisible by
// 400: 1900 has 28 days in February, 2000 has 29.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view s) {
  // Appended rather than `"\"" + std::string(s)`, which GCC 12 misreads as an
  // overlapping copy (-Wrestrict).
  auto bad = [&] { return std::unexpected(std::string("\"").append(s).append("\" is not an RFC 3339 date and time")); };
  OffsetDateTime d;
  // The shortest valid text is 19 characters of date and time plus "Z". This check also keeps the
  // fixed positions read below inside the text.
  if (s.size() < 20) return bad();
  if (!read_digits(s, 0, 4, d.year) || s[4] != '-' || !read_digits(s, 5, 2, d.month) || s[7] != '-' ||
      !read_digits(s, 8, 2, d.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !read_digits(s, 11, 2, d.hour) || s[13] != ':' || !read_digits(s, 14, 2, d.minute) || s[16] != ':' ||
      !read_digits(s, 17, 2, d.second)) {
    return bad();
  }
  // The month test must come before days_in_month, which relies on it. Second 60 is let through
  // for leap seconds.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 60) {
    return bad();
  }
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    std::uint32_t frac = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // A tenth digit is refused rather than rounded; nine digits fit in 32 bits.
      if (digits == 9) return bad();
      frac = frac * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales the fraction to nanoseconds: ".25" reads as 25 and is multiplied by ten seven times,
    // giving 250000000.
    for (std::size_t i = digits; i < 9; ++i) frac *= 10;
    d.nanosecond = frac;
  }
  if (pos >= s.size()) return bad();
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return bad();
    return d;
  }
  if (s[pos] != '+' && s[pos] != '-') return bad();
  int oh = 0, om = 0;
  // The offset must be the last six characters, as in "+02:00". Testing the length first keeps the
  // reads that follow in range and rejects trailing text.
  if (pos + 6 != s.size() || !read_digits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
      !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
    return bad();
  }
  // "-05:30" becomes -(18000 + 1800) = -19800.
  d.offset_seconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  return d;
}

std::string format_update_date(const OffsetDateTime& d) {
  std::string frac = fmt::format("{:09}", d.nanosecond);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  // Works on the magnitude, as division and remainder of a negative offset would give negative
  // parts; the sign is printed separately.
  int off = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour,
                     d.minute, d.second, frac, d.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60, off % 60);
}

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view json_text) {
  // With exceptions off, a syntax error yields a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("the update manifest is not valid JSON");
  if (!doc.is_object()) return std::unexpected("the update manifest is not a JSON object");
  UpdateManifest m;
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return std::unexpected("the update manifest has no \"version\" text");
  }
  m.version = version->get<std::string>();
  if (!parse_semver(m.version)) {
    return std::unexpected("the update manifest's version \"" + m.version + "\" is not a semantic version");
  }
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("the update manifest's \"notes\" is not text");
    m.notes = it->get<std::string>();
  }
  // A date that is present but malformed rejects the whole manifest instead of being dropped.
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("the update manifest's \"pub_date\" is not text");
    auto date = parse_rfc3339(it->get<std::string>());
    if (!date) return std::unexpected("the update manifest's \"pub_date\": " + date.error());
    m.pub_date = *date;
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return std::unexpected("the update manifest has no \"platforms\" object");
  }
  // One bad entry fails the manifest for all platforms, even those it does not concern. An empty
  // object passes and leaves the map empty.
  for (const auto& [name, entry] : platforms->items()) {
    if (!entry.is_object()) return std::unexpected("the update manifest's platform \"" + name + "\" is not an object");
    auto url = entry.find("url");
    auto signature = entry.find("signature");
    if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string()) {
      return std::unexpected("the update manifest's platform \"" + name + "\" needs \"url\" and \"signature\" texts");
    }
    m.platforms[name] = ManifestPackage{url->get<std::string>(), signature->get<std::string>()};
  }
  return m;
}

// Chosen by the CPU the build targets, not by the machine it runs on.
std::string_view current_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

}  // namespace orvane::updater

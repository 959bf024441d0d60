/*
 * Classifies and rewrites URLs purely as text, keeping no state between calls. url_scheme is the
 * common parser behind the mailto filter, the external-link test and the app-address test; it
 * gives an empty view for a missing or malformed scheme, which matches none of the names they
 * compare with.
 */
#include "platform/shell/link_rule.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "lib/ascii.hpp"

namespace orvane::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The field name percent-decoded and in lower case.
std::string decoded_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Decodes only a complete escape: "%61ttach" gives 6 * 16 + 1 = 97, so "attach", while a
    // cut-off "%6" at the end stays as written.
    if (name[i] == '%' && i + 2 < name.size() && hex_value(name[i + 1]) >= 0 && hex_value(name[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(name[i + 1]) * 16 + hex_value(name[i + 2])));
      i += 2;
    } else {
      out.push_back(name[i]);
    }
  }
  return ascii_lower(out);
}

}  // namespace

std::string without_mail_attachments(std::string_view url) {
  if (!ascii_iequals(url_scheme(url), "mailto")) return std::string(url);
  auto query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  auto fragment = url.find('#', query);
  std::string_view fields = url.substr(query + 1, fragment == std::string_view::npos ? fragment : fragment - query - 1);
  std::string kept;
  while (true) {
    auto amp = fields.find('&');
    auto field = fields.substr(0, amp);
    auto name = decoded_name(field.substr(0, field.find('=')));
    // Empty fields are dropped too, so "a=1&&b=2" becomes "a=1&b=2"; kept fields are copied still
    // encoded.
    if (!field.empty() && name != "attach" && name != "attachment") {
      if (!kept.empty()) kept.push_back('&');
      kept.append(field);
    }
    if (amp == std::string_view::npos) break;
    fields.remove_prefix(amp + 1);
  }
  std::string out(url.substr(0, query));
  if (!kept.empty()) out.append("?").append(kept);
  if (fragment != std::string_view::npos) out.append(url.substr(fragment));
  return out;
}

// The result is a slice of `url` as written, so it must not outlive that text, and the callers
// here compare it ignoring case.
std::string_view url_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  auto scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

bool opens_externally(const LinkActivation& link) {
  if (link.button != 1 || link.meta || link.alt) return false;
  if (!link.new_window && !link.ctrl && !link.shift) return false;
  auto scheme = url_scheme(link.url);
  for (std::string_view allowed : {"http", "https", "mailto", "tel"}) {
    if (ascii_iequals(scheme, allowed)) return true;
  }
  return false;
}

bool is_on_origin(std::string_view url, std::string_view origin) {
  if (origin.empty() || url.size() < origin.size() || !ascii_iequals(url.substr(0, origin.size()), origin)) return false;
  return url.size() == origin.size() || std::string_view("/?#").find(url[origin.size()]) != std::string_view::npos;
}

bool is_page_internal(std::string_view url, std::string_view origin) {
  if (url == "about:blank" || url == "about:srcdoc") return true;
  // The last test wants something after the origin, so "blob:" followed by the bare origin is
  // refused.
  return url.starts_with("blob:") && is_on_origin(url.substr(5), origin) && url.size() > 5 + origin.size();
}

bool is_app_url(std::string_view url) {
  auto scheme = url_scheme(url);
  if (!ascii_iequals(scheme, "orvane")) return false;
  auto rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // With no delimiter, `end` is npos and the authority is the whole rest; a port or user info
  // stays in it and fails the comparison.
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  return ascii_iequals(authority, "localhost");
}

}  // namespace orvane::shell

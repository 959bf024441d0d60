#include "platform/shell/link_rule.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace orvane::shell {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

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
    if (iequals(scheme, allowed)) return true;
  }
  return false;
}

bool is_app_url(std::string_view url) {
  auto scheme = url_scheme(url);
  if (!iequals(scheme, "orvane")) return false;
  auto rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  return iequals(authority, "localhost");
}

}  // namespace orvane::shell

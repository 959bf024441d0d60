#include "platform/shell/theme_rule.hpp"

namespace orvane::shell {

std::string light_theme_name(std::string_view name) {
  for (std::string_view suffix : {"-dark", "-Dark"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::string(name);
}

ThemeChoice choose_theme(std::string_view theme, std::optional<std::uint32_t> portal_scheme) {
  constexpr std::uint32_t kPreferDark = 1;
  constexpr std::uint32_t kPreferLight = 2;
  if (theme == "dark") return {true, false};
  if (theme == "light") return {false, true};
  // "system" (and anything unknown): the portal's explicit preference wins;
  // without one, GTK's own desktop settings apply, and GTK follows their live
  // changes itself.
  if (portal_scheme == kPreferDark) return {true, false};
  if (portal_scheme == kPreferLight) return {false, true};
  return {std::nullopt, false};
}

}  // namespace orvane::shell

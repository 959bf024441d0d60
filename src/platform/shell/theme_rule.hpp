// How a window's colour scheme follows the program's theme setting and the
// desktop. Pure functions, no GTK.
//
// The desktop says "dark" in three ways: the settings portal's colour scheme
// (org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer dark,
// 2 prefer light), GTK's dark-variant preference, and a theme whose name ends
// in "-dark" (WebKit reads all of GTK's). Forcing light therefore has to
// switch a dark theme name to its light variant, not only drop the preference.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::shell {

// The light variant of a GTK theme name: "Adwaita-dark" -> "Adwaita"
// ("-dark" or "-Dark" dropped); other names unchanged.
std::string light_theme_name(std::string_view name);

// What the window is set to: GTK's dark-variant preference, and whether its
// theme name is switched to the light variant. A preference of nullopt means
// "the desktop's own GTK value" (no value of the program's).
struct ThemeChoice {
  std::optional<bool> prefer_dark;
  bool light_theme_name = false;
};

// `theme` is the setting ("system", "light", "dark"); `portal_scheme` the
// portal's colour scheme, when the desktop has a settings portal.
ThemeChoice choose_theme(std::string_view theme, std::optional<std::uint32_t> portal_scheme);

}  // namespace orvane::shell

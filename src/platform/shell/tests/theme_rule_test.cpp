/*
 * Checks the two steps of picking a GTK theme: deriving a light theme's name from a dark one, and
 * turning the user's setting and the desktop portal's value into a choice. An explicit setting
 * ignores the portal; "system" depends on it.
 */
#include "platform/shell/theme_rule.hpp"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

TEST(ThemeRule, LightVariantOfThemeNames) {
  // Only a trailing "-dark", in any case shown, is cut, and never when that would leave an empty
  // name.
  struct Case {
    const char* name;
    const char* light;
  } cases[] = {
      {"Adwaita-dark", "Adwaita"}, {"Arc-Dark", "Arc"}, {"Adwaita", "Adwaita"}, {"HighContrast", "HighContrast"},
      {"-dark", "-dark"},          {"", ""},            {"Yaru-dark-blue", "Yaru-dark-blue"},
  };
  for (const auto& c : cases) EXPECT_EQ(light_theme_name(c.name), c.light) << c.name;
}

TEST(ThemeRule, SettingAndDesktopDecideTheScheme) {
  struct Case {
    const char* theme;
    std::optional<std::uint32_t> portal;
    // Empty means no preference is forced; portal values 0 and 7 give the same result as none.
    std::optional<bool> prefer_dark;
    bool light_name;
  } cases[] = {
      // "light" and "dark" win over whatever the desktop says.
      {"light", std::nullopt, false, true},
      {"light", 1, false, true},
      {"dark", std::nullopt, true, false},
      {"dark", 2, true, false},
      // "system" follows the portal when it states a preference, else GTK's own settings.
      {"system", 1, true, false},
      {"system", 2, false, true},
      {"system", 0, std::nullopt, false},
      {"system", std::nullopt, std::nullopt, false},
      {"system", 7, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto choice = choose_theme(c.theme, c.portal);
    // 99 labels an absent portal value; no row uses it as a real one.
    EXPECT_EQ(choice.prefer_dark, c.prefer_dark) << c.theme << " " << c.portal.value_or(99);
    EXPECT_EQ(choice.light_theme_name, c.light_name) << c.theme << " " << c.portal.value_or(99);
  }
}

}  // namespace
}  // namespace orvane::shell

// The window's colour scheme: the program's theme setting over the desktop's
// (theme_rule.hpp). GTK's settings carry it to every window, and WebKit takes
// the page's "prefers-color-scheme" from them. The desktop's settings portal
// is watched, so "system" follows its changes while the program runs.
#include <gtk/gtk.h>

#include "lib/log.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/shell/theme_rule.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell::theme";
constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";

// The colour scheme inside a portal value: "u", or wrapped in one or two
// variants (older portals answer Read with a variant in a variant).
std::optional<std::uint32_t> scheme_of(GVariant* value) {
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<std::uint32_t> scheme;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return scheme;
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  const gchar* name_space = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  if (g_strcmp0(name_space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    auto* shell = static_cast<ShellImpl*>(data);
    shell->portal_scheme = scheme_of(value);
    shell->apply_theme_settings();
  }
  g_variant_unref(value);
}

void on_scheme_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    // No settings portal: GTK's own settings stand for the desktop.
    log::debug(kTarget, "no desktop colour scheme", {{"error", error->message}});
    g_error_free(error);
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  auto* shell = static_cast<ShellImpl*>(data);
  // A change signal that came first is newer than this answer.
  if (!shell->portal_scheme) shell->portal_scheme = scheme_of(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  shell->apply_theme_settings();
}

}  // namespace

void ShellImpl::set_theme(std::string theme_setting) {
  theme = std::move(theme_setting);
  if (!desktop_scheme_watched) {
    desktop_scheme_watched = true;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus) {
      g_dbus_connection_signal_subscribe(bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath,
                                         kAppearance, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this, nullptr);
      g_dbus_connection_call(bus, kPortalName, kPortalPath, kSettingsInterface, "Read",
                             g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_scheme_read, this);
      g_object_unref(bus);  // the subscription keeps its own reference
    } else {
      log::debug(kTarget, "no session bus for the desktop colour scheme", {{"error", error->message}});
      g_error_free(error);
    }
  }
  apply_theme_settings();
}

void ShellImpl::apply_theme_settings() {
  auto* settings = gtk_settings_get_default();
  if (!settings) return;
  ThemeChoice choice = choose_theme(theme, portal_scheme);
  // Back to the desktop's theme name first when a light variant stands in its
  // place: it is what a light variant is taken from, and what every other
  // choice shows. Untouched, GTK shows the desktop's name already.
  if (theme_name_overridden) {
    gtk_settings_reset_property(settings, "gtk-theme-name");
    theme_name_overridden = false;
  }
  if (choice.light_theme_name) {
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    std::string current = name ? name : "";
    g_free(name);
    std::string light = light_theme_name(current);
    if (light != current) {
      g_object_set(settings, "gtk-theme-name", light.c_str(), nullptr);
      theme_name_overridden = true;
    }
  }
  if (choice.prefer_dark) {
    if (prefer_dark_set != *choice.prefer_dark) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", *choice.prefer_dark ? TRUE : FALSE, nullptr);
      prefer_dark_set = *choice.prefer_dark;
    }
  } else if (prefer_dark_set) {
    // No value of the program's: GTK shows the desktop's, later changes included.
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    prefer_dark_set.reset();
  }
}

}  // namespace orvane::shell

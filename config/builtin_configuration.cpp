#include "config/builtin_configuration.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/build_settings.hpp"

namespace orvane {

const std::string* ContentSecurityPolicy::find(std::string_view name) const {
  for (const CspDirective& d : directives) {
    if (d.name == name) return &d.sources;
  }
  return nullptr;
}

bool PagePermissions::allows(std::string_view window_label, bool local_page, std::string_view function) const {
  if (local_page_only && !local_page) return false;
  if (std::find(windows.begin(), windows.end(), window_label) == windows.end()) return false;
  return std::find(allowed.begin(), allowed.end(), function) != allowed.end();
}

const WindowConfig* BuiltinConfiguration::window(std::string_view label) const {
  for (const WindowConfig& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

std::string BuiltinConfiguration::content_security_policy(std::string_view page_path,
                                                          std::span<const std::string> extra_script_sources) const {
  std::string header;
  for (const CspDirective& d : csp.directives) {
    if (!header.empty()) header += "; ";
    header += d.name;
    header += ' ';
    header += d.sources;
    if (d.name != "script-src") continue;
    if (assets != nullptr) {
      for (std::string_view hash : assets->script_hashes) fmt::format_to(std::back_inserter(header), " {}", hash);
      for (std::string_view hash : assets->hashes_for_page(page_path)) {
        fmt::format_to(std::back_inserter(header), " {}", hash);
      }
    }
    for (const std::string& source : extra_script_sources) fmt::format_to(std::back_inserter(header), " {}", source);
  }
  return header;
}

namespace {

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Orvane";
  w.inner_size = {1280, 820};
  w.min_inner_size = WindowSize{920, 560};
  w.max_inner_size = std::nullopt;
  w.create_at_startup = true;
  w.center = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.decorations = true;
  w.drag_drop_enabled = true;
  w.theme = std::nullopt;
  w.title_bar_style = "overlay";
  w.hidden_title = true;
  return w;
}

ContentSecurityPolicy page_policy() {
  // The page talks to the shell through a script message handler, which is no
  // network origin: there is no IPC origin to allow, so connect-src allows
  // nothing and every storage request has to go through the commands.
  ContentSecurityPolicy csp{{
      {"base-uri", "'none'"},
      {"connect-src", "'none'"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-ancestors", "'none'"},
      {"frame-src", "blob:"},
      {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},
      {"object-src", "'none'"},
      {"script-src", "'self'"},
      {"style-src", "'self' 'unsafe-inline'"},
  }};
  std::sort(csp.directives.begin(), csp.directives.end(),
            [](const CspDirective& a, const CspDirective& b) { return a.name < b.name; });
  return csp;
}

PagePermissions page_permissions() {
  PagePermissions p;
  p.windows = {"main"};
  p.local_page_only = true;
  p.allowed = {
      std::string(kPermEventListen),
      std::string(kPermEventUnlisten),
      std::string(kPermAppVersion),
      std::string(kPermWindowStartDragging),
      std::string(kPermWindowToggleMaximize),
      std::string(kPermWindowInternalToggleMaximize),
  };
  return p;
}

UpdaterSettings updater_settings() {
  UpdaterSettings u;
  u.endpoints = {fmt::format("https://{}/releases/update.json", build_settings::kUpdateServer)};
  u.pubkey = std::string(build_settings::kUpdatePubkey);
  u.require_signed_version = true;
  u.windows_install_mode = "passive";
  return u;
}

}  // namespace

BuiltinConfiguration build_configuration(const PageAssets& assets) {
  BuiltinConfiguration config;
  config.package = PackageInfo{
      .product_name = "Orvane",
      .version = std::string(build_settings::kVersion),
      .identifier = "com.holvern.orvane",
      .authors = "Orvane contributors",
      .description = "Orvane \u2014 a fast, secure desktop client for Amazon S3 and S3-compatible storage",
      .package_name = "orvane",
  };
  config.windows.push_back(main_window());
  config.csp = page_policy();
  config.permissions = page_permissions();
  config.plugins.updater = updater_settings();
  config.assets = &assets;
  config.dev_url = "http://127.0.0.1:1433";
  return config;
}

}  // namespace orvane

/*
 * Assembles the application's fixed settings in code and answers lookups on them.
 * build_configuration fills one object from the helpers above it: the main window, the page's
 * security policy, its permissions, the updater settings and a drawn icon. content_security_policy
 * later turns the stored directives into header text, adding the script hashes of the page assets
 * that the configuration points to. Those assets are borrowed, so they have to outlive the
 * configuration.
 */
#include "config/builtin_configuration.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "config/build_settings.hpp"

namespace orvane {

// The match is exact and case-sensitive. The pointer refers into `directives`, so it holds only
// while that list is unchanged; null means the directive is absent, which differs from one with
// empty sources.
const std::string* ContentSecurityPolicy::find(std::string_view name) const {
  for (const CspDirective& d : directives) {
    if (d.name == name) return &d.sources;
  }
  return nullptr;
}

// All three conditions must hold, so an empty window or function list refuses everything.
// `local_page` matters only when `local_page_only` is set.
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

// Writes the directives in stored order, as in "base-uri 'none'; connect-src ...". Only script-src
// grows: its own sources come first, then the shared hashes, the hashes for `page_path` and the
// extra sources. These are appended verbatim, so they must arrive in header form, quotes included.
std::string BuiltinConfiguration::content_security_policy(std::string_view page_path,
                                                          std::span<const std::string> extra_script_sources) const {
  std::string header;
  for (const CspDirective& d : csp.directives) {
    if (!header.empty()) header += "; ";
    header += d.name;
    header += ' ';
    header += d.sources;
    if (d.name != "script-src") continue;
    // Without assets the header is still complete, but script-src carries no hashes.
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
  // network origin, and fetches the answers that stream (preview bytes) from
  // the shell's own scheme under /stream/: that path is the only address the
  // page may connect to, so every storage request goes through the commands.
  ContentSecurityPolicy csp{{
      {"base-uri", "'none'"},
      {"connect-src", "orvane://localhost/stream/"},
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
  // Keeps the header's order independent of where a directive is added in the list above.
  std::sort(csp.directives.begin(), csp.directives.end(),
            [](const CspDirective& a, const CspDirective& b) { return a.name < b.name; });
  return csp;
}

PagePermissions page_permissions() {
  PagePermissions p;
  // Must equal the label set in main_window, or allows() refuses every call from that window.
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

// The icon's size when the shell has no preference: large enough for the
// window switcher, small enough to draw in well under a millisecond.
constexpr int kDefaultIconSize = 128;

}  // namespace

// Returns RGBA rows from top to bottom, with colour not multiplied by alpha. A size of zero or
// less gives a 32-pixel icon.
WindowIcon draw_default_icon(int size) {
  if (size <= 0) size = 32;
  // The cast comes first so that the whole product is computed in size_t and not in int.
  WindowIcon icon{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  const double s = size;
  const double corner = 0.22 * s;        // rounded-square tile
  const double ring_outer = 0.31 * s;    // the "O"
  const double ring_inner = 0.185 * s;
  const double dot = 0.07 * s;           // dot at the ring's upper right
  const double dot_x = 0.5 * s + 0.225 * s, dot_y = 0.5 * s - 0.225 * s;
  constexpr int kSamples = 4;            // 4 x 4 supersampling for smooth edges

  auto inside_tile = [&](double x, double y) {
    // dx and dy measure how far a point lies in the corner zone, and are 0 between the corners. At
    // size 128 the corner is 28.16: point (1, 1) gives 27.16 twice, and 1475 exceeds 793, so it is
    // outside.
    double dx = std::max({corner - x, x - (s - corner), 0.0});
    double dy = std::max({corner - y, y - (s - corner), 0.0});
    return dx * dx + dy * dy <= corner * corner;
  };
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      int tile = 0, white = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Samples sit at the centres of a 4 x 4 grid, at offsets 0.125, 0.375, 0.625 and 0.875
          // within the pixel.
          double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          if (!inside_tile(x, y)) continue;
          ++tile;
          double r = std::hypot(x - 0.5 * s, y - 0.5 * s);
          bool on_ring = r <= ring_outer && r >= ring_inner;
          bool on_dot = std::hypot(x - dot_x, y - dot_y) <= dot;
          // The dot is cut out of the ring, not painted: its samples keep the tile's colour.
          if (on_ring && !on_dot) ++white;
        }
      }
      // Vertical gradient from a light to a deep teal; white where the ring is.
      double t = (py + 0.5) / s;
      double base[3] = {14 + (8 - 14) * t, 165 + (116 - 165) * t, 183 + (144 - 183) * t};
      // White is weighed against the samples inside the tile, not all 16, so the tile's rim keeps
      // its full colour and alpha alone carries the coverage. With no sample inside, the guard
      // avoids dividing by zero.
      double w = tile ? static_cast<double>(white) / tile : 0.0;
      std::uint8_t* out = &icon.rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      for (int c = 0; c < 3; ++c) out[c] = static_cast<std::uint8_t>(std::lround(base[c] * (1 - w) + 255 * w));
      // For example, 8 of 16 samples inside give 127.5, rounded to 128.
      out[3] = static_cast<std::uint8_t>(std::lround(255.0 * tile / (kSamples * kSamples)));
    }
  }
  return icon;
}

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
  // Stores the address only, so a temporary must not be passed as `assets`.
  config.assets = &assets;
  config.dev_url = "http://127.0.0.1:1433";
  config.default_icon = draw_default_icon(kDefaultIconSize);
  return config;
}

}  // namespace orvane

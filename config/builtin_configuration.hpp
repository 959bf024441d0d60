// The shell's built-in configuration: the program's identity, the one main
// window, the page's content security policy, the page's permissions, the
// plug-in (updater) settings and the embedded page. Fixed at build time;
// nothing in it changes while the program runs.
//
// Thread-safety: built once by build_configuration(); afterwards read-only and
// safe to share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/page_assets.hpp"

namespace orvane {

struct PackageInfo {
  std::string product_name;  // "Orvane": also the window title and `app_info`'s `name`
  std::string version;       // semantic-version text: `app_info`'s `version`, the updater's current version
  std::string identifier;    // "com.holvern.orvane": data folders and credential-store service
  std::string authors;
  std::string description;
  std::string package_name;  // lower-case product name
};

struct WindowSize {
  double width = 0;   // logical pixels
  double height = 0;

  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// One window of the configuration. Fields not set here keep the shell's
// defaults listed beside them.
struct WindowConfig {
  std::string label;                   // "main"
  std::string url;                     // "index.html", served from the page assets
  std::string title;
  WindowSize inner_size;               // 1280 x 820
  std::optional<WindowSize> min_inner_size;  // 920 x 560
  std::optional<WindowSize> max_inner_size;  // none
  bool create_at_startup = true;       // created when the event loop starts
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;             // native frame and title bar
  bool drag_drop_enabled = true;       // file drops go to the native handler, never to the page
  bool visible = true;
  bool focus = true;
  bool maximized = false;
  bool fullscreen = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  std::optional<std::string> theme;    // none: follows the system theme
  std::string title_bar_style;         // "overlay" (macOS only; other systems keep the native bar)
  bool hidden_title = false;           // macOS only
};

struct CspDirective {
  std::string name;     // "script-src"
  std::string sources;  // one text of sources: "'self'"
};

// Directive name -> sources, sorted by name, each name once. Order carries no meaning.
struct ContentSecurityPolicy {
  std::vector<CspDirective> directives;

  // The sources of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
};

// The page's permission set: the shell's own functions the page may call. The
// program's commands are not subject to it.
struct PagePermissions {
  std::vector<std::string> windows;  // the windows granted: {"main"}
  bool local_page_only = true;       // granted only to the page served from the page assets
  std::vector<std::string> allowed;  // e.g. "event:listen", "window:start-dragging"

  // True when the page of window `window_label` may call the shell function
  // `function` ("event:listen"). `local_page` says whether that window shows the
  // page from the page assets (as opposed to any other origin).
  bool allows(std::string_view window_label, bool local_page, std::string_view function) const;
};

struct UpdaterSettings {
  // One HTTPS address whose path is "/releases/update.json".
  std::vector<std::string> endpoints;
  // Base64 text (152 characters) of a signify-style public-key file (comment line and key line).
  std::string pubkey;
  // An update is accepted only when its signature names the version it was
  // signed for and that equals the version the feed announces.
  bool require_signed_version = true;
  // Installer mode on Windows ("passive": shows progress, asks nothing).
  std::string windows_install_mode;
  // Downgrades, plain-HTTP endpoints and relaxed certificate or host checks
  // have no setting: the updater must keep all of them off.
};

struct PluginSettings {
  UpdaterSettings updater;  // no other plug-in has settings here
};

// A window icon as straight (not premultiplied) RGBA pixels, row by row.
struct WindowIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct BuiltinConfiguration {
  PackageInfo package;
  std::vector<WindowConfig> windows;  // exactly one: "main"
  ContentSecurityPolicy csp;          // without the hashes, which are added per page when served
  PagePermissions permissions;
  PluginSettings plugins;
  const PageAssets* assets = nullptr; // the page; outlives the configuration
  std::string dev_url;                // development builds load the page from here instead
  std::optional<WindowIcon> default_icon;  // the program's icon for every window

  // The window labelled `label`, or nullptr.
  const WindowConfig* window(std::string_view label) const;

  // The "Content-Security-Policy" header text for the HTML document at
  // `page_path` ("/index.html"): every directive "name sources" joined with
  // "; ", with `script-src` extended by the global script hashes, the hashes
  // listed for that page and `extra_script_sources` (sources the shell needs
  // for scripts it injects itself). `style-src` is never extended: a hash there
  // would switch its 'unsafe-inline' off.
  std::string content_security_policy(std::string_view page_path,
                                      std::span<const std::string> extra_script_sources = {}) const;
};

// Shell function names of the page's permission set.
inline constexpr std::string_view kPermEventListen = "event:listen";
inline constexpr std::string_view kPermEventUnlisten = "event:unlisten";
inline constexpr std::string_view kPermAppVersion = "app:version";
inline constexpr std::string_view kPermWindowStartDragging = "window:start-dragging";
inline constexpr std::string_view kPermWindowToggleMaximize = "window:toggle-maximize";
inline constexpr std::string_view kPermWindowInternalToggleMaximize = "window:internal-toggle-maximize";

// The attribute with which the page marks an element as a window drag region.
inline constexpr std::string_view kDragRegionAttribute = "data-orvane-drag-region";

// The program's icon drawn at `size` x `size` pixels; a size of 0 or less
// becomes 32.
WindowIcon draw_default_icon(int size);

// Builds the whole configuration from constants and the page assets. Never
// fails. REQUIRES: `assets` outlives the result (the embedded table does).
BuiltinConfiguration build_configuration(const PageAssets& assets);

}  // namespace orvane

/*
 * Checks what build_configuration() returns, field by field, against literal expected values:
 * identity, window, content security policy, updater settings, permissions and icon. Most tests
 * build from a small hand-made asset table, whose made-up hashes are easy to find in the policy
 * text; one test uses the embedded table to tie the policy to the real script bundle. Each test
 * builds its own configuration, so they share only constant data and can run in any order.
 */
#include "config/builtin_configuration.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "config/build_settings.hpp"

namespace orvane {
namespace {

// Holds the characters `+`, `/` and `=` that base64 text can contain, so the exact comparisons
// below also show that the policy carries them unchanged.
constexpr std::array<std::string_view, 1> kBundleHash{"'sha256-BUNDLE+hash/=='"};
constexpr std::array<std::string_view, 1> kOtherPageHash{"'sha256-other'"};
constexpr std::array<PageAsset, 3> kFiles{{
    {"/index.html", "text/html", {}, 0, "'sha256-html'"},
    {"/assets/index-abc.js", "text/javascript", {}, 0, "'sha256-BUNDLE+hash/=='"},
    {"/assets/index-def.css", "text/css", {}, 0, "'sha256-STYLE'"},
}};
// One page without hashes of its own and one with a single hash, so that global and per-page
// sources can be told apart in the policy text.
constexpr std::array<PageHashes, 2> kPages{{{"/index.html", {}}, {"/other.html", kOtherPageHash}}};
// Only refers to the arrays above. All of them have static storage, which meets
// build_configuration's demand that the assets outlive the result.
const PageAssets kAssets{kFiles, kBundleHash, kPages};

TEST(BuiltinConfigurationTest, CarriesTheIdentity) {
  const BuiltinConfiguration config = build_configuration(kAssets);
  EXPECT_EQ(config.package.product_name, "Orvane");
  EXPECT_EQ(config.package.identifier, "com.holvern.orvane");
  EXPECT_EQ(config.package.package_name, "orvane");
  EXPECT_EQ(config.package.authors, "Orvane contributors");
  EXPECT_EQ(config.package.description,
            "Orvane \xe2\x80\x94 a fast, secure desktop client for Amazon S3 and S3-compatible storage");
  EXPECT_EQ(config.package.version, build_settings::kVersion);
  // Semantic-version text: three dot-separated numbers.
  int major = -1, minor = -1, patch = -1;
  // sscanf returns the number of values it converted, so a text such as "1.2" would give 2 and
  // fail here.
  EXPECT_EQ(std::sscanf(config.package.version.c_str(), "%d.%d.%d", &major, &minor, &patch), 3);
  // Compares addresses: the configuration must point to the caller's table, not to a copy.
  EXPECT_EQ(config.assets, &kAssets);
}

TEST(BuiltinConfigurationTest, DeclaresExactlyTheMainWindow) {
  const BuiltinConfiguration config = build_configuration(kAssets);
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig* w = config.window("main");
  // ASSERT rather than EXPECT, because the checks below dereference the pointer.
  ASSERT_NE(w, nullptr);
  // Labels are matched case-sensitively.
  EXPECT_EQ(config.window("Main"), nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Orvane");
  EXPECT_EQ(w->inner_size, (WindowSize{1280, 820}));
  // An optional compared with a plain value is equal only when it is set, so this also proves that
  // a minimum size exists.
  EXPECT_EQ(w->min_inner_size, (WindowSize{920, 560}));
  EXPECT_FALSE(w->max_inner_size.has_value());
  EXPECT_TRUE(w->create_at_startup);
  EXPECT_TRUE(w->center);
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
  EXPECT_TRUE(w->decorations);
  EXPECT_TRUE(w->drag_drop_enabled);
  EXPECT_TRUE(w->visible && w->focus && w->shadow);
  // Joined with "or", so a single flag that is on fails the check.
  EXPECT_FALSE(w->maximized || w->fullscreen || w->transparent || w->always_on_top || w->skip_taskbar);
  EXPECT_FALSE(w->theme.has_value());
  EXPECT_EQ(w->title_bar_style, "overlay");
  EXPECT_TRUE(w->hidden_title);
}

TEST(BuiltinConfigurationTest, PolicyHasEveryDirectiveOnce) {
  const BuiltinConfiguration config = build_configuration(kAssets);
  struct Case {
    std::string_view name;
    std::string_view sources;
  };
  constexpr Case kCases[] = {
      {"base-uri", "'none'"},          {"connect-src", "orvane://localhost/stream/"},
      {"default-src", "'self'"},       {"font-src", "'self' data:"},
      {"form-action", "'none'"},       {"frame-ancestors", "'none'"},
      {"frame-src", "blob:"},          {"img-src", "'self' data: blob:"},
      {"media-src", "'self' blob:"},   {"object-src", "'none'"},
      {"script-src", "'self'"},        {"style-src", "'self' 'unsafe-inline'"},
  };
  // Together with the two loops this pins the exact set: 12 entries, no name twice and each of the
  // 12 expected names present leaves no room for an unexpected directive.
  EXPECT_EQ(config.csp.directives.size(), std::size(kCases));
  std::set<std::string> names;
  // insert() reports false in `second` when the name is already in the set.
  for (const CspDirective& d : config.csp.directives) EXPECT_TRUE(names.insert(d.name).second) << d.name;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string* sources = config.csp.find(c.name);
    ASSERT_NE(sources, nullptr);
    EXPECT_EQ(*sources, c.sources);
  }
}

TEST(BuiltinConfigurationTest, ServedPolicyAddsTheBundleHashToScriptsOnly) {
  const BuiltinConfiguration config = build_configuration(kAssets);
  // The page's own hash list is empty and no extra sources are passed, so `script-src` gains just
  // the global bundle hash. Comparing the whole text also fixes the order of the directives and
  // the "; " between them.
  EXPECT_EQ(config.content_security_policy("/index.html"),
            "base-uri 'none'; connect-src orvane://localhost/stream/; default-src 'self'; font-src 'self' data:; "
            "form-action 'none'; frame-ancestors 'none'; frame-src blob:; img-src 'self' data: blob:; "
            "media-src 'self' blob:; object-src 'none'; script-src 'self' 'sha256-BUNDLE+hash/=='; "
            "style-src 'self' 'unsafe-inline'");

  const std::array<std::string, 1> extra{"'sha256-shell-script'"};
  const std::string other = config.content_security_policy("/other.html", extra);
  // Fixes the order of the added sources: global hash, page hash, then the caller's extra one. The
  // closing semicolon in the searched text shows that nothing follows them.
  EXPECT_NE(other.find("script-src 'self' 'sha256-BUNDLE+hash/==' 'sha256-other' 'sha256-shell-script';"),
            std::string::npos)
      << other;
  // The style sheet's hash never reaches style-src: it would switch 'unsafe-inline' off.
  EXPECT_EQ(other.find("STYLE"), std::string::npos);
  EXPECT_NE(other.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST(BuiltinConfigurationTest, ServedPolicyCarriesTheEmbeddedBundleHash) {
  const PageAssets& embedded = embedded_page_assets();
  const BuiltinConfiguration config = build_configuration(embedded);
  // Must hold before element 0 is read below.
  ASSERT_EQ(embedded.script_hashes.size(), 1u);
  const std::string header = config.content_security_policy("/index.html");
  EXPECT_NE(header.find("script-src 'self' " + std::string(embedded.script_hashes[0]) + ";"), std::string::npos)
      << header;
}

// Decodes base64 text with OpenSSL; malformed text gives an empty string, which then fails the
// callers' checks.
std::string base64_decode(const std::string& text) {
  // Four characters decode to three bytes, so 152 characters need 114; the buffer gets 117.
  std::string out(3 * text.size() / 4 + 3, '\0');
  // EVP_DecodeBlock counts padding as decoded zero bytes, so the returned length can be up to two
  // too long; the loop below takes them off.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // padding
  return out;
}

TEST(BuiltinConfigurationTest, UpdaterPointsAtTheReleaseFeedWithASigningKey) {
  // Binding a reference to a member of the temporary configuration keeps the whole temporary alive
  // until the end of the test.
  const UpdaterSettings& u = build_configuration(kAssets).plugins.updater;
  ASSERT_EQ(u.endpoints.size(), 1u);
  EXPECT_EQ(u.endpoints[0], "https://" + std::string(build_settings::kUpdateServer) + "/releases/update.json");
  EXPECT_TRUE(u.require_signed_version);
  EXPECT_EQ(u.windows_install_mode, "passive");

  // A signify-style public-key file: a comment line, then the key line.
  EXPECT_EQ(u.pubkey.size(), 152u);
  const std::string file = base64_decode(u.pubkey);
  const auto newline = file.find('\n');
  // The key line is cut out relative to this position, so the test stops when there is no line
  // break.
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: ")) << file;
  // Takes the text between the first line break and the next. Without a second one, find() gives
  // npos, the count becomes huge and substr() stops at the end of the text. A result of 42 bytes
  // corresponds to 56 base64 characters.
  EXPECT_EQ(base64_decode(file.substr(newline + 1, file.find('\n', newline + 1) - newline - 1)).size(), 42u);
}

TEST(BuiltinConfigurationTest, PermitsThePageOnlyItsShellFunctions) {
  const PagePermissions& p = build_configuration(kAssets).permissions;
  struct Case {
    std::string_view window;
    bool local;
    std::string_view function;
    bool allowed;
  };
  // Six granted functions, then five that are not granted. The last two rows repeat the granted
  // "event:listen" and change one condition each, a page that is not local and another window, so
  // a refusal there can come only from that condition.
  constexpr Case kCases[] = {
      {"main", true, kPermEventListen, true},
      {"main", true, kPermEventUnlisten, true},
      {"main", true, kPermAppVersion, true},
      {"main", true, kPermWindowStartDragging, true},
      {"main", true, kPermWindowToggleMaximize, true},
      {"main", true, kPermWindowInternalToggleMaximize, true},
      {"main", true, "clipboard:write-text", false},
      {"main", true, "dialog:open", false},
      {"main", true, "opener:open-url", false},
      {"main", true, "updater:check", false},
      {"main", true, "window-state:save", false},
      {"main", false, kPermEventListen, false},
      {"other", true, kPermEventListen, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.window) + " " + std::string(c.function));
    EXPECT_EQ(p.allows(c.window, c.local, c.function), c.allowed);
  }
}

TEST(DefaultIconTest, DrawsAnOpaqueTileWithTransparentCorners) {
  struct Case {
    int asked;
    int size;
  };
  // The last two rows cover the fallback: sizes 0 and -5 both give a 32-pixel icon.
  constexpr Case kCases[] = {{128, 128}, {48, 48}, {0, 32}, {-5, 32}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.asked);
    const WindowIcon icon = draw_default_icon(c.asked);
    ASSERT_EQ(icon.width, c.size);
    ASSERT_EQ(icon.height, c.size);
    // ASSERT, because `alpha` below indexes the buffer on the strength of this size.
    ASSERT_EQ(icon.rgba.size(), static_cast<std::size_t>(c.size) * c.size * 4);
    // Alpha is the fourth byte of a pixel. At size 48 the centre (24, 24) is pixel 24 * 48 + 24 =
    // 1176, so its alpha is at byte 4707.
    auto alpha = [&](int x, int y) { return icon.rgba[(static_cast<std::size_t>(y) * c.size + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(c.size - 1, c.size - 1), 0);
    EXPECT_EQ(alpha(c.size / 2, c.size / 2), 255);
    // The middle of the second row is already opaque, so the transparency belongs to the corners
    // and is not a margin around the tile.
    EXPECT_EQ(alpha(c.size / 2, 1), 255);
  }
  const auto config = build_configuration(kAssets);
  ASSERT_TRUE(config.default_icon.has_value());
  EXPECT_GT(config.default_icon->width, 0);
}

}  // namespace
}  // namespace orvane

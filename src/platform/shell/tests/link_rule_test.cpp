#include "platform/shell/link_rule.hpp"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

struct LinkCase {
  const char* name;
  LinkActivation link;
  bool external;
};

LinkActivation click(std::string_view url, bool new_window) {
  LinkActivation link;
  link.button = 1;
  link.new_window = new_window;
  link.url = url;
  return link;
}

TEST(LinkRule, TableOfClicks) {
  auto with = [](LinkActivation link, auto change) {
    change(link);
    return link;
  };
  const LinkCase cases[] = {
      {"blank https", click("https://example.com/", true), true},
      {"blank http", click("http://example.com/", true), true},
      {"blank mailto", click("mailto:someone@example.com", true), true},
      {"blank tel", click("tel:+123", true), true},
      {"scheme case-insensitive", click("HTTPS://example.com/", true), true},
      {"same-tab without modifier", click("https://example.com/", false), false},
      {"ctrl held", with(click("https://example.com/", false), [](auto& l) { l.ctrl = true; }), true},
      {"shift held", with(click("https://example.com/", false), [](auto& l) { l.shift = true; }), true},
      {"meta held", with(click("https://example.com/", true), [](auto& l) { l.meta = true; }), false},
      {"alt held", with(click("https://example.com/", true), [](auto& l) { l.alt = true; }), false},
      {"middle button", with(click("https://example.com/", true), [](auto& l) { l.button = 2; }), false},
      {"file scheme", click("file:///etc/passwd", true), false},
      {"javascript scheme", click("javascript:alert(1)", true), false},
      {"custom scheme", click("orvane://localhost/x", true), false},
      {"no scheme", click("/relative", true), false},
  };
  for (const auto& c : cases) EXPECT_EQ(opens_externally(c.link), c.external) << c.name;
}

TEST(LinkRule, AppOrigin) {
  const std::pair<const char*, bool> cases[] = {
      {"orvane://localhost/", true},
      {"orvane://localhost/index.html?x=1#y", true},
      {"orvane://localhost", true},
      {"ORVANE://LOCALHOST/", true},
      {"orvane://localhost:8080/", false},
      {"orvane://user@localhost/", false},
      {"orvane://localhost.evil/", false},
      {"orvane://other/", false},
      {"https://localhost/", false},
      {"blob:orvane://localhost/abc", false},
      {"orvane:/localhost/", false},
      {"", false},
  };
  for (auto [url, expected] : cases) EXPECT_EQ(is_app_url(url), expected) << url;
}

}  // namespace
}  // namespace orvane::shell

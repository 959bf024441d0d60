/*
 * Checks the rules that sort URLs by where they may go, each as a table of inputs and expected
 * answers. One decides whether a click leaves for an outside program, one strips attachment fields
 * from mail links, and the rest tell the app's own pages and page-internal documents from
 * everything else. The tables share no state, and each expectation prints its row's name or URL,
 * so a failure points to its row.
 */
#include "platform/shell/link_rule.hpp"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

struct LinkCase {
  const char* name;
  LinkActivation link;
  bool external;
};

// Builds a press of button 1 and leaves the modifier keys at LinkActivation's defaults; the rows
// without a modifier count on those being off.
LinkActivation click(std::string_view url, bool new_window) {
  LinkActivation link;
  link.button = 1;
  link.new_window = new_window;
  link.url = url;
  return link;
}

TEST(LinkRule, TableOfClicks) {
  // Takes the link by value, so a change touches only that row's copy.
  auto with = [](LinkActivation link, auto change) {
    change(link);
    return link;
  };
  // The starting link of a row matters. Ctrl and shift are set on a same-tab link, which stays
  // inside by itself, so true shows that the key is enough. Meta, alt and the middle button are
  // set on a new-window link, which would go out, so false shows that they veto it.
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

// Some mail programs attach the local file an "attach" field names; a page
// must not be able to mail the user's files away.
TEST(LinkRule, MailLinksLoseTheirAttachments) {
  // Field names are compared whole, in any letter case and after percent-decoding: att%61ch reads
  // as attach and goes, while attached stays, as does attach=x inside a subject's value. When no
  // field is left the question mark goes too; a fragment is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:a@b.c?subject=hi&attach=/home/u/.ssh/id_rsa&body=x", "mailto:a@b.c?subject=hi&body=x"},
      {"MAILTO:a@b.c?ATTACHMENT=file:///etc/passwd", "MAILTO:a@b.c"},
      {"mailto:a@b.c?att%61ch=/etc/passwd&cc=d@e.f#frag", "mailto:a@b.c?cc=d@e.f#frag"},
      {"mailto:a@b.c?attach&attach=x&attached=y", "mailto:a@b.c?attached=y"},
      {"mailto:a@b.c?subject=attach=x", "mailto:a@b.c?subject=attach=x"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"https://example.com/?attach=x", "https://example.com/?attach=x"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(without_mail_attachments(url), expected) << url;
}

TEST(LinkRule, AppOrigin) {
  // The whole authority must match, so a port, a user or a longer host name fails. A blob URL
  // fails here even when it wraps the app's origin.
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

TEST(LinkRule, OwnOriginAndPageInternalDocuments) {
  // The development server's origin stands for the app's in development builds.
  constexpr std::string_view kDev = "http://127.0.0.1:1433";
  // An origin must end where the URL's authority ends: port 14330 begins with 1433 and still
  // fails. An empty origin matches nothing.
  struct Case {
    std::string_view url, origin;
    bool on_origin, internal;
  } cases[] = {
      {"http://127.0.0.1:1433/", kDev, true, false},
      {"http://127.0.0.1:1433", kDev, true, false},
      {"HTTP://127.0.0.1:1433/src/main.tsx?t=1", kDev, true, false},
      {"http://127.0.0.1:14330/", kDev, false, false},
      {"http://127.0.0.1:1433.evil/", kDev, false, false},
      {"http://127.0.0.1/", kDev, false, false},
      {"blob:http://127.0.0.1:1433/5c1e", kDev, false, true},
      {"blob:orvane://localhost/5c1e", "orvane://localhost", false, true},
      {"blob:orvane://localhost.evil/5c1e", "orvane://localhost", false, false},
      {"blob:https://example.com/5c1e", "orvane://localhost", false, false},
      {"blob:orvane://localhost", "orvane://localhost", false, false},
      {"about:blank", "orvane://localhost", false, true},
      {"about:srcdoc", "orvane://localhost", false, true},
      {"about:blank#x", "orvane://localhost", false, false},
      {"data:text/html,x", "orvane://localhost", false, false},
      {"orvane://localhost/index.html", "", false, false},
  };
  // Both questions are asked of every row because the answers exclude each other: a blob made by
  // the origin is internal, yet not on it.
  for (const auto& c : cases) {
    EXPECT_EQ(is_on_origin(c.url, c.origin), c.on_origin) << c.url << " on " << c.origin;
    EXPECT_EQ(is_page_internal(c.url, c.origin), c.internal) << c.url << " on " << c.origin;
  }
}

}  // namespace
}  // namespace orvane::shell

// The rules that keep the page on the app's origin and hand its external
// links to the system. Pure functions, no GTK.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace orvane::shell {

// A link activation as the web view reports it.
struct LinkActivation {
  int button = 0;  // 1 = primary
  bool ctrl = false, shift = false, meta = false, alt = false;
  // The link asked for a new browsing context (target "_blank").
  bool new_window = false;
  std::string_view url;
};

// True when the link goes to the system's handler: a primary-button click
// (one the page did not cancel; a cancelled click never reaches the shell),
// made without Meta or Alt, on a link whose target is "_blank" or with Ctrl
// or Shift held, whose scheme is http, https, mailto or tel.
bool opens_externally(const LinkActivation& link);

// True for a URL on the app's own origin: scheme "orvane", host "localhost",
// no port and no user info (compared case-insensitively for scheme and host).
bool is_app_url(std::string_view url);

// True for a URL on `origin` ("scheme://host[:port]", no trailing slash): the
// origin compared case-insensitively, then the end of the URL or one of "/?#".
bool is_on_origin(std::string_view url, std::string_view origin);

// What a sub-frame of the page on `origin` may show besides that origin:
// blob: URLs the page made itself (the preview frame) and empty documents.
bool is_page_internal(std::string_view url, std::string_view origin);

// The URL's scheme in lower case, without the colon; empty when it has none.
std::string_view url_scheme(std::string_view url);

// `url` as it may go to the system's handler: for a mailto link, the header
// fields "attach" and "attachment" are removed (names compared after
// percent-decoding, in any case), since some mail programs attach the local
// file they name; every other URL is returned unchanged.
std::string without_mail_attachments(std::string_view url);

}  // namespace orvane::shell

// Keeps every web view on the app's origin: navigations elsewhere and new
// windows are refused, and the page's external links go to the system's
// handler under the link rule (link_rule.hpp).
#include <string>

#include "lib/log.hpp"
#include "platform/shell/link_rule.hpp"
#include "platform/shell/shell_impl.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell::navigation";

// What a frame of the page may show besides the app's origin: blob: URLs the
// page made itself (the preview frame) and empty documents.
bool is_page_internal(std::string_view url) {
  return url.starts_with("blob:orvane://localhost/") || url == "about:blank" || url == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* shell = static_cast<ShellImpl*>(data);
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri_text = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_text ? uri_text : "";
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

  if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      shell->open_external_links) {
    guint modifiers = webkit_navigation_action_get_modifiers(action);
    LinkActivation link;
    link.button = static_cast<int>(webkit_navigation_action_get_mouse_button(action));
    link.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
    link.shift = (modifiers & GDK_SHIFT_MASK) != 0;
    link.alt = (modifiers & GDK_MOD1_MASK) != 0;
    link.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
    link.new_window = new_window;
    link.url = uri;
    if (opens_externally(link)) {
      webkit_policy_decision_ignore(decision);
      std::string error;
      if (!shell->handle->opener().open_url(uri, &error)) {
        log::warn(kTarget, "failed to open a link", {{"error", error}});
      }
      return TRUE;
    }
  }

  if (!new_window && (is_app_url(uri) || is_page_internal(uri))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  log::debug(kTarget, new_window ? "refused a new window" : "refused a navigation away from the app");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void ShellImpl::install_navigation(WindowEntry& entry) {
  g_signal_connect(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(entry.view, "create", G_CALLBACK(on_create), this);
}

}  // namespace orvane::shell

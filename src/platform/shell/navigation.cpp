// Keeps every web view on the app's origin: navigations elsewhere, new
// windows and downloads are refused, and the page's external links go to the
// system's handler under the link rule (link_rule.hpp).
#include <string>

#include "lib/log.hpp"
#include "platform/shell/link_rule.hpp"
#include "platform/shell/shell_impl.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell::navigation";

// The response of a frame's document. A navigation decision cannot tell the
// top frame from a sub-frame; the response decision can, so this is where a
// top document from elsewhere (a blob: URL, or an empty document) is stopped.
// A response the view cannot show would become a download: refused too.
gboolean decide_response(ShellImpl& shell, WebKitResponsePolicyDecision* decision) {
  const gchar* uri_text = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  std::string_view uri = uri_text ? uri_text : "";
  if (webkit_response_policy_decision_is_main_frame_main_resource(decision) && !shell.is_own_url(uri)) {
    log::warn(kTarget, "refused a top document from outside the app");
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) {
    const gchar* type = webkit_uri_response_get_mime_type(webkit_response_policy_decision_get_response(decision));
    log::warn(kTarget, "refused a response the view cannot show", {{"type", type ? type : ""}});
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return decide_response(*shell, WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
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

  // A navigation decision cannot tell the top frame from a sub-frame: the
  // page-internal documents pass here and decide_response keeps them out of
  // the top frame.
  if (!new_window && (shell->is_own_url(uri) || is_page_internal(uri, shell->page_origin))) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  log::info(kTarget, new_window ? "refused a new window" : "refused a navigation away from the app");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Last line of defence for documents that commit without a response to
// decide on (an empty document): a top document outside the app's origin is
// replaced by the app's page at once.
void on_top_document_committed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  if (load_event != WEBKIT_LOAD_COMMITTED) return;
  auto* shell = static_cast<ShellImpl*>(data);
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri && shell->is_own_url(uri)) return;
  auto* entry = shell->entry_for_view(view);
  if (!entry) return;
  log::warn(kTarget, "a top document from outside the app committed; loading the app's page again");
  webkit_web_view_load_uri(view, shell->page_url(entry->config).c_str());
}

// The page never saves a file by itself: every save goes through the
// program's commands, which ask the user where. A download WebKit starts (a
// link with `download`, a navigation the response decision let through) is
// cancelled before it can pick a destination.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  log::warn(kTarget, "refused a download started by the page");
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* refused, gchar*, gpointer) -> gboolean {
                     webkit_download_cancel(refused);
                     return TRUE;  // handled: no destination is ever set
                   }),
                   nullptr);
  webkit_download_cancel(download);
}

}  // namespace

void ShellImpl::install_navigation(WindowEntry& entry) {
  g_signal_connect(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(entry.view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_top_document_committed), this);
}

void ShellImpl::refuse_downloads() {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

}  // namespace orvane::shell

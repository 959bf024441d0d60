// The app's own scheme: serves the embedded page files at
// "orvane://localhost/", with the content security policy on HTML documents.
// The scheme is registered as secure (so the page is a secure context) and
// CORS-enabled.
#include <libsoup/soup.h>

#include <string>

#include "lib/log.hpp"
#include "platform/shell/shell_impl.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell::scheme";

void finish_not_found(WebKitURISchemeRequest* request, const std::string& path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", path.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* path_text = webkit_uri_scheme_request_get_path(request);
  std::string path = path_text && *path_text ? path_text : "/";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  bool on_origin = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0 && g_uri_get_port(parsed) == -1 &&
                   g_uri_get_userinfo(parsed) == nullptr;
  if (parsed) g_uri_unref(parsed);
  if (!on_origin) {
    finish_not_found(request, path);
    return;
  }
  if (path == "/") path = "/index.html";
  auto asset = shell->config.load_asset(path);
  if (!asset) {
    log::debug(kTarget, "no page file", {{"path", path}});
    finish_not_found(request, path);
    return;
  }
  auto size = asset->bytes.size();
  auto* owned = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                             owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (asset->mime_type.starts_with("text/html") && shell->config.content_security_policy) {
    auto csp = shell->config.content_security_policy(path);
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void ShellImpl::register_scheme() {
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace orvane::shell

// The app's own scheme: serves the embedded page files at
// "orvane://localhost/", with the content security policy on HTML documents,
// and the answers the page fetches as streams at
// "orvane://localhost/stream/<command>?args=<JSON, percent-encoded>".
// The scheme is registered as secure (so the page is a secure context) and
// CORS-enabled.
#include <libsoup/soup.h>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "lib/json_reader.hpp"
#include "lib/log.hpp"
#include "platform/shell/shell_impl.hpp"
#include "platform/shell/streamed_answer.hpp"

namespace orvane::shell {
namespace {

constexpr std::string_view kTarget = "orvane_lib::shell::scheme";

void finish_not_found(WebKitURISchemeRequest* request, const std::string& path) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file at %s", path.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

constexpr std::string_view kStreamPrefix = "/stream/";
// The header through which the bridge's script proves a stream request is
// the app's page's own; nothing else on the page knows its value.
constexpr char kTokenHeader[] = "X-Orvane-Token";

void finish_text(WebKitURISchemeRequest* request, guint status, const char* reason, const std::string& json) {
  GBytes* bytes = g_bytes_new(json.data(), json.size());
  GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(json.size()));
  g_object_unref(body);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The argument text of a stream request: its query is exactly "args=" and
// the percent-encoded JSON; none when it is anything else.
std::optional<std::string> stream_arguments(const char* query) {
  static constexpr std::string_view kArgs = "args=";
  if (query == nullptr) return std::nullopt;
  std::string_view text(query);
  if (!text.starts_with(kArgs) || text.find('&') != std::string_view::npos) return std::nullopt;
  const std::string escaped(text.substr(kArgs.size()));
  // Refuses a malformed escape and an escaped NUL.
  gchar* plain = g_uri_unescape_string(escaped.c_str(), nullptr);
  if (plain == nullptr) return std::nullopt;
  std::string result(plain);
  g_free(plain);
  return result;
}

// A request for a command's answer as a stream. It is checked as the
// bridge checks a command call (only the app's own page, holding the
// bridge's token), and its arguments go through the same reader and the
// command's own decoders; nothing of the address reaches a response header.
void answer_stream_request(ShellImpl& shell, WebKitURISchemeRequest* request, std::string_view path,
                           const char* query) {
  const std::string command(path.substr(kStreamPrefix.size()));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* token = headers ? soup_message_headers_get_one(headers, kTokenHeader) : nullptr;
  if (g_strcmp0(method, "GET") != 0 ||
      !shell.is_own_page_request(webkit_uri_scheme_request_get_web_view(request),
                                 token ? std::optional<std::string_view>(token) : std::nullopt)) {
    log::warn(kTarget, "refused a stream request from outside the app's page", {{"command", command}});
    finish_text(request, 403, "Forbidden", nlohmann::json("the command bridge only serves the app's own page").dump());
    return;
  }
  const bool named = !command.empty() && std::all_of(command.begin(), command.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
  });
  auto text = stream_arguments(query);
  if (!named || !text) {
    finish_text(request, 400, "Bad Request",
                nlohmann::json(fmt::format("invalid args for command {}: not JSON", named ? command : "")).dump());
    return;
  }
  auto parsed = parse_json_checked(*text);
  if (!parsed) {
    bool limit = parsed.error() == "recursion limit exceeded" || parsed.error().starts_with("the text is longer");
    finish_text(request, 400, "Bad Request",
                nlohmann::json(fmt::format("invalid args for command {}: {}", command, limit ? parsed.error() : "not JSON"))
                    .dump());
    return;
  }
  auto answer = std::make_shared<StreamedAnswer>(request);
  InvokeCall call;
  call.command = command;
  call.payload = std::move(parsed->root);
  call.resolver = answer;
  call.body = answer;
  if (!shell.stream_handler || !shell.stream_handler(*shell.handle, call)) {
    answer->reject(nlohmann::json(fmt::format("Command {} not found", command)));
  }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<ShellImpl*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const gchar* path_text = webkit_uri_scheme_request_get_path(request);
  std::string path = path_text && *path_text ? path_text : "/";
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  bool on_origin = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0 && g_uri_get_port(parsed) == -1 &&
                   g_uri_get_userinfo(parsed) == nullptr;
  if (on_origin && std::string_view(g_uri_get_path(parsed)).starts_with(kStreamPrefix)) {
    answer_stream_request(*shell, request, g_uri_get_path(parsed), g_uri_get_query(parsed));
    g_uri_unref(parsed);
    return;
  }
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

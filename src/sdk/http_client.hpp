// HttpClient: blocking HTTP/1.1 requests over libcurl with one shared
// connection cache (connections, DNS answers, TLS sessions) per client.
//
// Request bodies come from memory or from a byte range of a file; response
// bodies go to memory, to a file (at an offset) or to a callback, so an object
// never has to fit in memory. A request stops early when its cancellation
// token fires (libcurl's progress callback), when connecting takes longer than
// the connect timeout, when the transfer stalls (fewer than
// `stall_min_bytes_per_sec` for `stall_timeout` while the request body is
// being sent or the response is arriving; the wait between the end of the
// request and the first response byte is the server's working time and is
// never a stall), or when that wait for the first response byte exceeds
// `first_byte_timeout` (every request: S3 answers a copy or a completion
// that takes long at once and keeps the connection alive with white space
// while it works, so a server silent past the limit is one that will not
// answer). Proxies come from the
// environment (http_proxy, https_proxy, no_proxy); TLS uses the system CA
// bundle and always verifies the peer.
//
// Thread-safety: an HttpClient is a cheap shared handle; send() may be called
// concurrently from any number of threads (each thread reuses its own easy
// handle; the connection cache is shared under locks and holds up to
// `max_connections` idle connections).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/cancellation.hpp"

namespace orvane::sdk {

// Ordered header list; names compare case-insensitively. Keeps duplicates.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries) : entries_(entries) {}

  // First value of `name`, if any.
  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every header called `name` by one with `value`.
  void set(std::string_view name, std::string_view value);
  // Appends without touching existing ones.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// A request body. A file body sends `length` bytes starting at `offset`; the
// file is opened for each attempt, so a retried request re-reads from the start.
struct MemoryBody {
  std::string data;
  // When set, the body is this shared buffer instead of `data` (no copy is
  // made of it on its way to the connection).
  std::shared_ptr<const std::string> shared;
  std::string_view view() const { return shared ? std::string_view(*shared) : std::string_view(data); }
};
struct FileRangeBody {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
using RequestBody = std::variant<std::monostate, MemoryBody, FileRangeBody>;
std::uint64_t body_length(const RequestBody& body);

// Where a response body goes. Only 2xx response bodies reach a file or
// callback sink; an error response body (status >= 300) is always collected
// in HttpResponse::body so the caller can parse the error document.
struct MemorySink {};
struct FileSink {
  std::filesystem::path path;
  std::uint64_t offset = 0;   // where the first byte is written
  bool truncate = false;      // truncate the file to `offset` before writing
  bool create = true;         // create the file when missing (mode 0600)
};
// Called with each chunk; return false to stop reading. The transfer then ends
// as TransportErrorKind::Aborted, or, with `stop_is_success`, as a response
// marked `stopped` (a caller that wanted only a prefix of the body).
struct CallbackSink {
  std::function<bool(std::string_view)> on_data;
  // Called once with the status and headers of a 2xx response, before its
  // first body byte (or at its end when the body is empty); false stops
  // like on_data.
  std::function<bool(int status, const HttpHeaders& headers)> on_headers;
  bool stop_is_success = false;
};
using ResponseSink = std::variant<MemorySink, FileSink, CallbackSink>;

// Sends the request body aws-chunked: "hex-size[extension]\r\n data \r\n"
// per chunk, then a last empty chunk, trailer lines and an empty line. The
// extension and trailer are the caller's (chunk signatures, a checksum
// computed while the body streams). Content-Length is the encoded length.
struct AwsChunkedEncoding {
  std::size_t chunk_size = 256 * 1024;   // every chunk but the last (at least 8 KiB)
  // Text after the hex size (";chunk-signature=..."), given the chunk's data
  // (empty for the last chunk); every one is `extension_length` long.
  std::function<std::string(std::string_view data)> extension;
  std::size_t extension_length = 0;
  // The trailer lines, each ending in CRLF, asked for after the last data
  // chunk has gone through `extension`; `trailer_length` long.
  std::function<std::string()> trailer;
  std::size_t trailer_length = 0;
  // Sees every data byte in order, before `extension` sees its chunk.
  std::function<void(std::string_view data)> on_data;
  // The body is sent again from its first byte: start the running state over.
  std::function<void()> restart;

  std::uint64_t encoded_length(std::uint64_t data_length) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;         // absolute, already percent-encoded
  HttpHeaders headers;
  RequestBody body;
  ResponseSink sink;
  // Called now and then with bytes sent and received so far (this attempt).
  std::function<void(std::uint64_t sent, std::uint64_t received)> progress;
  // Sees every chunk of a 2xx response body as it is delivered to the sink,
  // with the response headers (for checksums computed while streaming).
  std::function<void(const HttpHeaders& headers, std::string_view chunk)> on_body;
  // HEAD-like: do not expect a body even when Content-Length says so.
  bool no_body = false;
  // Sent at most once (a request that is not safe to repeat: creating or
  // completing a multipart upload, a copy). It goes out on a connection of
  // its own, so libcurl's silent resend after a reused connection died
  // never applies, and a second start of it is refused: a lost answer fails
  // as Receive with request_sent set, and the caller decides.
  bool send_once = false;
  // When set, `body` goes out aws-chunked (see AwsChunkedEncoding).
  std::shared_ptr<const AwsChunkedEncoding> aws_chunked;
  // This request's limit on the wait for the first byte of its answer, in
  // place of the client's `first_byte_timeout` (a request whose server does
  // work in proportion to its size before it answers). Zero disables it.
  std::optional<std::chrono::milliseconds> first_byte_timeout;
};

// An error response body (status >= 300) is kept up to this size; the rest
// is read and dropped.
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;                 // memory sink, or an error response body (first 64 KiB)
  std::uint64_t body_bytes = 0;     // bytes delivered to the sink
  bool stopped = false;             // a callback sink with stop_is_success ended the body early
};

enum class TransportErrorKind {
  Cancelled,        // the token fired
  ConnectTimeout,   // connecting took longer than the connect timeout
  StallTimeout,     // the transfer stalled, no answer came in time, or the overall timeout elapsed
  Resolve,          // host name could not be resolved
  Connect,          // connection refused / unreachable
  Tls,              // handshake or certificate failure
  Send,             // failed while sending (connection reset, ...)
  Receive,          // failed while receiving (connection cut, empty reply)
  PartialBody,      // the body ended before Content-Length
  BodySource,       // the request body file could not be read
  BodySink,         // the response file could not be written
  Aborted,          // a callback sink asked to stop
  InvalidRequest,   // bad URL or option
  Other,
};

std::string_view transport_error_kind_name(TransportErrorKind kind);

struct TransportError {
  TransportErrorKind kind = TransportErrorKind::Other;
  int curl_code = 0;        // the CURLcode, 0 when not from libcurl
  std::string message;      // libcurl's error buffer text or the I/O error
  // Body bytes delivered to the sink before the failure (a download can
  // resume from here), and the status and headers of the response they
  // belonged to (ETag, Content-Length, Content-Range, Last-Modified, ...).
  std::uint64_t body_bytes = 0;
  int status = 0;
  HttpHeaders headers;
  // The request body was sent (in part or whole): the server may have acted
  // on it. False for failures while resolving or connecting.
  bool request_sent = false;

  bool is_timeout() const {
    return kind == TransportErrorKind::ConnectTimeout || kind == TransportErrorKind::StallTimeout;
  }
  // Worth another attempt (everything but cancellation, abort, bad request and local file errors).
  bool is_retryable() const;
};

using HttpResult = std::expected<HttpResponse, TransportError>;

// The first-byte limit that new HttpOptions start with (60 s). Only an
// automated test run changes it, once, before any client is built: tests that
// hold a request open on purpose must not race the limit on a loaded machine,
// and one test shortens it to watch it fire.
std::chrono::milliseconds default_first_byte_timeout();
void set_default_first_byte_timeout(std::chrono::milliseconds limit);

// Whether a send-once request takes a connection of its own (always, outside
// tests). A test turns it off to see the refusal of a second start at work
// by itself; each of the two guards must hold without the other.
void set_send_once_fresh_connection_for_testing(bool fresh);

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // A transfer that moves fewer than `stall_min_bytes_per_sec` bytes per
  // second for this long is abandoned. Zero disables the check. The wait for
  // the first response byte after the request was sent does not count.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  long stall_min_bytes_per_sec = 1;
  // The longest wait, once connected and the request is sent, for the first
  // byte of the answer; a server that accepts a request and never answers
  // fails it as a StallTimeout. Zero disables the limit. "Sent" means it has
  // left this machine: the clock starts when the socket's send queue has
  // drained, not when libcurl has handed the last body byte to the socket
  // (a server reading a large body slowly is not yet answering, and the
  // queue draining counts as bytes moving for the stall check).
  std::chrono::milliseconds first_byte_timeout{default_first_byte_timeout()};
  // Idle connections kept for reuse; size it to the number of requests in
  // flight at once.
  long max_connections = 32;
  // Overall limit per request; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // CA bundle override (PEM file); empty means the system bundle.
  std::string ca_file;
  std::string user_agent = "orvane";
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;

  const HttpOptions& options() const;

  // Sends one request and waits for the whole response. A non-2xx status is a
  // response, not a TransportError.
  HttpResult send(const HttpRequest& request, const rt::CancellationToken& cancel) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Percent-encodes per RFC 3986 (unreserved characters kept); `/` kept when
// `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash = false);
std::string uri_decode(std::string_view text);

// The parts of an absolute http(s) URL. `host` has no port and no brackets
// for IPv6; `port` is 0 when the URL names none. `path` and `query` stay
// percent-encoded as given ("/" when the URL has no path).
struct UrlParts {
  std::string scheme;
  std::string host;
  int port = 0;
  std::string path;
  std::string query;
  // "host" or "host:port" (port only when not the scheme's default); IPv6 in brackets.
  std::string authority() const;
};
std::optional<UrlParts> parse_url(std::string_view url);

// A connection's endpoint URL as the S3 client reaches it. This is the one
// reading of an endpoint text: the profile rule, the import's consent and
// the client's construction all go through parse_endpoint_url, so an
// endpoint that passes the rule is the one the client connects to and the
// host the user consents to is the host it reaches.
struct EndpointUrl {
  std::string scheme;         // lower case; any scheme ("ftp", "mailto")
  bool has_userinfo = false;  // an "@" before the host, even with nothing before it
  bool has_query = false;     // a "?", even a bare one
  bool has_fragment = false;  // a "#", even a bare one
  // For "http" and "https": the host in lower case, an IPv4 address in its
  // dotted form whatever way it was written ("2130706433", "0x7f.1" are
  // "127.0.0.1"), an IPv6 address in its shortest form; the path as written.
  UrlParts parts;
};
// Reads "scheme://host[:port][/path][?query][#fragment]". For a scheme
// other than http and https only the scheme is read (such endpoints are
// refused by name). Nothing when the text is no such URL, or when it holds
// what would be read two ways: white space or a control character anywhere,
// a character outside ASCII, a backslash, a scheme without "//", a host
// other than letters, digits, "-", "_" and "." or an IP address (so no "%"
// escapes and no name that a resolver would read as a number it is not), a
// port above 65535, or a path character outside RFC 3986 (a "%" only before
// two hex digits).
std::optional<EndpointUrl> parse_endpoint_url(std::string_view text);

}  // namespace orvane::sdk

namespace orvane::sdk {

// Parses an HTTP date: the preferred form "Sun, 06 Nov 1994 08:49:37 GMT" and
// the two obsolete ones ("Sunday, 06-Nov-94 08:49:37 GMT", asctime's "Sun Nov
// 6 08:49:37 1994"). Nothing for any other text or an impossible date.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

}  // namespace orvane::sdk

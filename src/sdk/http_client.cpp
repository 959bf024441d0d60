#include "sdk/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "lib/ascii.hpp"

namespace orvane::sdk {

namespace {
std::atomic<std::int64_t> first_byte_limit_ms{60'000};
std::atomic<bool> send_once_fresh_connection{true};
}  // namespace

void set_send_once_fresh_connection_for_testing(bool fresh) {
  send_once_fresh_connection.store(fresh, std::memory_order_relaxed);
}

std::chrono::milliseconds default_first_byte_timeout() {
  return std::chrono::milliseconds(first_byte_limit_ms.load(std::memory_order_relaxed));
}

void set_default_first_byte_timeout(std::chrono::milliseconds limit) {
  first_byte_limit_ms.store(limit.count(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Headers, URLs

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  remove(name);
  entries_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return ascii_iequals(e.first, name); });
}

std::uint64_t body_length(const RequestBody& body) {
  if (auto* m = std::get_if<MemoryBody>(&body)) return m->view().size();
  if (auto* f = std::get_if<FileRangeBody>(&body)) return f->length;
  return 0;
}

namespace {
std::size_t hex_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >>= 4) ++n;
  return n;
}
}  // namespace

std::uint64_t AwsChunkedEncoding::encoded_length(std::uint64_t data_length) const {
  std::uint64_t total = 0;
  const std::uint64_t full = chunk_size ? data_length / chunk_size : 0;
  const std::uint64_t rest = chunk_size ? data_length % chunk_size : data_length;
  if (full) total += full * (hex_digits(chunk_size) + extension_length + 2 + chunk_size + 2);
  if (rest) total += hex_digits(rest) + extension_length + 2 + rest + 2;
  total += 1 + extension_length + 2;   // "0" ext CRLF
  total += trailer_length + 2;         // trailer lines, CRLF
  return total;
}

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string uri_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string UrlParts::authority() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  bool default_port = port == 0 || (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  // Appended: GCC 12 misreads a literal before a temporary string as an
  // overlapping copy (-Wrestrict).
  if (!default_port) h.append(":").append(std::to_string(port));
  return h;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = ascii_lower(url.substr(0, sep));
  if (p.scheme != "http" && p.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auth.empty() || auth.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    auto colon = auth.rfind(':');
    p.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  // Only what a DNS name or an address is made of: nothing that could change
  // where the URL points once it is written out again.
  bool bracketed = auth.front() == '[';
  for (char c : p.host) {
    bool ok = bracketed ? (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')
                        : (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~');
    if (!ok) return std::nullopt;
  }
  if (!port.empty()) {
    int v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
      if (v > 65535) return std::nullopt;
    }
    p.port = v;
  }
  auto frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q + 1));
  if (p.path.empty()) p.path = "/";
  return p;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One part of an IPv4 address: decimal, "0x" hex or "0" octal, as both the
// URL standard and the C library's resolver read it.
std::optional<std::uint64_t> ipv4_part(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                    0x100000000ULL);  // out of range either way
  }
  return value;
}

// A host name in lower case, or an IPv4 address in dotted form when its last
// label is a number (which makes the whole name an address, or nothing).
std::optional<std::string> normalized_host_name(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::string host;
  for (char c : raw) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return std::nullopt;
    host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  std::vector<std::string_view> labels;
  for (std::string_view rest = host;;) {
    const auto dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  const bool digits = !last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  const bool hex = last.size() >= 2 && last[0] == '0' && last[1] == 'x' &&
                   std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
  if (!digits && !hex) return host;
  if (labels.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto part = ipv4_part(labels[i]);
    if (!part) return std::nullopt;
    if (i + 1 < labels.size()) {
      if (*part > 255) return std::nullopt;
      address += *part << (8 * (3 - i));
    } else {
      if (*part >= (1ULL << (8 * (5 - labels.size())))) return std::nullopt;
      address += *part;
    }
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

bool path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<EndpointUrl> parse_endpoint_url(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '\\') return std::nullopt;
  }
  EndpointUrl url;
  std::size_t i = 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return std::nullopt;
  while (i < text.size() && (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  url.scheme = ascii_lower(text.substr(0, i));
  if (url.scheme != "http" && url.scheme != "https") return url;
  std::string_view rest = text.substr(i + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    in6_addr address{};
    char canonical[INET6_ADDRSTRLEN] = {};
    if (host.empty() || host.size() >= INET6_ADDRSTRLEN ||
        inet_pton(AF_INET6, std::string(host).c_str(), &address) != 1 ||
        inet_ntop(AF_INET6, &address, canonical, sizeof canonical) == nullptr) {
      return std::nullopt;
    }
    url.parts.host = canonical;
  } else {
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    auto name = normalized_host_name(host);
    if (!name) return std::nullopt;
    url.parts.host = std::move(*name);
  }
  int port_value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    port_value = port_value * 10 + (c - '0');
    if (port_value > 65535) return std::nullopt;
  }
  url.parts.scheme = url.scheme;
  url.parts.port = port_value;
  if (const auto hash = tail.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    tail = tail.substr(0, hash);
  }
  const auto question = tail.find('?');
  url.has_query = question != std::string_view::npos;
  const std::string_view path = tail.substr(0, question);
  for (std::size_t k = 0; k < path.size(); ++k) {
    if (path[k] == '%') {
      if (k + 2 >= path.size() || hex_value(path[k + 1]) < 0 || hex_value(path[k + 2]) < 0) return std::nullopt;
      k += 2;
    } else if (!path_char(path[k])) {
      return std::nullopt;
    }
  }
  url.parts.path = path.empty() ? "/" : std::string(path);
  if (url.has_query) url.parts.query = std::string(tail.substr(question + 1));
  return url;
}

std::string_view transport_error_kind_name(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::Cancelled: return "cancelled";
    case TransportErrorKind::ConnectTimeout: return "connect timeout";
    case TransportErrorKind::StallTimeout: return "timeout";
    case TransportErrorKind::Resolve: return "name resolution failed";
    case TransportErrorKind::Connect: return "connection failed";
    case TransportErrorKind::Tls: return "TLS failure";
    case TransportErrorKind::Send: return "send failed";
    case TransportErrorKind::Receive: return "receive failed";
    case TransportErrorKind::PartialBody: return "response body cut short";
    case TransportErrorKind::BodySource: return "request body could not be read";
    case TransportErrorKind::BodySink: return "response body could not be written";
    case TransportErrorKind::Aborted: return "aborted";
    case TransportErrorKind::InvalidRequest: return "invalid request";
    case TransportErrorKind::Other: return "transport failure";
  }
  return "transport failure";
}

bool TransportError::is_retryable() const {
  switch (kind) {
    case TransportErrorKind::Cancelled:
    case TransportErrorKind::Aborted:
    case TransportErrorKind::InvalidRequest:
    case TransportErrorKind::BodySource:
    case TransportErrorKind::BodySink:
    case TransportErrorKind::Tls:
      return false;
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// The shared cache

namespace {

std::once_flag g_curl_init;

// The sockets of one client's connections, so that a request can find the
// one it goes out on (libcurl names a transfer's socket only once the
// transfer is over). Each is registered when libcurl opens it and dropped
// when libcurl closes it, under the lock. A request holds its socket as a
// number and the serial of its registration, and asks the registry about
// it: a number closed and reused for another socket is never looked at.
struct SocketRegistry {
  struct Ref {
    int fd = -1;
    std::uint64_t serial = 0;
  };
  struct Socket {
    int fd = -1;
    std::uint64_t serial = 0;
    bool known = false;  // the addresses below were read
    int local_port = 0;
    int peer_port = 0;
    std::string peer_ip;
  };
  std::mutex mutex;
  std::vector<Socket> sockets;  // guarded by mutex
  std::uint64_t next_serial = 0;  // guarded by mutex

  static int on_opened(void* user, curl_socket_t fd, curlsocktype) {
    auto* self = static_cast<SocketRegistry*>(user);
    std::lock_guard lock(self->mutex);
    self->sockets.push_back(Socket{.fd = static_cast<int>(fd), .serial = ++self->next_serial});
    return CURL_SOCKOPT_OK;
  }
  static int on_closed(void* user, curl_socket_t fd) {
    auto* self = static_cast<SocketRegistry*>(user);
    std::lock_guard lock(self->mutex);
    std::erase_if(self->sockets, [&](const Socket& s) { return s.fd == static_cast<int>(fd); });
    return ::close(fd);
  }
  // The connected socket with these addresses, or a ref to none.
  Ref find(const char* peer_ip, int peer_port, int local_port) {
    std::lock_guard lock(mutex);
    for (Socket& s : sockets) {
      if (!s.known && !read_addresses(s)) continue;  // not connected (yet)
      if (s.local_port == local_port && s.peer_port == peer_port && peer_ip && s.peer_ip == peer_ip) {
        return Ref{s.fd, s.serial};
      }
    }
    return Ref{};
  }
  // Bytes written to the socket that have not reached the peer yet (not yet
  // sent, or sent and not yet acknowledged: Linux's SIOCOUTQ); 0 once that
  // socket is closed.
  std::uint64_t unsent(Ref ref) {
    std::lock_guard lock(mutex);
    for (const Socket& s : sockets) {
      if (s.fd != ref.fd || s.serial != ref.serial) continue;
      int queued = 0;
      if (::ioctl(s.fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
      return static_cast<std::uint64_t>(queued);
    }
    return 0;
  }

 private:
  static bool read_addresses(Socket& s) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(s.fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
      return false;
    char ip[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
      ::inet_ntop(AF_INET, &p.sin_addr, ip, sizeof ip);
      s.peer_port = ntohs(p.sin_port);
      s.local_port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
      ::inet_ntop(AF_INET6, &p.sin6_addr, ip, sizeof ip);
      s.peer_port = ntohs(p.sin6_port);
      s.local_port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    } else {
      return false;
    }
    s.peer_ip = ip;
    s.known = true;
    return true;
  }
};

}  // namespace

struct HttpClient::Shared {
  HttpOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Shared(HttpOptions o) : options(std::move(o)) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Shared() { curl_share_cleanup(share); }

  SocketRegistry sockets;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

HttpClient::HttpClient(HttpOptions options) : shared_(std::make_shared<Shared>(std::move(options))) {}
HttpClient::~HttpClient() = default;
const HttpOptions& HttpClient::options() const { return shared_->options; }

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Per-call state shared with the libcurl callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  const rt::CancellationToken* cancel = nullptr;
  const HttpOptions* options = nullptr;
  CURL* easy = nullptr;
  HttpResponse response;
  bool status_known = false;
  bool deliver_to_sink = false;  // decided at the first body byte (2xx)
  bool response_started = false; // a response header line arrived
  bool stopped = false;          // a sink ended the body early on purpose
  bool error_body_capped = false;

  // Stall detection: bytes moved in the current window.
  std::chrono::steady_clock::time_point window_start = std::chrono::steady_clock::now();
  std::uint64_t window_bytes = 0;
  bool stalled = false;
  // First-byte limit: the connection is up (libcurl's pre-request callback
  // ran), when the wait for the answer began, and whether it ran out.
  bool connected = false;
  std::optional<std::chrono::steady_clock::time_point> answer_wait_start;
  bool no_answer = false;
  // How often the request was started (libcurl starts it again on a fresh
  // connection when a reused one died), and whether a restart was refused.
  int starts = 0;
  bool resend_refused = false;
  // The socket the request goes out on (a ref to none until known).
  SocketRegistry* sockets = nullptr;
  SocketRegistry::Ref socket;

  // Request body state (in_pos and in_len count what goes on the wire)
  Fd in;
  std::uint64_t in_pos = 0;
  std::uint64_t in_len = 0;
  // aws-chunked: the raw body read so far and the encoded bytes not yet sent.
  const AwsChunkedEncoding* chunked = nullptr;
  std::uint64_t raw_pos = 0;
  std::uint64_t raw_len = 0;
  std::string staged;
  std::size_t staged_pos = 0;
  bool last_chunk_staged = false;
  std::unique_ptr<char[]> chunk_buf;
  std::string_view mem_body;
  std::string io_error;
  bool source_failed = false;

  // Response sink state
  Fd out;
  std::uint64_t out_pos = 0;
  bool sink_failed = false;
  bool aborted = false;
};

size_t on_header(char* buffer, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nitems;
  std::string_view line(buffer, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  t->response_started = true;
  if (line.starts_with("HTTP/")) {
    // A new response (after 100 Continue or a proxy's CONNECT answer): start over.
    t->response.headers = HttpHeaders{};
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->response.headers.add(name, value);
  }
  return n;
}

bool open_sink(Transfer* t, const FileSink& sink) {
  int flags = O_WRONLY | O_CLOEXEC | (sink.create ? O_CREAT : 0);
  t->out.fd = ::open(sink.path.c_str(), flags, 0600);
  if (t->out.fd < 0) {
    t->io_error = "cannot open " + sink.path.string() + ": " + std::strerror(errno);
    return false;
  }
  if (sink.truncate && ::ftruncate(t->out.fd, static_cast<off_t>(sink.offset)) != 0) {
    t->io_error = "cannot truncate " + sink.path.string() + ": " + std::strerror(errno);
    return false;
  }
  t->out_pos = sink.offset;
  return true;
}

// A callback sink asked to stop: a clean end or an abort, as it chose.
size_t sink_stop(Transfer* t, const CallbackSink& cb) {
  if (cb.stop_is_success) t->stopped = true;
  else t->aborted = true;
  return 0;
}

// Called once per 2xx response before its body (or at its end when empty).
bool announce_headers(Transfer* t) {
  auto* cb = std::get_if<CallbackSink>(&t->request->sink);
  if (!cb || !cb->on_headers) return true;
  if (cb->on_headers(t->response.status, t->response.headers)) return true;
  sink_stop(t, *cb);
  return false;
}

size_t on_write(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  bool success = t->response.status >= 200 && t->response.status < 300;
  if (!t->status_known) {
    t->status_known = true;
    t->deliver_to_sink = success && !std::holds_alternative<MemorySink>(t->request->sink);
    if (t->deliver_to_sink) {
      if (auto* fs = std::get_if<FileSink>(&t->request->sink)) {
        if (!open_sink(t, *fs)) {
          t->sink_failed = true;
          return 0;
        }
      }
      if (!announce_headers(t)) return 0;
    }
  }
  if (success && t->request->on_body) t->request->on_body(t->response.headers, std::string_view(data, n));
  if (!t->deliver_to_sink) {
    if (!success && t->response.body.size() + n > kMaxErrorBodyBytes) {
      // Nothing past the start of an error document is ever read; stop here
      // rather than hold (or wait for) a huge body.
      t->response.body.append(data, kMaxErrorBodyBytes - t->response.body.size());
      t->response.body_bytes = t->response.body.size();
      t->error_body_capped = true;
      return 0;
    }
    t->response.body.append(data, n);
    t->response.body_bytes += n;
    return n;
  }
  if (auto* cb = std::get_if<CallbackSink>(&t->request->sink)) {
    if (!cb->on_data(std::string_view(data, n))) return sink_stop(t, *cb);
    t->response.body_bytes += n;
    return n;
  }
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(t->out.fd, data + done, n - done, static_cast<off_t>(t->out_pos));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->io_error = std::string("cannot write the response body: ") + std::strerror(errno);
      t->sink_failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
    t->out_pos += static_cast<std::uint64_t>(w);
  }
  t->response.body_bytes += n;
  return n;
}

// Reads `want` raw body bytes at `raw_pos` into `out`; false on a read error.
bool read_raw(Transfer* t, char* out, std::size_t want) {
  if (t->in.fd < 0) {
    std::memcpy(out, t->mem_body.data() + t->raw_pos, want);
    return true;
  }
  const auto& fb = std::get<FileRangeBody>(t->request->body);
  std::size_t done = 0;
  while (done < want) {
    ssize_t r = ::pread(t->in.fd, out + done, want - done, static_cast<off_t>(fb.offset + t->raw_pos + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      t->io_error = r == 0 ? "the file " + fb.path.string() + " became shorter while it was being uploaded"
                           : "cannot read " + fb.path.string() + ": " + std::strerror(errno);
      t->source_failed = true;
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// Fills `staged` with the next encoded piece: a data chunk, or the last chunk
// with the trailer. False at the end of the body or on a read error.
bool stage_next_chunk(Transfer* t) {
  const AwsChunkedEncoding& enc = *t->chunked;
  t->staged.clear();
  t->staged_pos = 0;
  char hex[20];
  if (t->raw_pos < t->raw_len) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(enc.chunk_size, t->raw_len - t->raw_pos));
    if (!t->chunk_buf) t->chunk_buf.reset(new char[enc.chunk_size]);
    if (!read_raw(t, t->chunk_buf.get(), n)) return false;
    std::string_view data(t->chunk_buf.get(), n);
    if (enc.on_data) enc.on_data(data);
    std::snprintf(hex, sizeof hex, "%zx", n);
    t->staged.reserve(n + 128);
    t->staged += hex;
    if (enc.extension) t->staged += enc.extension(data);
    t->staged += "\r\n";
    t->staged.append(data);
    t->staged += "\r\n";
    t->raw_pos += n;
    return true;
  }
  if (t->last_chunk_staged) return false;
  t->last_chunk_staged = true;
  t->staged += "0";
  if (enc.extension) t->staged += enc.extension({});
  t->staged += "\r\n";
  if (enc.trailer) t->staged += enc.trailer();
  t->staged += "\r\n";
  return true;
}

// Encodes the next data chunk straight into `out` when the whole encoded
// chunk fits in `room`: the data is read in place behind the room its header
// needs, and the header (which may sign the data) is written in front of it
// afterwards. Returns the bytes written; 0 when no data is left, the chunk
// does not fit, or the read failed (then `source_failed` is set).
std::size_t encode_chunk_in_place(Transfer* t, char* out, std::size_t room) {
  const AwsChunkedEncoding& enc = *t->chunked;
  if (t->raw_pos >= t->raw_len) return 0;
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(enc.chunk_size, t->raw_len - t->raw_pos));
  char hex[20];
  const auto hex_len = static_cast<std::size_t>(std::snprintf(hex, sizeof hex, "%zx", n));
  const std::size_t head = hex_len + (enc.extension ? enc.extension_length : 0) + 2;
  if (head + n + 2 > room) return 0;
  char* data = out + head;
  if (!read_raw(t, data, n)) return 0;
  const std::string_view view(data, n);
  if (enc.on_data) enc.on_data(view);
  char* p = out;
  std::memcpy(p, hex, hex_len);
  p += hex_len;
  if (enc.extension) {
    const std::string ext = enc.extension(view);
    // The body's length was announced from extension_length.
    if (ext.size() != enc.extension_length) {
      t->io_error = "a chunk extension does not have its announced length";
      t->source_failed = true;
      return 0;
    }
    std::memcpy(p, ext.data(), ext.size());
    p += ext.size();
  }
  std::memcpy(p, "\r\n", 2);
  std::memcpy(data + n, "\r\n", 2);
  t->raw_pos += n;
  return head + n + 2;
}

// Fills as much of libcurl's buffer as whole chunks allow, so that each
// send carries several chunks and the data is copied only once on its way
// from the file to the socket. What does not fit whole (a chunk larger than
// the buffer, the last chunk with the trailer) goes through `staged`.
size_t on_read_chunked(char* buffer, std::size_t cap, Transfer* t) {
  std::size_t filled = 0;
  while (filled < cap) {
    if (t->staged_pos == t->staged.size()) {
      const std::size_t direct = encode_chunk_in_place(t, buffer + filled, cap - filled);
      if (t->source_failed) return CURL_READFUNC_ABORT;
      if (direct) {
        filled += direct;
        t->in_pos += direct;
        continue;
      }
      // A data chunk that does not fit waits for the next, empty buffer.
      if (filled > 0 && t->raw_pos < t->raw_len) break;
      if (!stage_next_chunk(t)) {
        if (t->source_failed) return CURL_READFUNC_ABORT;
        break;
      }
    }
    std::size_t n = std::min(cap - filled, t->staged.size() - t->staged_pos);
    std::memcpy(buffer + filled, t->staged.data() + t->staged_pos, n);
    t->staged_pos += n;
    t->in_pos += n;
    filled += n;
  }
  return filled;
}

size_t on_read(char* buffer, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t cap = size * nitems;
  if (t->chunked) return on_read_chunked(buffer, cap, t);
  std::uint64_t left = t->in_len - t->in_pos;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left));
  if (want == 0) return 0;
  if (t->in.fd < 0) {
    std::memcpy(buffer, t->mem_body.data() + t->in_pos, want);
    t->in_pos += want;
    return want;
  }
  const auto& fb = std::get<FileRangeBody>(t->request->body);
  for (;;) {
    ssize_t r = ::pread(t->in.fd, buffer, want, static_cast<off_t>(fb.offset + t->in_pos));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      t->io_error = r == 0 ? "the file " + fb.path.string() + " became shorter while it was being uploaded"
                           : "cannot read " + fb.path.string() + ": " + std::strerror(errno);
      t->source_failed = true;
      return CURL_READFUNC_ABORT;
    }
    t->in_pos += static_cast<std::uint64_t>(r);
    return static_cast<std::size_t>(r);
  }
}

// libcurl rewinds the body when it must send it again (a kept-alive
// connection that turned out closed, an authentication round trip).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->in_len) return CURL_SEEKFUNC_FAIL;
  if (t->chunked) {
    // The encoding (signatures, running checksum) can only start over.
    if (offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    t->raw_pos = 0;
    t->staged.clear();
    t->staged_pos = 0;
    t->last_chunk_staged = false;
    if (t->chunked->restart) t->chunked->restart();
  }
  t->in_pos = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs once the connection is up, just before the request goes out; again
// when libcurl sends the request anew, which a send-once request refuses.
int on_prereq(void* user, char* peer_ip, char*, int peer_port, int local_port) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->socket = t->sockets->find(peer_ip, peer_port, local_port);
  if (++t->starts > 1 && t->request->send_once) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel->is_cancelled()) return 1;
  const HttpOptions& o = *t->options;
  // The request has left this machine only when libcurl has read the whole
  // body, written it all to the socket, and the socket's send queue has
  // drained: a server that reads a large body slowly keeps megabytes of it
  // queued here long after libcurl is done with it. Until then the server
  // is not yet working on the answer, and those bytes still count as moving.
  std::uint64_t queued = 0;
  if (!t->response_started && t->in_pos >= t->in_len) queued = t->sockets->unsent(t->socket);
  const auto wrote = static_cast<std::uint64_t>(ulnow);
  const bool request_sent = t->in_pos >= t->in_len && wrote >= t->in_len && queued == 0;
  const std::chrono::milliseconds answer_limit = t->request->first_byte_timeout.value_or(o.first_byte_timeout);
  if (answer_limit.count() > 0 && t->connected && !t->response_started && request_sent) {
    auto now = std::chrono::steady_clock::now();
    if (!t->answer_wait_start) {
      t->answer_wait_start = now;
    } else if (now - *t->answer_wait_start >= answer_limit) {
      t->no_answer = true;
      return 1;
    }
  }
  if (o.stall_timeout.count() > 0) {
    auto now = std::chrono::steady_clock::now();
    auto moved = static_cast<std::uint64_t>(dlnow) + wrote - std::min(wrote, queued);
    // Between the last byte of the request and the first byte of the answer
    // the server is working (a server-side copy can take minutes): no stall.
    bool waiting_for_answer = !t->response_started && request_sent;
    if (waiting_for_answer || moved < t->window_bytes) {
      // (Fewer bytes than before: the queued ones are counted from now on.)
      t->window_start = now;
      t->window_bytes = moved;
    } else if (now - t->window_start >= o.stall_timeout) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(o.stall_timeout).count();
      auto needed = static_cast<std::uint64_t>(std::max(1L, o.stall_min_bytes_per_sec)) *
                    static_cast<std::uint64_t>(std::max<long long>(1, seconds));
      if (moved - t->window_bytes < needed) {
        t->stalled = true;
        return 1;
      }
      t->window_start = now;
      t->window_bytes = moved;
    }
  }
  if (t->request->progress) {
    auto sent = static_cast<std::uint64_t>(ulnow);
    // Report body bytes, not the aws-chunked framing around them.
    if (t->chunked && t->in_len > 0) {
      sent = sent >= t->in_len ? t->raw_len
                               : static_cast<std::uint64_t>(static_cast<long double>(sent) * t->raw_len / t->in_len);
    }
    t->request->progress(sent, static_cast<std::uint64_t>(dlnow));
  }
  return 0;
}

TransportError map_error(CURLcode code, CURL* easy, const Transfer& t, const char* errbuf) {
  TransportError e;
  e.curl_code = static_cast<int>(code);
  e.message = errbuf[0] ? errbuf : curl_easy_strerror(code);
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.resend_refused) {
        e.kind = TransportErrorKind::Receive;
        e.message = "the connection closed before the answer arrived (the request is not sent again)";
      } else if (t.no_answer) {
        e.kind = TransportErrorKind::StallTimeout;
        e.message = "no answer arrived within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                       t.request->first_byte_timeout.value_or(t.options->first_byte_timeout))
                                       .count()) +
                    " s of sending the request";
      } else if (t.stalled) {
        e.kind = TransportErrorKind::StallTimeout;
        e.message = "the transfer stalled (no data moved for the stall timeout)";
      } else {
        e.kind = TransportErrorKind::Cancelled;
        e.message = "the request was cancelled";
      }
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      e.kind = connected == 0 ? TransportErrorKind::ConnectTimeout : TransportErrorKind::StallTimeout;
      break;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: e.kind = TransportErrorKind::Resolve; break;
    case CURLE_COULDNT_CONNECT: e.kind = TransportErrorKind::Connect; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: e.kind = TransportErrorKind::Tls; break;
    case CURLE_SEND_ERROR: e.kind = TransportErrorKind::Send; break;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: e.kind = TransportErrorKind::Receive; break;
    case CURLE_PARTIAL_FILE: e.kind = TransportErrorKind::PartialBody; break;
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
      e.kind = t.aborted ? TransportErrorKind::Aborted : TransportErrorKind::BodySink;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT: e.kind = TransportErrorKind::InvalidRequest; break;
    default: e.kind = TransportErrorKind::Other; break;
  }
  if (t.source_failed) e.kind = TransportErrorKind::BodySource;
  if (t.sink_failed) e.kind = TransportErrorKind::BodySink;
  if ((t.source_failed || t.sink_failed) && !t.io_error.empty()) e.message = t.io_error;
  bool success = t.response.status >= 200 && t.response.status < 300;
  e.body_bytes = success ? t.response.body_bytes : 0;
  e.status = t.response.status;
  e.headers = t.response.headers;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  e.request_sent = pretransfer > 0 || t.response_started || t.in_pos > 0 || t.resend_refused;
  if (t.cancel->is_cancelled()) {
    e.kind = TransportErrorKind::Cancelled;
    e.message = "the request was cancelled";
  }
  return e;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Each thread keeps one easy handle and reuses it (curl_easy_reset keeps its
// buffers; connections live in the client's shared cache). A call made while
// the thread's handle is busy (from inside a callback) gets its own.
struct ThreadHandle {
  std::unique_ptr<CURL, EasyDeleter> easy;
  bool busy = false;
};
thread_local ThreadHandle t_handle;

class EasyLease {
 public:
  EasyLease() {
    if (!t_handle.busy) {
      if (!t_handle.easy) t_handle.easy.reset(curl_easy_init());
      else curl_easy_reset(t_handle.easy.get());
      if (t_handle.easy) {
        t_handle.busy = true;
        shared_ = true;
        h_ = t_handle.easy.get();
        return;
      }
    }
    own_.reset(curl_easy_init());
    h_ = own_.get();
  }
  ~EasyLease() {
    if (shared_) {
      // Detach from the client's cache so the client may go away first.
      curl_easy_setopt(h_, CURLOPT_SHARE, nullptr);
      curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, nullptr);
      t_handle.busy = false;
    }
  }
  EasyLease(const EasyLease&) = delete;
  EasyLease& operator=(const EasyLease&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_ = nullptr;
  bool shared_ = false;
  std::unique_ptr<CURL, EasyDeleter> own_;
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpResult HttpClient::send(const HttpRequest& request, const rt::CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return std::unexpected(TransportError{TransportErrorKind::Cancelled, 0, "the request was cancelled"});
  EasyLease easy;
  if (!easy.get()) return std::unexpected(TransportError{TransportErrorKind::Other, 0, "cannot create an HTTP handle"});
  CURL* h = easy.get();
  const HttpOptions& o = shared_->options;

  Transfer t;
  t.request = &request;
  t.cancel = &cancel;
  t.options = &o;
  t.easy = h;
  t.sockets = &shared_->sockets;
  if (auto* fb = std::get_if<FileRangeBody>(&request.body)) {
    t.in.fd = ::open(fb->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (t.in.fd < 0)
      return std::unexpected(TransportError{TransportErrorKind::BodySource, 0,
                                            "cannot open " + fb->path.string() + ": " + std::strerror(errno)});
    t.in_len = fb->length;
  } else if (auto* mb = std::get_if<MemoryBody>(&request.body)) {
    t.mem_body = mb->view();
    t.in_len = t.mem_body.size();
  }
  if (request.aws_chunked && !std::holds_alternative<std::monostate>(request.body)) {
    t.chunked = request.aws_chunked.get();
    t.raw_len = t.in_len;
    t.in_len = t.chunked->encoded_length(t.raw_len);
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl sends a request again, unasked, when the reused connection it
  // went out on closes without an answer; on a new connection it never does.
  if (request.send_once && send_once_fresh_connection.load(std::memory_order_relaxed)) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  // Object keys may hold "." and ".." segments; send the path exactly as signed.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, o.connect_timeout.count())));
  // Stalls are detected in on_progress (libcurl's low-speed limit would also
  // count the server's working time before the first response byte).
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, std::max(1L, o.max_connections));
  if (o.total_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  // A peer that vanished is noticed by keep-alive probes within about two
  // minutes, also while the server is silently working on a request.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024L);

  const std::string& m = request.method;
  bool has_body = !std::holds_alternative<std::monostate>(request.body);
  if (m == "HEAD" || request.no_body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (m != "HEAD") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET" && !has_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "GET" || m == "DELETE" || m == "PUT" || m == "POST" || has_body) {
    // Every method with a (possibly empty) body goes through the read callback
    // with an exact length, so nothing is buffered.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.in_len));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(list.get(), line.c_str());
    if (l) {
      list.release();
      list.reset(l);
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return std::unexpected(TransportError{TransportErrorKind::InvalidRequest, 0, "invalid header " + name});
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!request.headers.contains("expect")) append("Expect:");
  if (!request.headers.contains("accept")) append("Accept:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &SocketRegistry::on_opened);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &shared_->sockets);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &SocketRegistry::on_closed);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &shared_->sockets);

  CURLcode rc = curl_easy_perform(h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  bool ended_on_purpose = rc == CURLE_WRITE_ERROR && (t.stopped || t.error_body_capped);
  if (rc != CURLE_OK && !ended_on_purpose) return std::unexpected(map_error(rc, h, t, errbuf));
  if (ended_on_purpose) {
    t.response.stopped = t.stopped;
    return std::move(t.response);
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  // An empty 2xx body still creates (or truncates) the target file.
  if (!t.status_known && status >= 200 && status < 300 && !request.no_body && m != "HEAD") {
    if (auto* fs = std::get_if<FileSink>(&request.sink)) {
      if (!open_sink(&t, *fs)) return std::unexpected(TransportError{TransportErrorKind::BodySink, 0, t.io_error});
    }
    if (std::holds_alternative<CallbackSink>(request.sink) && !announce_headers(&t)) {
      if (t.stopped) t.response.stopped = true;
      else return std::unexpected(TransportError{TransportErrorKind::Aborted, 0, "the sink stopped the transfer"});
    }
  }
  return std::move(t.response);
}

// ---------------------------------------------------------------------------
// HTTP dates

namespace {

int month_index(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

// Reads exactly `width` digits at `pos` (width 0: one or two digits, a
// leading space allowed, for asctime's day).
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t width) {
  int v = 0;
  std::size_t n = 0;
  std::size_t max = width ? width : 2;
  if (!width && pos < s.size() && s[pos] == ' ') ++pos;
  while (n < max && pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0 || (width && n != width)) return std::nullopt;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, std::string_view lit) {
  if (pos > s.size() || s.substr(pos, lit.size()) != lit) return false;
  pos += lit.size();
  return true;
}

std::optional<std::array<int, 3>> clock_time(std::string_view s, std::size_t& pos) {
  auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ":")) return std::nullopt;
  auto m = digits(s, pos, 2);
  if (!m || !expect(s, pos, ":")) return std::nullopt;
  auto sec = digits(s, pos, 2);
  if (!sec) return std::nullopt;
  return std::array<int, 3>{*h, *m, *sec};
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  auto comma = s.find(',');
  int year = 0, month = -1, day = 0;
  std::array<int, 3> hms{};
  std::size_t pos = 0;
  if (comma != std::string_view::npos) {
    pos = comma + 1;
    if (!expect(s, pos, " ")) return std::nullopt;
    auto d = digits(s, pos, 2);
    if (!d) return std::nullopt;
    day = *d;
    bool imf = pos < s.size() && s[pos] == ' ';
    if (!expect(s, pos, imf ? " " : "-")) return std::nullopt;
    month = pos + 3 <= s.size() ? month_index(s.substr(pos, 3)) : -1;
    if (month < 0) return std::nullopt;
    pos += 3;
    if (!expect(s, pos, imf ? " " : "-")) return std::nullopt;
    auto y = digits(s, pos, imf ? 4 : 2);
    if (!y) return std::nullopt;
    // Two-digit years of the obsolete form: 70-99 are 19xx, the rest 20xx.
    year = imf ? *y : (*y >= 70 ? 1900 + *y : 2000 + *y);
    if (!expect(s, pos, " ")) return std::nullopt;
    auto t = clock_time(s, pos);
    if (!t || !expect(s, pos, " GMT") || pos != s.size()) return std::nullopt;
    hms = *t;
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (s.size() < 4 || s[3] != ' ') return std::nullopt;
    pos = 4;
    month = pos + 3 <= s.size() ? month_index(s.substr(pos, 3)) : -1;
    if (month < 0) return std::nullopt;
    pos += 3;
    if (!expect(s, pos, " ")) return std::nullopt;
    auto d = digits(s, pos, 0);
    if (!d || !expect(s, pos, " ")) return std::nullopt;
    day = *d;
    auto t = clock_time(s, pos);
    if (!t || !expect(s, pos, " ")) return std::nullopt;
    hms = *t;
    auto y = digits(s, pos, 4);
    if (!y || pos != s.size()) return std::nullopt;
    year = *y;
  }
  if (month < 0 || hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month + 1)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // The clock holds about 292 years either side of 1970 (nanoseconds).
  if (!ymd.ok() || year < 1678 || year > 2261) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(hms[0]) + std::chrono::minutes(hms[1]) +
         std::chrono::seconds(hms[2]);
}

}  // namespace orvane::sdk

#include "sdk/http_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace orvane::sdk {

// ---------------------------------------------------------------------------
// Headers, URLs

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) return v;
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
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

std::uint64_t body_length(const RequestBody& body) {
  if (auto* m = std::get_if<MemoryBody>(&body)) return m->data.size();
  if (auto* f = std::get_if<FileRangeBody>(&body)) return f->length;
  return 0;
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
  if (!default_port) h += ":" + std::to_string(port);
  return h;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  for (char c : url.substr(0, sep)) p.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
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
  CURL* easy = nullptr;
  HttpResponse response;
  bool status_known = false;
  bool deliver_to_sink = false;  // decided at the first body byte (2xx)

  // Request body state
  Fd in;
  std::uint64_t in_pos = 0;
  std::uint64_t in_len = 0;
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

size_t on_write(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * nmemb;
  if (!t->status_known) {
    t->status_known = true;
    t->deliver_to_sink = t->response.status >= 200 && t->response.status < 300 &&
                         !std::holds_alternative<MemorySink>(t->request->sink);
    if (t->deliver_to_sink) {
      if (auto* fs = std::get_if<FileSink>(&t->request->sink)) {
        if (!open_sink(t, *fs)) {
          t->sink_failed = true;
          return 0;
        }
      }
    }
  }
  bool success = t->response.status >= 200 && t->response.status < 300;
  if (success && t->request->on_body) t->request->on_body(t->response.headers, std::string_view(data, n));
  if (!t->deliver_to_sink) {
    t->response.body.append(data, n);
    t->response.body_bytes += n;
    return n;
  }
  if (auto* cb = std::get_if<CallbackSink>(&t->request->sink)) {
    if (!cb->on_data(std::string_view(data, n))) {
      t->aborted = true;
      return 0;
    }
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

size_t on_read(char* buffer, size_t size, size_t nitems, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t cap = size * nitems;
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

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel->is_cancelled()) return 1;
  if (t->request->progress) t->request->progress(static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(dlnow));
  return 0;
}

TransportError map_error(CURLcode code, CURL* easy, const Transfer& t, const char* errbuf) {
  TransportError e;
  e.curl_code = static_cast<int>(code);
  e.message = errbuf[0] ? errbuf : curl_easy_strerror(code);
  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: e.kind = TransportErrorKind::Cancelled; e.message = "the request was cancelled"; break;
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
  if (t.cancel->is_cancelled()) {
    e.kind = TransportErrorKind::Cancelled;
    e.message = "the request was cancelled";
  }
  return e;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpResult HttpClient::send(const HttpRequest& request, const rt::CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return std::unexpected(TransportError{TransportErrorKind::Cancelled, 0, "the request was cancelled"});
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(TransportError{TransportErrorKind::Other, 0, "cannot create an HTTP handle"});
  CURL* h = easy.get();
  const HttpOptions& o = shared_->options;

  Transfer t;
  t.request = &request;
  t.cancel = &cancel;
  t.easy = h;
  if (auto* fb = std::get_if<FileRangeBody>(&request.body)) {
    t.in.fd = ::open(fb->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (t.in.fd < 0)
      return std::unexpected(TransportError{TransportErrorKind::BodySource, 0,
                                            "cannot open " + fb->path.string() + ": " + std::strerror(errno)});
    t.in_len = fb->length;
  } else if (auto* mb = std::get_if<MemoryBody>(&request.body)) {
    t.mem_body = mb->data;
    t.in_len = mb->data.size();
  }

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Object keys may hold "." and ".." segments; send the path exactly as signed.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, o.connect_timeout.count())));
  if (o.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, o.stall_min_bytes_per_sec));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<long long>(1, (o.stall_timeout.count() + 999) / 1000)));
  }
  if (o.total_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
  if (!o.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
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

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return std::unexpected(map_error(rc, h, t, errbuf));

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  // An empty 2xx body still creates (or truncates) the target file.
  if (!t.status_known && status >= 200 && status < 300 && !request.no_body && m != "HEAD") {
    if (auto* fs = std::get_if<FileSink>(&request.sink)) {
      if (!open_sink(&t, *fs)) return std::unexpected(TransportError{TransportErrorKind::BodySink, 0, t.io_error});
    }
  }
  return std::move(t.response);
}

}  // namespace orvane::sdk

// HttpClient failure modes against loopback sockets that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "s3_test_support.hpp"
#include "sdk/http_client.hpp"

namespace orvane::sdk {
namespace {

using namespace std::chrono_literals;

// A listening socket that never accepts: connections complete in the kernel
// backlog, and no byte ever comes back.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Serves one connection: reads the request head, waits `delay`, writes
// `response`, then keeps the connection open (silent) until destroyed.
struct ScriptedServer {
  SilentServer listener;
  std::thread thread;
  int client = -1;
  std::atomic<bool> done{false};
  ScriptedServer(std::string response, std::chrono::milliseconds delay = 0ms) {
    thread = std::thread([this, response = std::move(response), delay] {
      client = ::accept(listener.fd, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(delay);
      ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
    });
  }
  ~ScriptedServer() {
    ::shutdown(listener.fd, SHUT_RDWR);
    thread.join();
    if (client >= 0) ::close(client);
  }
  std::string url() const { return listener.url(); }
};

// Serves keep-alive connections, each on a thread of its own, and answers
// every request "ok", except those `drop` names (counted from 0 in the order
// they arrive), whose connection it closes once the whole request is read,
// without an answer. Records on which connection each request came.
struct KeepAliveServer {
  struct Seen {
    int connection = 0;
    std::string method;
  };
  SilentServer listener;
  std::function<bool(int)> drop;
  std::thread acceptor;
  std::vector<std::thread> workers;
  std::mutex mutex;
  std::vector<Seen> seen;  // guarded by mutex
  std::vector<int> clients;  // guarded by mutex

  explicit KeepAliveServer(std::function<bool(int)> drop_request) : drop(std::move(drop_request)) {
    acceptor = std::thread([this] {
      for (int connection = 0;; ++connection) {
        int client = ::accept(listener.fd, nullptr, nullptr);
        if (client < 0) return;
        std::lock_guard lock(mutex);
        clients.push_back(client);
        workers.emplace_back([this, client, connection] { serve(client, connection); });
      }
    });
  }
  ~KeepAliveServer() {
    ::shutdown(listener.fd, SHUT_RDWR);
    acceptor.join();
    {
      std::lock_guard lock(mutex);
      for (int c : clients) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers) w.join();
    for (int c : clients) ::close(c);
  }
  void serve(int client, int connection) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      std::size_t length = 0;
      if (auto at = buffer.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoull(buffer.substr(at + 16));
      }
      while (buffer.size() < end + 4 + length) {
        ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      int index;
      {
        std::lock_guard lock(mutex);
        index = static_cast<int>(seen.size());
        seen.push_back({connection, buffer.substr(0, buffer.find(' '))});
      }
      buffer.erase(0, end + 4 + length);
      if (drop(index)) {
        ::shutdown(client, SHUT_RDWR);
        return;
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
  }
  std::vector<Seen> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
  std::string url() const { return listener.url(); }
};

// The two guards of a request that must not be sent twice, each on its own.
// First the connection of its own: it never goes out on a connection an
// earlier request used, where libcurl would send it again by itself when that
// connection turns out closed.
TEST(HttpClientTest, SendOnceRequestTakesAConnectionOfItsOwn) {
  s3test::sandbox_dir();
  KeepAliveServer server([](int) { return false; });
  HttpClient http;
  rt::CancellationToken cancel;
  ASSERT_TRUE(http.send({.method = "GET", .url = server.url()}, cancel));
  HttpRequest once{.method = "POST", .url = server.url()};
  once.body = MemoryBody{"complete"};
  once.send_once = true;
  auto sent = http.send(once, cancel);
  ASSERT_TRUE(sent) << sent.error().message;
  // An ordinary request reuses a connection.
  ASSERT_TRUE(http.send({.method = "GET", .url = server.url()}, cancel));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_NE(seen[1].connection, seen[0].connection);
  EXPECT_TRUE(seen[2].connection == seen[0].connection || seen[2].connection == seen[1].connection);
}

// Then the refusal of a second start: with the connection of its own turned
// off, a send-once request on a reused connection that closes without an
// answer fails as a lost answer instead of going out again, which an
// ordinary request does.
TEST(HttpClientTest, SendOnceRequestIsNeverStartedASecondTime) {
  s3test::sandbox_dir();
  set_send_once_fresh_connection_for_testing(false);
  struct Restore {
    ~Restore() { set_send_once_fresh_connection_for_testing(true); }
  } restore;
  for (bool send_once : {false, true}) {
    SCOPED_TRACE(send_once ? "send once" : "ordinary");
    KeepAliveServer server([](int index) { return index == 1; });
    HttpClient http;
    rt::CancellationToken cancel;
    ASSERT_TRUE(http.send({.method = "GET", .url = server.url()}, cancel));
    HttpRequest post{.method = "POST", .url = server.url()};
    post.body = MemoryBody{"complete"};
    post.send_once = send_once;
    auto sent = http.send(post, cancel);
    auto seen = server.requests();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[1].connection, seen[0].connection);
    const auto posts = std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.method == "POST"; });
    if (!send_once) {
      ASSERT_TRUE(sent) << sent.error().message;
      EXPECT_EQ(posts, 2);
      continue;
    }
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, TransportErrorKind::Receive);
    EXPECT_TRUE(sent.error().request_sent);
    EXPECT_EQ(sent.error().message, "the connection closed before the answer arrived (the request is not sent again)");
    EXPECT_EQ(posts, 1);
  }
}

TEST(HttpClientTest, StalledBodyTimesOutWithWhatArrived) {
  s3test::sandbox_dir();
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"abc\"\r\n\r\n0123456789");
  HttpOptions o;
  o.stall_timeout = 1s;
  HttpClient http(o);
  rt::CancellationToken cancel;
  std::string received;
  HttpRequest req{.method = "GET", .url = server.url()};
  req.sink = CallbackSink{.on_data = [&](std::string_view d) {
    received.append(d);
    return true;
  }};
  auto start = std::chrono::steady_clock::now();
  auto r = http.send(req, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportErrorKind::StallTimeout);
  EXPECT_TRUE(r.error().is_timeout());
  EXPECT_TRUE(r.error().is_retryable());
  EXPECT_EQ(r.error().body_bytes, 10u);
  EXPECT_EQ(received, "0123456789");
  EXPECT_EQ(r.error().status, 200);
  EXPECT_EQ(r.error().headers.get("etag"), "\"abc\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The wait for the first byte of the answer is the server's working time
// (a server-side copy), not a stall, however long it is.
TEST(HttpClientTest, WaitForTheFirstResponseByteIsNotAStall) {
  s3test::sandbox_dir();
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2500ms);
  HttpOptions o;
  o.stall_timeout = 1s;
  HttpClient http(o);
  rt::CancellationToken cancel;
  HttpRequest req{.method = "PUT", .url = server.url()};
  req.body = MemoryBody{"request body"};
  auto r = http.send(req, cancel);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "ok");
}

// Sends `request` with a deadline of its own, past which it is cancelled: a
// limit that never fires fails the test there, with a message, instead of
// holding it until the run's own time limit.
HttpResult send_within(const HttpClient& http, const HttpRequest& request, std::chrono::seconds deadline) {
  rt::CancellationToken cancel;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, deadline, [&] { return done; })) cancel.cancel();
  });
  HttpResult r = http.send(request, cancel);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_one();
  watchdog.join();
  return r;
}

// A server that takes the request and never answers: the wait for the first
// byte is limited, and fails as a retryable timeout. That holds for a request
// that is sent only once (a copy, a completion) too, and for one with a
// limit of its own (sized to the work the server does before it answers).
TEST(HttpClientTest, FirstByteWaitIsLimitedForEveryRequest) {
  s3test::sandbox_dir();
  SilentServer server;
  HttpOptions o;
  o.first_byte_timeout = 1s;
  HttpClient http(o);
  HttpRequest read{.method = "GET", .url = server.url()};
  HttpRequest copy{.method = "PUT", .url = server.url()};
  copy.send_once = true;
  HttpRequest sized = copy;
  sized.first_byte_timeout = 3s;
  struct Case {
    std::string name;
    const HttpRequest* request;
    std::chrono::seconds limit;
  };
  const Case kCases[] = {{"read", &read, 1s}, {"sent once", &copy, 1s}, {"own limit", &sized, 3s}};
  constexpr auto kDeadline = 30s;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto r = send_within(http, *c.request, kDeadline);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().kind, TransportErrorKind::Cancelled)
        << "no first-byte limit ended the request within " << kDeadline.count() << " s";
    EXPECT_EQ(r.error().kind, TransportErrorKind::StallTimeout);
    EXPECT_TRUE(r.error().is_retryable());
    EXPECT_TRUE(r.error().request_sent);
    EXPECT_EQ(r.error().message,
              "no answer arrived within " + std::to_string(c.limit.count()) + " s of sending the request");
    EXPECT_GE(took, c.limit);
  }
}

// Takes one request and reads its body at its own pace: `fast` bytes at
// once, then `slice` bytes every `pause`, or nothing more after `fast` when
// `slice` is 0. Answers 200 "ok" once the whole body is read. Its receive
// buffer is small, so what it has not read waits in the sender's queue.
struct SlowReader {
  int fd = -1;
  int port = 0;
  std::thread thread;
  int client = -1;
  std::atomic<bool> stop{false};
  // When the last body byte was read (set before the answer is sent).
  std::atomic<std::chrono::steady_clock::time_point> read_all_at{};
  SlowReader(std::size_t fast, std::size_t slice, std::chrono::milliseconds pause) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, fast, slice, pause] {
      client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      std::vector<char> buf(64 * 1024);
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buf.data(), 4096, 0);
        if (n <= 0) return;
        head.append(buf.data(), static_cast<std::size_t>(n));
      }
      auto at = head.find("Content-Length: ");
      std::size_t length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
      std::size_t got = head.size() - head.find("\r\n\r\n") - 4;
      auto take = [&](std::size_t want) {
        while (want > 0 && got < length) {
          ssize_t n = ::recv(client, buf.data(), std::min({want, buf.size(), length - got}), 0);
          if (n <= 0) return false;
          got += static_cast<std::size_t>(n);
          want -= static_cast<std::size_t>(n);
        }
        return true;
      };
      if (!take(fast > got ? fast - got : 0)) return;
      while (got < length && !stop) {
        if (slice == 0) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        std::this_thread::sleep_for(pause);
        if (!take(slice)) return;
      }
      if (got < length) return;
      read_all_at = std::chrono::steady_clock::now();
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  ~SlowReader() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    if (client >= 0) ::close(client);
    ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// A large body that the server reads slowly sits in this machine's send
// queue long after libcurl has handed its last byte over: the server is not
// answering late, it is still reading, so neither the first-byte limit nor
// the stall check may end the request, however much longer than either
// limit the queue takes to drain. A server that stops reading stalls it.
TEST(HttpClientTest, ABodyStillDrainingIsNeitherLateNorStalled) {
  s3test::sandbox_dir();
  const std::string body = s3test::random_bytes(4 << 20, 8);
  {
    // 3 MiB read at about 400 kB/s, most of it after libcurl wrote the last
    // byte (the loopback send queue takes MiBs).
    SlowReader server(1 << 20, 16 * 1024, 40ms);
    HttpOptions o;
    o.first_byte_timeout = 1s;
    o.stall_timeout = 1s;
    HttpClient http(o);
    rt::CancellationToken cancel;
    HttpRequest req{.method = "PUT", .url = server.url()};
    req.body = MemoryBody{body};
    std::optional<std::chrono::steady_clock::time_point> handed_over;
    req.progress = [&](std::uint64_t sent, std::uint64_t) {
      if (sent >= body.size() && !handed_over) handed_over = std::chrono::steady_clock::now();
    };
    auto r = http.send(req, cancel);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    // The case holds only when the queue drained for longer than both
    // limits together after libcurl was done with the body.
    ASSERT_TRUE(handed_over);
    const auto drained = server.read_all_at.load() - *handed_over;
    EXPECT_GT(drained, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(drained).count() << " ms";
  }
  {
    SlowReader server(1 << 20, 0, 0ms);
    HttpOptions o;
    o.first_byte_timeout = 1s;
    o.stall_timeout = 1s;
    HttpClient http(o);
    rt::CancellationToken cancel;
    HttpRequest req{.method = "PUT", .url = server.url()};
    req.body = MemoryBody{body};
    auto r = http.send(req, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TransportErrorKind::StallTimeout);
    EXPECT_EQ(r.error().message, "the transfer stalled (no data moved for the stall timeout)");
  }
}

TEST(HttpClientTest, CancellationEndsARunningRequest) {
  s3test::sandbox_dir();
  SilentServer server;
  HttpClient http;
  rt::CancellationToken cancel;
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = http.send({.method = "GET", .url = server.url()}, cancel);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportErrorKind::Cancelled);
  EXPECT_FALSE(r.error().is_retryable());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpClientTest, RefusedConnectionIsARetryableConnectFailure) {
  s3test::sandbox_dir();
  int port = s3test::free_loopback_port();
  HttpClient http;
  rt::CancellationToken cancel;
  auto r = http.send({.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/"}, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportErrorKind::Connect);
  EXPECT_TRUE(r.error().is_retryable());
}

TEST(HttpClientTest, RefusesHeaderInjectionAndOtherSchemes) {
  HttpClient http;
  rt::CancellationToken cancel;
  HttpRequest bad{.method = "GET", .url = "http://127.0.0.1:1/"};
  bad.headers.set("X-Test", "a\r\nHost: evil");
  auto r = http.send(bad, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, TransportErrorKind::InvalidRequest);
  auto f = http.send({.method = "GET", .url = "file:///etc/passwd"}, cancel);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, TransportErrorKind::InvalidRequest);
}

TEST(HttpClientTest, ParsesUrls) {
  auto u = parse_url("https://[::1]:8443/a%20b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/a%20b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->authority(), "[::1]:8443");
  EXPECT_EQ(parse_url("http://h:80")->authority(), "h");
  EXPECT_FALSE(parse_url("http://h:99999/"));
  EXPECT_FALSE(parse_url("http://user@h/"));
  EXPECT_FALSE(parse_url("gopher://h/"));
  // Hosts hold only name or address characters.
  for (std::string_view bad : {std::string_view("http://a:b:80/"), std::string_view("http://h\x1c\0x::1]:9000/", 23),
                               std::string_view("http://[::1%eth0]/"), std::string_view("http://[::g]/"),
                               std::string_view("http://h%2e/"), std::string_view("http://h\\x/")}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
  EXPECT_TRUE(parse_url("http://my_host-1.example~x:9000/"));
}

// An endpoint reads as the host the client connects to: one spelling per
// address, so the host a user consents to is the one requests reach.
TEST(HttpClientTest, EndpointUrlsReadAsTheHostTheClientReaches) {
  struct Case {
    std::string_view text;
    std::string_view authority;  // empty: no endpoint
    std::string_view path = "/";
  };
  const Case cases[] = {
      {"https://Files.EXAMPLE:8443/Tenant-A", "files.example:8443", "/Tenant-A"},
      {"HTTPS://s3.example.com:443", "s3.example.com"},
      {"http://2130706433:9000", "127.0.0.1:9000"},
      {"http://0x7F.1", "127.0.0.1"},
      {"http://127.0.0.1.", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:9000/b%20c", "[::1]:9000", "/b%20c"},
      {"http://host:/", "host"},
      {"http://4294967296/", ""},
      {"http://1.2.3.256/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://[::1%25eth0]/", ""},
      {"http://h\u00f6st/", ""},
      {"http://host/a b", ""},
      {"http://host/a%2", ""},
      {"http://host/a|b", ""},
      {"http:host", ""},
      {"http:/host", ""},
      {"http://", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_endpoint_url(c.text);
    if (c.authority.empty()) {
      EXPECT_FALSE(url && !url->parts.host.empty());
      continue;
    }
    ASSERT_TRUE(url);
    EXPECT_EQ(url->parts.authority(), c.authority);
    EXPECT_EQ(url->parts.path, c.path);
    EXPECT_FALSE(url->has_userinfo || url->has_query || url->has_fragment);
  }
  // Other schemes are read only as far as their name; what the rule refuses
  // is marked, not dropped.
  EXPECT_EQ(parse_endpoint_url("FTP://files.example")->scheme, "ftp");
  EXPECT_EQ(parse_endpoint_url("mailto:a@b")->scheme, "mailto");
  auto marked = parse_endpoint_url("https://@h/p?#");
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->has_userinfo && marked->has_query && marked->has_fragment);
}

}  // namespace
}  // namespace orvane::sdk

namespace orvane::sdk {
namespace {

// A self-signed certificate for `san` (an "IP:..." or "DNS:..." entry).
std::filesystem::path make_cert(const std::string& name, const std::string& san) {
  auto dir = s3test::sandbox_dir() / "files";
  auto r = s3test::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                "/CN=orvane-test", "-addext", "subjectAltName=" + san, "-keyout",
                                (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()});
  EXPECT_EQ(r.status, 0) << r.out;
  return dir / name;
}

struct TlsServer {
  std::unique_ptr<s3test::ChildProcess> process;
  std::string url;
  explicit TlsServer(const std::filesystem::path& cert) {
    process = s3test::ChildProcess::start({"python3", s3test::peer_script("tls_server.py"), cert.string() + ".pem",
                                           cert.string() + ".key"});
    std::string port = process->read_line();
    s3test::wait_for_port(std::stoi(port), 10000);
    url = "https://127.0.0.1:" + port + "/";
  }
};

TEST(HttpClientTls, VerifiesThePeerCertificateAndName) {
  auto good = make_cert("loopback", "IP:127.0.0.1");
  TlsServer server(good);
  rt::CancellationToken cancel;

  HttpOptions trusted;
  trusted.ca_file = good.string() + ".pem";
  auto ok = HttpClient(trusted).send({.method = "GET", .url = server.url}, cancel);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "tls ok");

  // The system bundle does not know the test's own authority.
  auto unknown = HttpClient().send({.method = "GET", .url = server.url}, cancel);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, TransportErrorKind::Tls);
  EXPECT_FALSE(unknown.error().is_retryable());

  // A trusted certificate for another name is refused too.
  auto other = make_cert("other", "DNS:storage.example.com");
  TlsServer wrong_name(other);
  HttpOptions trusts_other;
  trusts_other.ca_file = other.string() + ".pem";
  auto mismatch = HttpClient(trusts_other).send({.method = "GET", .url = wrong_name.url}, cancel);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, TransportErrorKind::Tls);
}

}  // namespace
}  // namespace orvane::sdk

/*
 * Runs S3 servers and helper commands as child processes and builds clients that talk to them. The
 * first use of the sandbox points the process environment at a fresh temporary folder, and a child
 * is forked only after that, so it inherits those settings. A server goes through port choice,
 * launch, a connection check and a socket ownership check; the authenticated one then gets its
 * keys from a helper script. Each server is kept for the whole process and stopped by an exit
 * handler.
 */
#include "s3_test_support.hpp"
#include "port_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvane::sdk::s3test {

namespace fs = std::filesystem;

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const std::map<std::string, std::string>& env,
                                                  const std::string& stderr_path) {
  // Called for its side effect: the environment must be set before the fork for the child to
  // inherit it.
  sandbox_dir();
  int fds[2];
  // Close-on-exec keeps both ends out of the programs started here; the copy that dup2 places on
  // descriptor 1 lacks the flag and survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(fds[1], 1);
    // Append mode lets successive commands share one log without erasing earlier output.
    int err = ::open(stderr_path.empty() ? "/dev/null" : stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    ::setpgid(0, 0);
    // A peer never outlives a test process that dies without cleaning up.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    // execvp needs a null-terminated pointer array. The pointers borrow from argv, which stays
    // alive until the exec. If the exec fails, the child exits with 127, and run_command returns
    // that as the status.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  auto p = std::unique_ptr<ChildProcess>(new ChildProcess());
  p->pid_ = pid;
  p->out_fd_ = fds[0];
  return p;
}

// The negative pid signals the child's whole process group, and the plain pid covers a child that
// has not yet called setpgid. The child gets 50 polls of 20 ms, about one second, before SIGKILL
// and a blocking wait. After forget() only the pipe is closed.
ChildProcess::~ChildProcess() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Reads single bytes so that nothing past the newline is taken from the pipe. End of file returns
// what was gathered, so an empty result can mean a blank line or a closed pipe.
std::string ChildProcess::read_line() {
  std::string line;
  char c;
  while (::read(out_fd_, &c, 1) == 1) {
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

RunResult run_command(const std::vector<std::string>& argv) {
  auto child = ChildProcess::start(argv, {}, (sandbox_dir() / "commands.log").string());
  RunResult r;
  char buf[4096];
  // Drain the pipe before waiting: a child that fills it would block on its write and never exit.
  for (;;) {
    ssize_t n = ::read(child->out_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(child->pid(), &status, 0);
  // The pid is already reaped and may be reused, so the destructor must not signal it.
  child->forget();
  // A child ended by a signal has no exit code and yields -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

// Binding to port 0 makes the kernel pick a free port, which getsockname reads back. Nothing
// reserves it after the close, so start_moto checks who owns it.
int free_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Success only shows that something accepts connections on the port, not which process. A timeout
// of 0 returns false without trying.
bool wait_for_port(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(s);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

const fs::path& sandbox_dir() {
  static const fs::path dir = [] {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (fs::temp_directory_path() / "orvane-sdk-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    fs::path d = tmpl;
    for (const char* sub : {"home", "config", "data", "cache", "state", "runtime", "files"}) fs::create_directories(d / sub);
    fs::permissions(d / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", (d / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (d / "cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (d / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (d / "runtime").c_str(), 1);
    // Nothing of the real user's AWS setup may leak into a test.
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                          "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "http_proxy", "https_proxy",
                          "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(v);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    });
    return d;
  }();
  return dir;
}

std::string peer_script(const std::string& name) { return std::string(ORVANE_SDK_TEST_PEERS) + "/" + name; }

namespace {

MotoServer* start_moto(bool auth) {
  auto* m = new MotoServer();
  std::map<std::string, std::string> env = {{"AWS_EC2_METADATA_DISABLED", "true"}};
  // Moto lets this many initial requests through unchecked, so iam-setup can run before any valid
  // key exists. Other requests sent earlier would use up the allowance.
  if (auth) env["INITIAL_NO_AUTH_ACTION_COUNT"] = "4";
  for (int tries = 0; tries < 3; ++tries) {
    m->port = free_loopback_port();
    m->process = ChildProcess::start({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(m->port)}, env,
                                     (sandbox_dir() / (auth ? "moto.log" : "moto-open.log")).string());
    // Another process may take the port between choosing and binding it:
    // the port is ours only when our server holds its listening socket.
    if (wait_for_port(m->port, 30000) && port_served_by(m->process->pid(), m->port)) break;
    // Stops the failed child before the next try; a null process after the loop means that all
    // three failed.
    m->process.reset();
  }
  if (!m->process) throw std::runtime_error("moto_server did not start");
  m->endpoint = "http://127.0.0.1:" + std::to_string(m->port);
  if (auth) {
    auto r = run_command({"python3", peer_script("s3_peer.py"), "iam-setup", m->endpoint});
    std::istringstream in(r.out);
    in >> m->access_key >> m->secret_key;
    if (r.status != 0 || m->secret_key.empty()) throw std::runtime_error("IAM setup failed: " + r.out);
  } else {
    m->access_key = "AKIAOPENSERVER000000";
    m->secret_key = "open-server-secret";
  }
  return m;
}

}  // namespace

MotoServer& moto() {
  static MotoServer* server = [] {
    auto* m = start_moto(true);
    // The object is never deleted, so references to it stay valid; only its process is stopped.
    std::atexit([] { moto().process.reset(); });
    return m;
  }();
  return *server;
}

MotoServer& moto_open() {
  static MotoServer* server = [] {
    auto* m = start_moto(false);
    std::atexit([] { moto_open().process.reset(); });
    return m;
  }();
  return *server;
}

// Starts the auth server if it is not running yet, because the endpoint includes its port. Path
// style keeps the bucket name out of the host, which is a bare IP address.
S3ClientConfig moto_config() {
  S3ClientConfig c;
  c.region = "us-east-1";
  c.endpoint_url = moto().endpoint;
  c.allow_insecure_http = true;
  c.force_path_style = true;
  c.checksum_mode = ChecksumMode::WhenRequired;
  c.retry.max_attempts = 3;
  c.retry.initial_backoff = std::chrono::milliseconds(5);
  c.retry.max_backoff = std::chrono::milliseconds(20);
  c.http.connect_timeout = std::chrono::seconds(5);
  c.http.stall_timeout = std::chrono::seconds(20);
  return c;
}

S3Client make_client(const std::string& endpoint, S3ClientConfig config, const MotoServer* keys) {
  // An empty endpoint_url selects the moto defaults: only the two checksum fields of the caller's
  // config survive. To change retries, for example, start from moto_config().
  if (config.endpoint_url.empty()) {
    S3ClientConfig base = moto_config();
    base.checksum_mode = config.checksum_mode;
    base.checksum_algorithm = config.checksum_algorithm;
    config = base;
  }
  config.endpoint_url = endpoint;
  const MotoServer& server = keys ? *keys : moto();
  auto provider = std::make_shared<StaticCredentialsProvider>(
      Credentials{server.access_key, SecretString(server.secret_key), SecretString()});
  auto c = S3Client::create(std::move(config), provider);
  if (!c) throw std::runtime_error("client: " + c.error().describe());
  return *c;
}

fs::path temp_file(const std::string& name) { return sandbox_dir() / "files" / name; }

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same size and seed give the same bytes on each run.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// The stem "data" in process 412 gives data-412-0, then data-412-1; the counter is shared by all
// stems.
std::string unique_bucket(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

}  // namespace orvane::sdk::s3test

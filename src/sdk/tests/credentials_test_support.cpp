#include "credentials_test_support.hpp"
#include "port_owner.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace orvane::sdk::testing {

void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (mode != 0) ::chmod(path.c_str(), mode);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

int free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::string> extra_env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra_env.contains(name)) env_strings.push_back(std::move(entry));
  }
  for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  const bool quiet = std::getenv("ORVANE_TEST_CHILD_OUTPUT") == nullptr;
  const pid_t parent = ::getpid();
  // fork + exec rather than posix_spawn: the child asks to be killed when this
  // test process dies, so a crashed test leaves no server behind. Only
  // async-signal-safe calls between fork and exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    const int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, STDIN_FILENO);
    if (quiet) {
      const int null_out = ::open("/dev/null", O_WRONLY);
      ::dup2(null_out, STDOUT_FILENO);
      ::dup2(null_out, STDERR_FILENO);
    }
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid > 0) pid_ = pid;
}

bool ChildProcess::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

bool wait_for_port(int port, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

struct MotoHolder {
  std::unique_ptr<ChildProcess> process;
  MotoServer server;
  bool ok = false;
};

MotoHolder& moto_holder(MotoAuth auth) {
  // Leaked on purpose: the processes are ended by the atexit hook below,
  // after every test has run.
  static MotoHolder* holders = new MotoHolder[2];
  return holders[auth == MotoAuth::On ? 1 : 0];
}

// Creates the IAM user, policy, role and access key through boto3 while the
// server still accepts unchecked calls; writes "KEY\nSECRET\n" to `out`.
constexpr std::string_view kBootstrapScript = R"PY(
import json, sys, boto3
endpoint, out = sys.argv[1], sys.argv[2]
iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1",
                   aws_access_key_id="AKIAIOSFODNN7EXAMPLE", aws_secret_access_key="bootstrap")
iam.create_user(UserName="orvane")
policy = iam.create_policy(PolicyName="allow-all", PolicyDocument=json.dumps(
    {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
arn = policy["Policy"]["Arn"]
iam.attach_user_policy(UserName="orvane", PolicyArn=arn)
iam.create_role(RoleName="test", AssumeRolePolicyDocument=json.dumps(
    {"Version": "2012-10-17",
     "Statement": [{"Effect": "Allow", "Principal": {"AWS": "*"}, "Action": "sts:AssumeRole"}]}))
iam.attach_role_policy(RoleName="test", PolicyArn=arn)
key = iam.create_access_key(UserName="orvane")["AccessKey"]
with open(out, "w") as f:
    f.write(key["AccessKeyId"] + "\n" + key["SecretAccessKey"] + "\n")
)PY";

bool run_to_completion(std::vector<std::string> argv, int timeout_ms) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return false;
}

void start_moto(MotoAuth auth) {
  MotoHolder& holder = moto_holder(auth);
  std::map<std::string, std::string> env{{"MOTO_ALLOW_NONEXISTENT_REGION", "true"}};
  if (auth == MotoAuth::On) env["INITIAL_NO_AUTH_ACTION_COUNT"] = "6";
  // Another process may take the port between choosing and binding it; the
  // server then exits, and another port is tried. The port counts as ours
  // only when our server holds its listening socket.
  int port = 0;
  for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
    const int candidate = free_loopback_port();
    holder.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"moto_server", "-H", "127.0.0.1", "-p", std::to_string(candidate)},
        env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (holder.process->alive() && std::chrono::steady_clock::now() < deadline) {
      if (wait_for_port(candidate, 100)) {
        if (s3test::port_served_by(holder.process->pid(), candidate)) port = candidate;
        break;
      }
    }
  }
  if (port == 0) return;
  holder.server.port = port;
  holder.server.endpoint = "http://127.0.0.1:" + std::to_string(port);
  if (auth == MotoAuth::On) {
    TempDir dir;
    const auto out = dir.path() / "key.txt";
    if (!run_to_completion(
            {"python3", "-c", std::string(kBootstrapScript), holder.server.endpoint, out.string()},
            60000)) {
      return;
    }
    std::istringstream lines(read_file(out));
    std::getline(lines, holder.server.access_key_id);
    std::getline(lines, holder.server.secret_access_key);
    if (holder.server.access_key_id.empty()) return;
  }
  holder.ok = true;
}

}  // namespace

const MotoServer* shared_moto_server(MotoAuth auth) {
  static std::once_flag once[2];
  std::call_once(once[auth == MotoAuth::On ? 1 : 0], [auth] {
    start_moto(auth);
    std::atexit(auth == MotoAuth::On ? +[] { moto_holder(MotoAuth::On).process.reset(); }
                                     : +[] { moto_holder(MotoAuth::Off).process.reset(); });
  });
  const MotoHolder& holder = moto_holder(auth);
  return holder.ok ? &holder.server : nullptr;
}

UnacceptingServer::UnacceptingServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  // The one place in the queue is taken; the kernel drops the next
  // connections' first packets, and they never complete.
  waiting_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (waiting_ < 0 || ::connect(waiting_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
  port_ = ntohs(a.sin_port);
}

UnacceptingServer::~UnacceptingServer() {
  if (waiting_ >= 0) ::close(waiting_);
  if (listener_ >= 0) ::close(listener_);
}

FakeHttpServer::FakeHttpServer() {
  set_routes({});
  const auto port_file = dir_.path() / "port";
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "python3", std::string(ORVANE_SDK_TEST_DATA) + "/credentials_fake_server.py",
      port_file.string(), (dir_.path() / "routes.json").string(),
      (dir_.path() / "log.jsonl").string()});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(port_file)) {
      port_ = std::stoi(read_file(port_file));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void FakeHttpServer::set_routes(const std::vector<Route>& routes) {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& r : routes) {
    doc.push_back({{"method", r.method},
                   {"path", r.path},
                   {"status", r.status},
                   {"body", r.body},
                   {"headers", r.headers},
                   {"delay_ms", r.delay_ms}});
  }
  const auto tmp = dir_.path() / "routes.tmp";
  write_file(tmp, doc.dump());
  std::filesystem::rename(tmp, dir_.path() / "routes.json");
}

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
  std::vector<Request> out;
  std::istringstream lines(read_file(dir_.path() / "log.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto doc = nlohmann::json::parse(line);
    Request r;
    r.method = doc.at("method");
    r.path = doc.at("path");
    r.query = doc.at("query");
    r.body = doc.at("body");
    for (const auto& [k, v] : doc.at("headers").items()) r.headers[k] = v.get<std::string>();
    out.push_back(std::move(r));
  }
  return out;
}

void FakeHttpServer::clear_requests() {
  std::error_code ec;
  std::filesystem::remove(dir_.path() / "log.jsonl",
                          ec);  // Ignore: absent before the first request.
}

}  // namespace orvane::sdk::testing

// Test support for the credential chain tests: a sandboxed HOME, small file
// helpers and a moto_server process on a free loopback port.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/tests/temp_dir.hpp"

namespace orvane::sdk::testing {

// A fresh temporary folder, removed with its content on destruction.
using TempDir = orvane::testing::TempDir;

// Writes `text` to `path`, creating its folders; `mode` applied when non-zero.
void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0);
std::string read_file(const std::filesystem::path& path);

// A free TCP port on 127.0.0.1 (bound and released, so racy only in theory).
int free_loopback_port();

// A child process started without a shell, in a process group of its own,
// killed on destruction and when the thread that started it ends (so start
// it from the test's main thread).
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // False once the process has exited (it is then reaped).
  bool alive();

 private:
  int pid_ = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms);

// One moto_server per mode for the whole test program, started on first use
// on a free loopback port. Null when it cannot be started.
//
// MotoAuth::Off: no request is checked (moto cannot check unsigned web
// identity calls). MotoAuth::On: signatures and IAM policies are checked;
// the fixture spends the unchecked calls on an IAM user "orvane" with an
// allow-all policy and its access key, and on a role "test" (trusting
// everyone, same policy) at arn:aws:iam::123456789012:role/test.
enum class MotoAuth { Off, On };
struct MotoServer {
  int port = 0;
  std::string endpoint;           // "http://127.0.0.1:PORT"
  std::string access_key_id;      // MotoAuth::On only
  std::string secret_access_key;  // MotoAuth::On only
};
const MotoServer* shared_moto_server(MotoAuth auth = MotoAuth::Off);

// A loopback address where no connection is ever accepted: a listener with
// room for one waiting connection, which it holds itself, so every further
// connection attempt waits until the client's connect timeout.
class UnacceptingServer {
 public:
  UnacceptingServer();
  ~UnacceptingServer();
  UnacceptingServer(const UnacceptingServer&) = delete;
  UnacceptingServer& operator=(const UnacceptingServer&) = delete;
  bool ok() const { return port_ > 0; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int waiting_ = -1;
  int port_ = 0;
};

// The loopback server of tests/data/credentials_fake_server.py: canned
// answers per method and path, every request recorded.
class FakeHttpServer {
 public:
  struct Route {
    std::string method = "GET";
    std::string path;
    int status = 200;
    std::string body;
    std::map<std::string, std::string> headers;
    int delay_ms = 0;
  };
  struct Request {
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  FakeHttpServer();
  bool ok() const { return port_ > 0; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_routes(const std::vector<Route>& routes);
  std::vector<Request> requests() const;
  void clear_requests();

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace orvane::sdk::testing

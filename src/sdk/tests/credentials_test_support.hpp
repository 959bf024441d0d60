// Test support for the credential chain tests: a sandboxed HOME, small file
// helpers and a moto_server process on a free loopback port.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::sdk::testing {

// A fresh temporary folder, removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, creating its folders; `mode` applied when non-zero.
void write_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0);
std::string read_file(const std::filesystem::path& path);

// A free TCP port on 127.0.0.1 (bound and released, so racy only in theory).
int free_loopback_port();

// A child process started without a shell, killed on destruction.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  int pid_ = -1;
};

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(int port, int timeout_ms);

// One moto_server for the whole test program, started on first use on a
// free loopback port (auth checks off). Null when it cannot be started.
struct MotoServer {
  int port = 0;
  std::string endpoint;  // "http://127.0.0.1:PORT"
};
const MotoServer* shared_moto_server();

}  // namespace orvane::sdk::testing

// Test peers for the S3 client: a moto_server with its auth checks on (one per
// test process, started on first use), the boto3 peer script, the fault
// proxy, a sandboxed HOME, and small file helpers.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/s3_client.hpp"

namespace orvane::sdk::s3test {

// A child process, terminated (SIGTERM, then SIGKILL) and reaped on destruction.
class ChildProcess {
 public:
  // Starts argv[0] (looked up in PATH) with extra environment entries; its
  // stdout is a pipe readable with read_line(), stderr goes to `stderr_path`
  // (or /dev/null).
  static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                             const std::map<std::string, std::string>& env = {},
                                             const std::string& stderr_path = "");
  ~ChildProcess();
  std::string read_line();
  pid_t pid() const { return pid_; }
  int out_fd() const { return out_fd_; }
  // The caller reaped the process itself.
  void forget() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// Runs a command to completion; returns its exit status and stdout.
struct RunResult {
  int status = -1;
  std::string out;
};
RunResult run_command(const std::vector<std::string>& argv);

int free_loopback_port();
bool wait_for_port(int port, int timeout_ms);

// HOME and the XDG folders point into a fresh temporary folder for the whole
// test process (set once, before any peer starts).
const std::filesystem::path& sandbox_dir();

struct MotoServer {
  int port = 0;
  std::string endpoint;       // http://127.0.0.1:PORT
  std::string access_key;
  std::string secret_key;
  std::unique_ptr<ChildProcess> process;
};
// The process-wide moto server with its auth checks on and an IAM user
// allowed everything.
MotoServer& moto();
// A second moto server with its auth checks off. The auth server's own
// signature check mis-handles percent-encoded paths and query values (boto3's
// requests fail there too), so key-encoding and delimiter tests use this one.
MotoServer& moto_open();

// Path of a script in tests/peers.
std::string peer_script(const std::string& name);

// A client for `endpoint` (moto or the proxy) with the keys of `keys`
// (default: the auth server's test user).
S3Client make_client(const std::string& endpoint, S3ClientConfig config = {}, const MotoServer* keys = nullptr);
S3ClientConfig moto_config();

std::filesystem::path temp_file(const std::string& name);
void write_file(const std::filesystem::path& path, const std::string& data);
std::string read_file(const std::filesystem::path& path);
std::string random_bytes(std::size_t n, unsigned seed);
// A bucket name unique in this process.
std::string unique_bucket(const std::string& stem);

// Sets the first-byte limit of the HTTP options made while it lives (the
// clients built meanwhile keep it); the one before comes back after.
class ScopedFirstByteLimit {
 public:
  explicit ScopedFirstByteLimit(std::chrono::milliseconds limit) : saved_(default_first_byte_timeout()) {
    set_default_first_byte_timeout(limit);
  }
  ~ScopedFirstByteLimit() { set_default_first_byte_timeout(saved_); }
  ScopedFirstByteLimit(const ScopedFirstByteLimit&) = delete;
  ScopedFirstByteLimit& operator=(const ScopedFirstByteLimit&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

// Sets how much longer a copy or a completion may wait for its answer for
// each MiB it copies or assembles, for the scope.
class ScopedAnswerWaitPerMib {
 public:
  explicit ScopedAnswerWaitPerMib(std::chrono::milliseconds per_mib)
      : saved_(set_answer_wait_per_mib_for_testing(per_mib)) {}
  ~ScopedAnswerWaitPerMib() { set_answer_wait_per_mib_for_testing(saved_); }
  ScopedAnswerWaitPerMib(const ScopedAnswerWaitPerMib&) = delete;
  ScopedAnswerWaitPerMib& operator=(const ScopedAnswerWaitPerMib&) = delete;

 private:
  std::chrono::milliseconds saved_;
};

}  // namespace orvane::sdk::s3test

/*
 * Gives the object tests their surroundings: clients for the moto server, buckets, stored objects,
 * and a proxy process that injects planned faults and logs requests. Failed setup steps throw, so
 * a test stops there instead of going on with a missing bucket or object.
 */
#include "s3_operations_peer.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace orvane::aws::testing {

using namespace sdk::s3test;

FaultProxy::FaultProxy(const std::string& plan) : FaultProxy(plan, moto()) {}

FaultProxy::FaultProxy(const std::string& plan, const MotoServer& server) {
  // The counter gives each proxy in this process its own log, so requests() never mixes two of
  // them.
  static int n = 0;
  log = sandbox_dir() / ("aws-proxy-" + std::to_string(n++) + ".log");
  process = ChildProcess::start({"python3", peer_script("fault_proxy.py"), std::to_string(server.port), plan}, {},
                                log.string());
  // The child prints its port as its first line, so this read must come before the endpoint is
  // built and the port is polled.
  std::string port = process->read_line();
  endpoint = "http://127.0.0.1:" + port;
  if (!wait_for_port(std::stoi(port), 10000)) throw std::runtime_error("fault proxy did not start");
}

std::vector<std::string> FaultProxy::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t FaultProxy::count(std::string_view needle) const {
  std::size_t n = 0;
  // Only the text before " [" is searched, or the whole line if that is absent. A line adds at
  // most one, however often the needle occurs in it.
  for (const std::string& line : requests()) n += line.substr(0, line.find(" [")).find(needle) != std::string::npos;
  return n;
}

sdk::S3Client moto_client(const std::string& endpoint, int attempts) {
  sdk::S3ClientConfig c = moto_config();
  c.retry.max_attempts = attempts;
  // Millisecond backoffs keep tests with several attempts quick.
  c.retry.initial_backoff = std::chrono::milliseconds(5);
  c.retry.max_backoff = std::chrono::milliseconds(10);
  return make_client(endpoint.empty() ? moto().endpoint : endpoint, c);
}

std::string setup(const std::vector<std::string>& args) {
  const MotoServer& m = moto();
  // The script gets the command, then endpoint and credentials, then the remaining arguments. An
  // empty list throws at args.at(0), before begin() + 1 is formed.
  std::vector<std::string> argv = {"python3", std::string(ORVANE_AWS_TEST_PEERS) + "/s3_setup.py", args.at(0),
                                   m.endpoint, m.access_key, m.secret_key};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  RunResult r = run_command(argv);
  if (r.status != 0) throw std::runtime_error("s3_setup.py " + args.at(0) + " failed");
  return r.out;
}

std::string new_bucket(const std::string& stem) {
  std::string bucket = unique_bucket(stem);
  auto made = moto_client().create_bucket({bucket, std::nullopt}, rt::CancellationToken());
  if (!made) throw std::runtime_error("create bucket: " + made.error().describe());
  return bucket;
}

void put_text(const sdk::S3Client& client, const std::string& bucket, const std::string& key, const std::string& body,
              const sdk::ObjectHeaders& headers) {
  sdk::PutObjectRequest p;
  p.bucket = bucket;
  p.key = key;
  p.body = sdk::MemoryBody{body};
  p.headers = headers;
  auto r = client.put_object(p, rt::CancellationToken());
  if (!r) throw std::runtime_error("put " + key + ": " + r.error().describe());
}

}  // namespace orvane::aws::testing

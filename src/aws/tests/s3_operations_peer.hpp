// Test support for the S3 operations: the moto server and the fault proxy of
// the S3 layer's tests, and bucket set-up through an independent client.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "s3_test_support.hpp"
#include "sdk/s3_client.hpp"

namespace orvane::aws::testing {

// The fault proxy in front of `server` (the auth moto server unless named);
// `plan` as fault_proxy.py takes it (one entry per request, then
// pass-through).
struct FaultProxy {
  explicit FaultProxy(const std::string& plan);
  FaultProxy(const std::string& plan, const sdk::s3test::MotoServer& server);
  std::unique_ptr<sdk::s3test::ChildProcess> process;
  std::string endpoint;
  std::filesystem::path log;
  // The proxy's log: one line per request ("METHOD PATH -> FAULT [...]").
  std::vector<std::string> requests() const;
  // How many requests so far have `needle` in their "METHOD PATH -> FAULT"
  // part (the header names and dates after it are not searched).
  std::size_t count(std::string_view needle) const;
};

// A client for the auth moto server (or `endpoint`), one attempt per request
// unless `attempts` says otherwise, short back-off.
sdk::S3Client moto_client(const std::string& endpoint = "", int attempts = 1);

// Runs peers/s3_setup.py against the auth moto server; returns its stdout.
// Throws when it fails.
std::string setup(const std::vector<std::string>& args);

// A new empty bucket on the auth moto server.
std::string new_bucket(const std::string& stem);
void put_text(const sdk::S3Client& client, const std::string& bucket, const std::string& key, const std::string& body,
              const sdk::ObjectHeaders& headers = {});

}  // namespace orvane::aws::testing

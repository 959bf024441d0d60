// A fixture for transfers against moto: each test gets a new bucket, a new
// local folder, and clients to moto directly or through the fault proxy.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "s3_operations_peer.hpp"
#include "s3_test_support.hpp"
#include "transfers/job.hpp"

namespace orvane::testing {

// The names in `dir`, sorted.
inline std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class BucketFolderTest : public ::testing::Test {
 protected:
  // `stem` starts the names of the tests' buckets and folders.
  explicit BucketFolderTest(std::string stem) : stem_(std::move(stem)) {}

  void SetUp() override {
    bucket_ = sdk::s3test::unique_bucket(stem_);
    ASSERT_TRUE(direct().create_bucket({bucket_, std::nullopt}, token_));
    static int n = 0;
    dir_ = sdk::s3test::sandbox_dir() / (stem_ + "-" + std::to_string(n++));
    std::filesystem::create_directories(dir_);
  }

  static sdk::S3Client direct() { return sdk::s3test::make_client(sdk::s3test::moto().endpoint); }

  // A client that reaches moto through `proxy`, with `attempts` tries a request.
  static sdk::S3Client via(const aws::testing::FaultProxy& proxy, int attempts = 1) {
    sdk::S3ClientConfig c = sdk::s3test::moto_config();
    c.retry.max_attempts = attempts;
    c.retry.initial_backoff = std::chrono::milliseconds(10);
    c.endpoint_url = proxy.endpoint;
    return sdk::s3test::make_client(proxy.endpoint, c);
  }

  void put(const std::string& key, const std::string& body) {
    sdk::PutObjectRequest p;
    p.bucket = bucket_;
    p.key = key;
    p.body = sdk::MemoryBody{body};
    ASSERT_TRUE(direct().put_object(p, token_));
  }

  std::string bucket_;
  std::filesystem::path dir_;
  rt::CancellationToken token_;
  JobProgress progress_;

 private:
  std::string stem_;
};

}  // namespace orvane::testing

#include "aws/buckets.hpp"

#include <gtest/gtest.h>

#include "s3_operations_peer.hpp"

namespace orvane::aws {
namespace {

std::string json_of(const BucketInfo& info) { return bucket_info_to_json(info).dump(); }

TEST(BucketsTest, PlainBucketHasNothingConfigured) {
  std::string bucket = testing::new_bucket("plain");
  auto info = gather_bucket_info(testing::moto_client(), bucket);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(json_of(*info), R"({"name":")" + bucket +
                                R"(","region":"us-east-1","versioning":{"status":"value","value":"Never enabled"},)"
                                R"("encryption":{"status":"not-configured"},"objectLock":{"status":"not-configured"}})");
}

TEST(BucketsTest, ConfiguredBuckets) {
  std::string versioned = testing::new_bucket("versioned");
  testing::setup({"versioning", versioned});
  testing::setup({"encryption", versioned, "aws:kms", "key-1"});
  auto info = gather_bucket_info(testing::moto_client(), versioned);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->versioning, BucketProbe::answer("Enabled"));
  EXPECT_EQ(info->encryption, BucketProbe::answer("aws:kms (key-1)"));

  std::string locked = sdk::s3test::unique_bucket("locked");
  testing::setup({"lock-bucket", locked});
  auto lock = gather_bucket_info(testing::moto_client(), locked);
  ASSERT_TRUE(lock) << lock.error().message;
  EXPECT_EQ(lock->object_lock, BucketProbe::answer("Enabled"));
  // Object lock switches versioning on.
  EXPECT_EQ(lock->versioning, BucketProbe::answer("Enabled"));
}

TEST(BucketsTest, EachProbeFailsOnItsOwn) {
  std::string bucket = testing::new_bucket("probes");
  struct Case {
    std::string plan;
    BucketProbe versioning, encryption, object_lock;
  };
  const Case kCases[] = {
      {"pass,err=403:AccessDenied,pass", BucketProbe::answer("Never enabled"), BucketProbe::denied(),
       BucketProbe::not_configured()},
      {"pass,pass,err=501:NotImplemented", BucketProbe::answer("Never enabled"), BucketProbe::not_configured(),
       BucketProbe::unsupported()},
      {"pass,503,pass", BucketProbe::answer("Never enabled"),
       BucketProbe::error("The storage service is throttling requests. Orvane will back off and retry."),
       BucketProbe::not_configured()},
      {"err=501:NotImplemented,err=403:AccessDenied,500", BucketProbe::unsupported(), BucketProbe::denied(),
       BucketProbe::error("The storage service reported an internal error. Try again shortly.")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plan);
    testing::FaultProxy proxy(c.plan);
    auto info = gather_bucket_info(testing::moto_client(proxy.endpoint), bucket);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->versioning, c.versioning);
    EXPECT_EQ(info->encryption, c.encryption);
    EXPECT_EQ(info->object_lock, c.object_lock);
    EXPECT_EQ(proxy.requests().size(), 3u);
  }
}

TEST(BucketsTest, RefusesUnusableNamesBeforeAnyRequest) {
  testing::FaultProxy proxy("");
  sdk::S3Client client = testing::moto_client(proxy.endpoint);
  auto empty = gather_bucket_info(client, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Choose a bucket first.");
  auto bad = gather_bucket_info(client, "a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "\"a b\" is not a valid bucket name.");
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(BucketsTest, EncryptionTexts) {
  std::vector<sdk::EncryptionRule> rules = {{"aws:kms", "arn:key", std::nullopt},
                                            {std::nullopt, std::nullopt, true},
                                            {"AES256", std::nullopt, std::nullopt}};
  EXPECT_EQ(encryption_algorithms(rules), (std::vector<std::string>{"aws:kms (arn:key)", "AES256"}));
  EXPECT_TRUE(encryption_algorithms({{std::nullopt, std::nullopt, true}}).empty());
}

TEST(BucketsTest, ProbeJson) {
  struct Case {
    BucketProbe probe;
    std::string json;
  };
  const Case kCases[] = {
      {BucketProbe::answer("Enabled"), R"({"p":{"status":"value","value":"Enabled"}})"},
      {BucketProbe::not_configured(), R"({"p":{"status":"not-configured"}})"},
      {BucketProbe::denied(), R"({"p":{"status":"denied"}})"},
      {BucketProbe::unsupported(), R"({"p":{"status":"unsupported"}})"},
      {BucketProbe::error("Busy."), R"({"p":{"status":"error","value":"Busy."}})"},
  };
  for (const Case& c : kCases) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    serialize_bucket_probe("p", c.probe, out);
    EXPECT_EQ(out.dump(), c.json);
  }
}

TEST(BucketsTest, SortsByBytesAndKeepsEqualNamesInOrder) {
  struct Named {
    std::string name;
    int listed;
  };
  std::vector<Named> buckets = {{"b", 0}, {"a-1", 1}, {"a.b", 2}, {"a", 3}, {"B", 4}, {"a", 5}};
  sort_buckets_by_name(buckets);
  std::vector<std::pair<std::string, int>> got;
  for (const auto& b : buckets) got.emplace_back(b.name, b.listed);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"B", 4}, {"a", 3}, {"a", 5}, {"a-1", 1}, {"a.b", 2}, {"b", 0}}));
}

}  // namespace
}  // namespace orvane::aws

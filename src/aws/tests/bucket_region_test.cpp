// The client cache against a bucket that moves: a bucket deleted and created
// anew in another region is refused under its remembered region, and the
// refusal makes the next request probe for the new one.
#include <gtest/gtest.h>

#include "aws/client_cache.hpp"
#include "aws/tests/aws_test_support.hpp"
#include "s3_operations_peer.hpp"

namespace orvane {
namespace {

using awstest::bound;
using awstest::keys;

struct Case {
  std::string refusal;  // the fault proxy's answer to the first request after the move
  bool probes_again;
  bool head = false;    // that request is a HEAD (no body, so no error document)
};

TEST(BucketRegionTest, AWrongRegionRefusalMakesTheNextRequestProbeAgain) {
  const Case cases[] = {
      {"err=301:PermanentRedirect:x-amz-bucket-region=ap-south-1", true},
      {"err=400:AuthorizationHeaderMalformed:x-amz-bucket-region=ap-south-1", true},
      // A HEAD's redirect names the region in its header alone.
      {"err=301::x-amz-bucket-region=ap-south-1", true, true},
      // A signature scoped to the wrong region: the region only in the document.
      {"wrongregion=ap-south-1", true},
      // Refusals that say nothing of the region keep what was learned.
      {"err=403:AccessDenied", false},
      {"err=400:AuthorizationHeaderMalformed", false},
  };
  const auto& moto = sdk::s3test::moto();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    const std::string bucket = sdk::s3test::unique_bucket("moving");
    sdk::S3Client direct = aws::testing::moto_client();
    ASSERT_TRUE(direct.create_bucket({.bucket = bucket, .location_constraint = "eu-west-1"}, {}));

    // Through the proxy: the probe, the listing it refuses, then pass-through.
    aws::testing::FaultProxy proxy("pass," + c.refusal);
    orvane::testing::TempDir home;
    awstest::TestDatabase db;
    auto store = std::make_shared<awstest::MemoryStore>();
    Profile p = awstest::make_profile(auth::Static{});
    p.path_style = true;
    p.options.max_attempts = 1;
    db.insert(p);
    ASSERT_TRUE(store->save_profile_secret(p.id, bound(p, keys(moto.access_key, moto.secret_key))));
    auto cache = std::make_shared<ClientCache>(
        db.db(), store,
        CredentialContext{.env = sdk::Environment::fixed({{"HOME", home.path().string()},
                                                          {"AWS_ENDPOINT_URL_S3", proxy.endpoint}})});

    auto before = cache->client_for_bucket(p.id, bucket);
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_EQ(before->region, "eu-west-1");
    EXPECT_EQ(cache->probe_count(), 1u);

    // The bucket moves to another region.
    ASSERT_TRUE(direct.delete_bucket(bucket, {}));
    ASSERT_TRUE(direct.create_bucket({.bucket = bucket, .location_constraint = "ap-south-1"}, {}));
    sdk::ListObjectsV2Request list;
    list.bucket = bucket;
    if (c.head) {
      ASSERT_FALSE(before->client.head_object({bucket, "any"}, {}));
    } else {
      ASSERT_FALSE(before->client.list_objects_v2(list, {}));
    }

    auto after = cache->client_for_bucket(p.id, bucket);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(cache->probe_count(), c.probes_again ? 2u : 1u);
    EXPECT_EQ(after->region, c.probes_again ? "ap-south-1" : "eu-west-1");
    if (c.probes_again) {
      auto listed = after->client.list_objects_v2(list, {});
      EXPECT_TRUE(listed) << listed.error().describe();
    }
    // What the second probe (or the first) learned is kept: no third probe.
    ASSERT_TRUE(cache->client_for_bucket(p.id, bucket));
    EXPECT_EQ(cache->probe_count(), c.probes_again ? 2u : 1u);
    EXPECT_EQ(proxy.count("HEAD /" + bucket + "/ "), c.probes_again ? 2u : 1u);
    ASSERT_TRUE(direct.delete_bucket(bucket, {}));
  }
}

// The probe itself answered with a redirect that names the region only in
// its header (as S3 answers a HEAD sent to another region): the region is
// learned from it and remembered, so later requests neither probe again nor
// go to the wrong region.
TEST(BucketRegionTest, ARegionNamedByTheProbesRedirectIsRemembered) {
  const auto& moto = sdk::s3test::moto();
  const std::string bucket = sdk::s3test::unique_bucket("redirected");
  sdk::S3Client direct = aws::testing::moto_client();
  ASSERT_TRUE(direct.create_bucket({.bucket = bucket, .location_constraint = "eu-west-1"}, {}));
  aws::testing::FaultProxy proxy("err=301::x-amz-bucket-region=eu-west-1");
  orvane::testing::TempDir home;
  awstest::TestDatabase db;
  auto store = std::make_shared<awstest::MemoryStore>();
  Profile p = awstest::make_profile(auth::Static{});
  p.path_style = true;
  p.options.max_attempts = 1;
  db.insert(p);
  ASSERT_TRUE(store->save_profile_secret(p.id, bound(p, keys(moto.access_key, moto.secret_key))));
  auto cache = std::make_shared<ClientCache>(
      db.db(), store,
      CredentialContext{.env = sdk::Environment::fixed({{"HOME", home.path().string()},
                                                        {"AWS_ENDPOINT_URL_S3", proxy.endpoint}})});
  for (int i = 0; i < 3; ++i) {
    auto got = cache->client_for_bucket(p.id, bucket);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->region, "eu-west-1");
    sdk::ListObjectsV2Request list;
    list.bucket = bucket;
    auto listed = got->client.list_objects_v2(list, {});
    EXPECT_TRUE(listed) << listed.error().describe();
  }
  EXPECT_EQ(cache->probe_count(), 1u);
  EXPECT_EQ(proxy.count("HEAD /" + bucket + "/ "), 1u);
  ASSERT_TRUE(direct.delete_bucket(bucket, {}));
}

// A client that outlives its cache still reports a refusal safely.
TEST(BucketRegionTest, AClientOutlivingItsCacheIgnoresRefusals) {
  const auto& moto = sdk::s3test::moto();
  aws::testing::FaultProxy proxy("err=301:PermanentRedirect:x-amz-bucket-region=ap-south-1");
  orvane::testing::TempDir home;
  awstest::TestDatabase db;
  auto store = std::make_shared<awstest::MemoryStore>();
  Profile p = awstest::make_profile(auth::Static{});
  p.path_style = true;
  p.options.max_attempts = 1;
  p.options.fixed_region = true;
  db.insert(p);
  ASSERT_TRUE(store->save_profile_secret(p.id, bound(p, keys(moto.access_key, moto.secret_key))));
  std::optional<sdk::S3Client> client;
  {
    auto cache = std::make_shared<ClientCache>(
        db.db(), store,
        CredentialContext{.env = sdk::Environment::fixed({{"HOME", home.path().string()},
                                                          {"AWS_ENDPOINT_URL_S3", proxy.endpoint}})});
    auto got = cache->client_for_bucket(p.id, "somewhere");
    ASSERT_TRUE(got) << got.error().message;
    client = got->client;
  }
  sdk::ListObjectsV2Request list;
  list.bucket = "somewhere";
  auto refused = client->list_objects_v2(list, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "PermanentRedirect");
}

}  // namespace
}  // namespace orvane

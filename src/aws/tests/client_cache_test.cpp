#include "aws/client_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "aws/tests/aws_test_support.hpp"
#include "profiles/validation.hpp"
#include "sdk/tests/credentials_test_support.hpp"

namespace orvane {
namespace {

using awstest::bound;
using awstest::keys;
using awstest::make_profile;
using awstest::MemoryStore;
using awstest::TestDatabase;
using sdk::testing::MotoAuth;
using sdk::testing::shared_moto_server;

TEST(BuildS3Client, ChecksumRetryAndTimeoutFollowTheProfile) {
  struct Case {
    ChecksumMode mode;
    bool endpoint;
    sdk::ChecksumMode expected;
  };
  const Case cases[] = {
      {ChecksumMode::Auto, false, sdk::ChecksumMode::WhenSupported},
      {ChecksumMode::Auto, true, sdk::ChecksumMode::WhenRequired},
      {ChecksumMode::WhenSupported, true, sdk::ChecksumMode::WhenSupported},
      {ChecksumMode::WhenRequired, false, sdk::ChecksumMode::WhenRequired},
  };
  ResolvedProfileConfig config = sdk::load_aws_config({.env = sdk::Environment::fixed({})});
  for (const auto& c : cases) {
    Profile p = make_profile(auth::DefaultChain{}, c.endpoint ? std::optional<std::string>("http://127.0.0.1:9")
                                                              : std::nullopt);
    p.options.checksum_mode = c.mode;
    auto built = s3_client_config(config, p, "eu-west-1");
    EXPECT_EQ(built.checksum_mode, c.expected);
    EXPECT_EQ(built.region, "eu-west-1");
    EXPECT_EQ(built.endpoint_url, c.endpoint ? "http://127.0.0.1:9" : "");
  }
  Profile zero = make_profile(auth::DefaultChain{});
  zero.options.max_attempts = 0;
  zero.options.connect_timeout_secs = 0;
  zero.path_style = true;
  auto built = s3_client_config(config, zero, "us-east-1");
  EXPECT_EQ(built.retry.max_attempts, 1);
  EXPECT_EQ(built.retry.initial_backoff, std::chrono::seconds(1));
  EXPECT_EQ(built.retry.max_backoff, std::chrono::seconds(20));
  EXPECT_EQ(built.http.connect_timeout, std::chrono::seconds(1));
  EXPECT_TRUE(built.force_path_style);
}

// A region the profile's validation accepts is one the client is built for,
// and one it refuses is refused by the client too, naming the region.
TEST(BuildS3Client, TakesExactlyTheRegionsAProfileMayName) {
  struct Case {
    std::string region;
    bool valid;
  };
  const Case cases[] = {
      {"eu-west-1", true},       {"my_region", true},      {"us-gov-west-1", true},
      {std::string(64, 'a'), true}, {"EU-WEST-1", false},  {"eu west", false},
      {"eu.west", false},        {std::string(65, 'a'), false}, {"région", false},
  };
  ResolvedProfileConfig config = sdk::load_aws_config({.env = sdk::Environment::fixed({})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    ProfileInput input;
    input.name = "Region check";
    input.region = c.region;
    input.auth = auth::DefaultChain{};
    EXPECT_EQ(normalize_profile_input(std::move(input)).has_value(), c.valid);
    for (std::optional<std::string> endpoint : {std::optional<std::string>(), std::optional<std::string>("http://127.0.0.1:9")}) {
      Profile p = make_profile(auth::DefaultChain{}, endpoint);
      p.options.allow_insecure_http = true;
      auto built = build_s3_client(config, p, c.region);
      ASSERT_EQ(built.has_value(), c.valid) << (built ? "" : built.error().message);
      if (!c.valid) {
        EXPECT_EQ(built.error().code, ErrorCode::InvalidInput);
        EXPECT_EQ(built.error().message,
                  "\"" + c.region + "\" is not a valid region. Use lowercase letters, digits and dashes.");
      }
    }
  }
}

// An endpoint the profile rule accepts is one the client reaches, however
// it is spelled (the host in capitals, an IPv4 address as one number or in
// hex), and the host a request names is the one the client connects to. One
// the client could not use is refused by the rule, with a message that says
// why, before anything is stored.
TEST(BuildS3Client, AnEndpointThatPassesTheRuleIsOneTheClientReaches) {
  sdk::testing::FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.set_routes({{"GET", "/", 200, "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>"}});
  const std::string port = server.endpoint().substr(server.endpoint().rfind(':') + 1);
  sdk::Credentials keys_used{"AKIAIOSFODNN7EXAMPLE", "secret-for-the-test", {}};
  ResolvedProfileConfig config = sdk::load_aws_config({.env = sdk::Environment::fixed({})});
  config.credentials = std::make_shared<sdk::StaticCredentialsProvider>(keys_used);
  const std::string kFullUrl = "The endpoint must be a full URL, e.g. https://s3.example.com";
  struct Case {
    std::string endpoint;
    std::string refusal;  // empty when the rule accepts it
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, ""},
      {"HTTP://127.0.0.1:" + port + "/", ""},
      {"http://2130706433:" + port, ""},
      {"http://0x7f.1:" + port, ""},
      {"http://0177.0.0.1:" + port, ""},
      {"http://@127.0.0.1:" + port, "Do not put credentials in the endpoint URL. Use the credential fields instead."},
      {"http:127.0.0.1:" + port, kFullUrl},
      {"http:\\\\127.0.0.1:" + port, kFullUrl},
      {"http://127.0.0.1:" + port + "\\tenant", kFullUrl},
      {"http://127.0.0.%31:" + port, kFullUrl},
      {"http://127.0.0.1:" + port + "/ten\tant", kFullUrl},
      {"http://127.0.0.1\t:" + port, kFullUrl},
      {"http://127.0.0.1.5:" + port, kFullUrl},
      {"http://loca|host:" + port, kFullUrl},
      {"http://h\u00f6st:" + port, kFullUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto rule = validate_endpoint_url(c.endpoint, /*allow_insecure_http=*/true);
    ASSERT_EQ(rule.has_value(), c.refusal.empty()) << (rule ? "" : rule.error().message);
    Profile p = make_profile(auth::DefaultChain{}, c.endpoint);
    p.options.allow_insecure_http = true;
    p.options.max_attempts = 1;
    auto client = build_s3_client(config, p, "us-east-1");
    if (!c.refusal.empty()) {
      EXPECT_EQ(rule.error().message, c.refusal);
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message, c.refusal);
      continue;
    }
    ASSERT_TRUE(client) << client.error().message << " " << client.error().detail.value_or("");
    const std::size_t before = server.requests().size();
    auto listed = client->list_buckets({}, {});
    ASSERT_TRUE(listed) << listed.error().describe();
    ASSERT_EQ(server.requests().size(), before + 1);
    EXPECT_EQ(server.requests().back().headers.at("host"), "127.0.0.1:" + port);
  }
}

TEST(BuildS3Client, StoredEndpointIsCheckedAgain) {
  ResolvedProfileConfig config = sdk::load_aws_config({.env = sdk::Environment::fixed({})});
  Profile p = make_profile(auth::DefaultChain{}, "https://user:pw@s3.example.com");
  auto r = build_s3_client(config, p, "us-east-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(r.error().message, "Do not put credentials in the endpoint URL. Use the credential fields instead.");
  p.endpoint = "http://127.0.0.1:9";
  p.options.allow_insecure_http = false;
  EXPECT_EQ(build_s3_client(config, p, "us-east-1").error().message.substr(0, 30), "Plain HTTP endpoints are disab");
}

class ClientCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<ClientCache> cache(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home_.path().string());
    return std::make_shared<ClientCache>(db_.db(), store_,
                                         CredentialContext{.env = sdk::Environment::fixed(env)});
  }
  Profile stored(AuthConfig auth, std::optional<std::string> endpoint = "http://127.0.0.1:9") {
    Profile p = make_profile(std::move(auth), std::move(endpoint));
    db_.insert(p);
    return p;
  }

  orvane::testing::TempDir home_;
  TestDatabase db_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
};

TEST_F(ClientCacheTest, ConfigurationIsBuiltOnceAndRebuiltAfterEviction) {
  Profile p = stored(auth::Static{});
  ASSERT_TRUE(store_->save_profile_secret(p.id, bound(p, keys("AKIAEXAMPLE", "secret"))));
  auto c = cache();
  auto first = c->client_for_profile(p.id);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->region, "us-east-1");
  EXPECT_EQ(first->profile->id, p.id);
  ASSERT_TRUE(c->client_for_profile(p.id));
  EXPECT_EQ(store_->loads(), 1);
  EXPECT_EQ(c->active_profile_ids(), std::vector<Uuid>{p.id});

  Profile other = stored(auth::DefaultChain{});
  ASSERT_TRUE(c->client_for_profile(other.id));
  c->evict_profile_clients(p.id);
  EXPECT_EQ(c->active_profile_ids(), std::vector<Uuid>{other.id});
  ASSERT_TRUE(c->client_for_profile(p.id));
  EXPECT_EQ(store_->loads(), 2);
}

TEST_F(ClientCacheTest, ConcurrentFirstUsesBuildTheConfigurationOnce) {
  Profile p = stored(auth::Static{});
  ASSERT_TRUE(store_->save_profile_secret(p.id, bound(p, keys("AKIAEXAMPLE", "secret"))));
  auto c = cache();
  store_->hold();
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { EXPECT_TRUE(c->client_for_profile(p.id)); });
  }
  store_->wait_for_reader();
  store_->release();
  for (auto& t : callers) t.join();
  EXPECT_EQ(store_->loads(), 1);
}

TEST_F(ClientCacheTest, FailedBuildIsNotCached) {
  Profile p = stored(auth::Static{});
  auto c = cache();
  auto missing = c->client_for_profile(p.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::MissingCredentials);
  EXPECT_TRUE(c->active_profile_ids().empty());
  ASSERT_TRUE(store_->save_profile_secret(p.id, bound(p, keys("AKIAEXAMPLE", "secret"))));
  EXPECT_TRUE(c->client_for_profile(p.id));
}

TEST_F(ClientCacheTest, DeletedProfileFailsWhileItsClientIsCached) {
  Profile p = stored(auth::DefaultChain{});
  auto c = cache();
  ASSERT_TRUE(c->client_for_profile(p.id));
  db_.remove(p.id);
  for (auto r : {c->client_for_profile(p.id), c->client_for_bucket(p.id, "b")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::NotFound);
    EXPECT_EQ(r.error().message, "That connection profile no longer exists.");
  }
}

// The profile row is kept between requests, and every kind of write to any
// profile row (whichever command made it, committed or rolled back) makes
// the next request read it again: no road needs to remember to evict.
TEST_F(ClientCacheTest, KeptProfileIsNeverServedAfterAWrite) {
  Profile p = stored(auth::DefaultChain{});
  Profile other = stored(auth::DefaultChain{});
  auto c = cache();
  auto first = c->client_for_profile(p.id);
  ASSERT_TRUE(first) << first.error().message;
  auto again = c->client_for_bucket(p.id, "bucket");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->profile, first->profile) << "an unchanged row is served from the cache";

  auto sql = [&](const std::string& text) {
    auto guard = db_.db()->lock();
    auto done = guard.execute(text);
    ASSERT_TRUE(done) << done.error().message;
  };
  const std::string id = p.id.to_string();
  struct Case {
    const char* road;
    std::function<void()> write;
    std::string expected_name;
  };
  auto renamed = [&](std::string name) {
    p.name = std::move(name);
    return p.name;
  };
  std::vector<Case> cases = {
      {"row update (edit)", [&] { db_.update(p); }, renamed("edited")},
      {"raw SQL update (import, reorder, group)",
       [&] { sql("UPDATE profiles SET data = json_set(data, '$.name', 'by sql') WHERE id = '" + id + "'"); },
       "by sql"},
      {"another profile's row (reorder)",
       [&] {
         other.sort_order = 7;
         db_.update(other);
       },
       "by sql"},
      {"rolled-back transaction",
       [&] {
         sql("BEGIN; UPDATE profiles SET data = json_set(data, '$.name', 'undone') WHERE id = '" + id +
             "'; ROLLBACK;");
       },
       "by sql"},
      {"delete and re-insert (import replacing)",
       [&] {
         db_.remove(p.id);
         p.name = "reinserted";
         db_.insert(p);
       },
       "reinserted"},
  };
  for (const auto& road : cases) {
    SCOPED_TRACE(road.road);
    auto before = c->client_for_profile(p.id);
    ASSERT_TRUE(before);
    road.write();
    for (auto got : {c->client_for_profile(p.id), c->client_for_bucket(p.id, "bucket"),
                     c->client_for_region(p.id, "eu-west-1")}) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->profile->name, road.expected_name);
    }
  }
  db_.remove(p.id);
  auto gone = c->client_for_profile(p.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::NotFound);
}

// Readers racing a writer: once the writer is done, every reader sees its
// last write.
TEST_F(ClientCacheTest, KeptProfileFollowsConcurrentEdits) {
  Profile p = stored(auth::DefaultChain{});
  auto c = cache();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) EXPECT_TRUE(c->client_for_profile(p.id));
    });
  }
  for (int i = 0; i < 200; ++i) {
    p.name = "edit " + std::to_string(i);
    db_.update(p);
  }
  done = true;
  for (auto& t : readers) t.join();
  auto last = c->client_for_profile(p.id);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->profile->name, "edit 199");
}

TEST_F(ClientCacheTest, EndpointFixedRegionAndBadNamesNeverProbe) {
  Profile endpoint = stored(auth::DefaultChain{});
  Profile fixed = stored(auth::DefaultChain{}, std::nullopt);
  fixed.options.fixed_region = true;
  fixed.region = "eu-central-1";
  db_.update(fixed);
  Profile plain = stored(auth::DefaultChain{}, std::nullopt);
  // The configured S3 endpoint is a closed port: a probe would be counted.
  auto c = cache({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9"}});
  for (const char* bucket : {"one", "two"}) {
    auto a = c->client_for_bucket(endpoint.id, bucket);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->region, "us-east-1");
    auto b = c->client_for_bucket(fixed.id, bucket);
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->region, "eu-central-1");
  }
  for (const char* bad : {"", "..", "host.example/#", "a b"}) {
    auto r = c->client_for_bucket(plain.id, bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->region, "us-east-1");
  }
  EXPECT_EQ(c->probe_count(), 0u);
}

TEST_F(ClientCacheTest, ProbeWithoutAnAnswerIsNotRemembered) {
  Profile p = stored(auth::Static{}, std::nullopt);
  p.options.max_attempts = 1;
  p.options.connect_timeout_secs = 2;
  db_.update(p);
  ASSERT_TRUE(store_->save_profile_secret(p.id, bound(p, keys("AKIAEXAMPLE", "secret"))));
  auto c = cache({{"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9"}});
  for (int i = 1; i <= 2; ++i) {
    auto r = c->client_for_bucket(p.id, "bucket");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->region, "us-east-1");
    EXPECT_EQ(c->probe_count(), static_cast<std::uint64_t>(i));
  }
}

TEST_F(ClientCacheTest, BucketRegionIsLearnedOnceFromTheService) {
  const auto* moto = shared_moto_server(MotoAuth::On);
  ASSERT_NE(moto, nullptr);
  Profile p = stored(auth::Static{}, std::nullopt);
  p.path_style = true;
  db_.update(p);
  ASSERT_TRUE(store_->save_profile_secret(p.id, bound(p, keys(moto->access_key_id, moto->secret_access_key))));
  auto c = cache({{"AWS_ENDPOINT_URL_S3", moto->endpoint}});
  auto base = c->client_for_profile(p.id);
  ASSERT_TRUE(base) << base.error().message;
  const std::string bucket = "region-probe-" + Uuid::new_v4().to_simple_string().substr(0, 12);
  ASSERT_TRUE(base->client.create_bucket({.bucket = bucket, .location_constraint = "eu-west-1"}, {}));

  for (int i = 0; i < 2; ++i) {
    auto r = c->client_for_bucket(p.id, bucket);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->region, "eu-west-1");
    EXPECT_EQ(r->client.region(), "eu-west-1");
    ASSERT_TRUE(r->client.head_bucket(bucket, {}));
  }
  EXPECT_EQ(c->probe_count(), 1u);
  // A bucket that does not exist: the service answers (404) without naming a
  // region, so the profile's region is remembered.
  for (int i = 0; i < 2; ++i) {
    auto r = c->client_for_bucket(p.id, "no-such-bucket-" + p.id.to_simple_string().substr(0, 8));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->region, "us-east-1");
  }
  EXPECT_EQ(c->probe_count(), 2u);
  c->evict_profile_clients(p.id);
  ASSERT_TRUE(c->client_for_bucket(p.id, bucket));
  EXPECT_EQ(c->probe_count(), 3u);
}

TEST_F(ClientCacheTest, EvictionDuringABuildKeepsNothingFromTheOldRow) {
  Profile p = stored(auth::Static{}, "http://127.0.0.1:9");
  ASSERT_TRUE(store_->save_profile_secret(p.id, bound(p, keys("AKIAEXAMPLE", "secret"))));
  auto c = cache();
  store_->hold();
  std::thread builder([&] {
    auto r = c->client_for_profile(p.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->profile->endpoint, "http://127.0.0.1:9");  // built from the row it read
  });
  store_->wait_for_reader();
  // The profile is edited and evicted while the old row is being built.
  Profile edited = p;
  edited.endpoint = "http://127.0.0.1:10";
  db_.update(edited);
  std::thread evictor([&] { c->evict_profile_clients(p.id); });
  // The evictor marks the profile before it waits for the configuration
  // lock that the builder holds.
  while (c->eviction_count(p.id) == 0) std::this_thread::yield();
  store_->release();
  builder.join();
  evictor.join();
  EXPECT_TRUE(c->active_profile_ids().empty());
  // The keys move with the edited endpoint, as update_profile moves them.
  ASSERT_TRUE(store_->save_profile_secret(p.id, bound(edited, keys("AKIAEXAMPLE", "secret"))));
  auto fresh = c->client_for_profile(p.id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->profile->endpoint, "http://127.0.0.1:10");
  EXPECT_EQ(fresh->client.config().endpoint_url, "http://127.0.0.1:10");
}

}  // namespace
}  // namespace orvane

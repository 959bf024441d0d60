// The bucket and object commands against moto with its signature checks on,
// and against a scripted stand-in (tests/peers/paging_peer.py) for what moto
// will not do on demand: thousands of buckets in pages, continuation tokens
// and markers that repeat, bodies that ignore Range or break off.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "aws/client_cache.hpp"
#include "aws/tests/aws_test_support.hpp"
#include "commands/buckets.hpp"
#include "commands/command_table.hpp"
#include "commands/objects.hpp"
#include "lib/tests/fake_app.hpp"
#include "state/app_state.hpp"
#include "sdk/tests/credentials_test_support.hpp"
#include "transfers/tests/transfer_test_support.hpp"

namespace orvane {
namespace {

using awstest::keys;
using ojson = nlohmann::ordered_json;
using sdk::testing::MotoAuth;
using sdk::testing::shared_moto_server;

// The scripted stand-in, one process per test, with its request log.
class PagingPeer {
 public:
  explicit PagingPeer(const nlohmann::json::object_t& config) {
    const auto port_file = dir_.path() / "port";
    log_ = dir_.path() / "log.jsonl";
    process_ = std::make_unique<sdk::testing::ChildProcess>(std::vector<std::string>{
        "python3", std::string(ORVANE_COMMANDS_TEST_DIR) + "/peers/paging_peer.py", port_file.string(),
        log_.string(), nlohmann::json(config).dump()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(port_file)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("paging peer did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    endpoint_ = "http://127.0.0.1:" + sdk::testing::read_file(port_file);
  }
  const std::string& endpoint() const { return endpoint_; }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  orvane::testing::TempDir dir_;
  std::filesystem::path log_;
  std::unique_ptr<sdk::testing::ChildProcess> process_;
  std::string endpoint_;
};

class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    moto_ = shared_moto_server(MotoAuth::On);
    ASSERT_NE(moto_, nullptr) << "moto_server could not be started";
    store_ = std::make_shared<awstest::MemoryStore>();
    // Profiles without an endpoint of their own reach moto through the S3
    // endpoint of the AWS configuration, so their region decides the
    // signing region and whether a LocationConstraint is sent.
    clients_ = std::make_shared<ClientCache>(
        db_.db(), store_,
        CredentialContext{.env = sdk::Environment::fixed(
                              {{"HOME", home_.path().string()}, {"AWS_ENDPOINT_URL_S3", moto_->endpoint}})});
  }

  // A profile with keys in the store: the endpoint given (path style, plain
  // http allowed), or none with `region`.
  Profile profile(std::optional<std::string> endpoint, std::optional<std::string> region = std::nullopt,
                  std::optional<SecretMaterial> secret = std::nullopt) {
    Profile p = awstest::make_profile(auth::Static{}, std::move(endpoint));
    p.region = std::move(region);
    p.path_style = true;
    db_.insert(p);
    EXPECT_TRUE(store_->save_profile_secret(p.id, awstest::bound(p, secret ? *secret
                                                         : keys(moto_->access_key_id, moto_->secret_access_key))));
    return p;
  }
  Profile moto_profile() { return profile(moto_->endpoint); }
  // Moto's signature check mis-reads percent-encoded query values (the
  // delimiter "/", prefixes with "/"), so listings go to its open twin.
  Profile open_profile() {
    const auto* open = shared_moto_server(MotoAuth::Off);
    if (open == nullptr) throw std::runtime_error("moto_server could not be started");
    return profile(open->endpoint, std::nullopt, keys("AKIAOPENOPENOPENOPEN", "open-secret"));
  }

  sdk::S3Client raw_client(const Profile& p) { return clients_->client_for_profile(p.id).value().client; }

  std::string new_bucket(const Profile& p) {
    std::string bucket = "browse-" + Uuid::new_v4().to_simple_string().substr(0, 16);
    auto made = raw_client(p).create_bucket({.bucket = bucket}, {});
    if (!made) throw std::runtime_error(made.error().describe());
    return bucket;
  }
  void put(const Profile& p, const std::string& bucket, const std::string& key, const std::string& body) {
    sdk::PutObjectRequest request;
    request.bucket = bucket;
    request.key = key;
    request.body = sdk::MemoryBody{body};
    auto r = raw_client(p).put_object(request, {});
    if (!r) throw std::runtime_error(r.error().describe());
  }
  std::optional<std::string> bucket_region(const Profile& p, const std::string& bucket) {
    auto r = raw_client(p).head_bucket(bucket, {});
    if (!r) return std::nullopt;
    return r->bucket_region;
  }

  const sdk::testing::MotoServer* moto_ = nullptr;
  orvane::testing::TempDir home_;
  awstest::TestDatabase db_;
  std::shared_ptr<awstest::MemoryStore> store_;
  std::shared_ptr<ClientCache> clients_;
};

std::vector<std::string> keys_of(const ojson& objects) {
  std::vector<std::string> out;
  for (const auto& o : objects) out.push_back(o["key"].get<std::string>());
  return out;
}

TEST_F(BrowseTest, ListingSplitsFoldersObjectsAndTheFolderMarker) {
  Profile p = open_profile();
  std::string bucket = new_bucket(p);
  for (const std::string key : {"docs/", "docs/a.txt", "docs/sub/b.txt", "docs.txt"}) {
    put(p, bucket, key, key.ends_with('/') ? "" : "data");
  }

  struct Case {
    std::string prefix;
    std::vector<std::string> folders;
    std::vector<std::string> objects;
    bool marker;
  };
  const Case cases[] = {
      {"docs/", {"docs/sub/"}, {"docs/a.txt"}, true},
      // The prefix is used as given: no "/" is added.
      {"docs", {"docs/"}, {"docs.txt"}, false},
      {"", {"docs/"}, {"docs.txt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto listed = list_objects(*clients_, p.id, bucket, c.prefix, std::nullopt, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ((*listed)["prefix"], c.prefix);
    EXPECT_EQ((*listed)["folders"].get<std::vector<std::string>>(), c.folders);
    EXPECT_EQ(keys_of((*listed)["objects"]), c.objects);
    EXPECT_EQ((*listed)["hasFolderMarker"], c.marker);
    EXPECT_TRUE((*listed)["nextToken"].is_null());
  }
  auto listed = list_objects(*clients_, p.id, bucket, "docs/", std::nullopt, std::nullopt);
  const ojson& entry = (*listed)["objects"][0];
  std::vector<std::string> members;
  for (const auto& [k, v] : entry.items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"key", "size", "lastModified", "etag", "storageClass"}));
  EXPECT_EQ(entry["size"], 4);
  EXPECT_TRUE(entry["etag"].get<std::string>().starts_with("\""));
}

TEST_F(BrowseTest, ListingPagesThroughTokensWithAClampedPageSize) {
  Profile p = open_profile();
  std::string bucket = new_bucket(p);
  for (const char* key : {"a", "b", "c"}) put(p, bucket, key, "x");

  // maxKeys 0 asks for one key per page: the pages follow their tokens.
  std::vector<std::string> seen;
  std::optional<std::string> token;
  int pages = 0;
  do {
    auto page = list_objects(*clients_, p.id, bucket, "", token, 0);
    ASSERT_TRUE(page) << page.error().message;
    ++pages;
    for (const auto& k : keys_of((*page)["objects"])) seen.push_back(k);
    token = (*page)["nextToken"].is_null() ? std::nullopt
                                           : std::optional<std::string>((*page)["nextToken"].get<std::string>());
  } while (token && pages < 10);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(pages, 3);
  // Above the clamp is the whole page of 1000.
  auto all = list_objects(*clients_, p.id, bucket, "", std::nullopt, 5000);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["objects"].size(), 3u);
  EXPECT_EQ(list_page_size(std::nullopt), 1000);
  EXPECT_EQ(list_page_size(-5), 1);
}

TEST_F(BrowseTest, ListingChecksTheBucketAndEvictsAfterRejectedKeys) {
  Profile good = moto_profile();
  std::string bucket = new_bucket(good);

  auto empty = list_objects(*clients_, good.id, "", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Choose a bucket first.");
  auto bad = list_objects(*clients_, good.id, "no/such", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "\"no/such\" is not a valid bucket name.");
  EXPECT_EQ(clients_->eviction_count(good.id), 0u);

  Profile wrong = profile(moto_->endpoint, std::nullopt, keys("AKIAWRONGWRONGWRONG0", "not-the-secret"));
  auto refused = list_objects(*clients_, wrong.id, bucket, "", std::nullopt, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::InvalidCredentials);
  EXPECT_EQ(clients_->eviction_count(wrong.id), 1u);
  auto active = clients_->active_profile_ids();
  EXPECT_EQ(std::ranges::find(active, wrong.id), active.end());

  auto unknown = list_objects(*clients_, Uuid::new_v4(), bucket, "", std::nullopt, std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "That connection profile no longer exists.");
}

TEST_F(BrowseTest, HeadObjectDescribesMarkersAndReportsMissingKeys) {
  Profile p = moto_profile();
  std::string bucket = new_bucket(p);
  put(p, bucket, "docs/", "");
  auto marker = head_object(*clients_, p.id, bucket, "docs/");
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ((*marker)["key"], "docs/");
  EXPECT_EQ((*marker)["size"], 0);
  EXPECT_EQ((*marker)["storageClass"], "STANDARD");
  EXPECT_EQ((*marker)["metadata"], ojson::object());

  auto missing = head_object(*clients_, p.id, bucket, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NoSuchKey);
  EXPECT_EQ(missing.error().message, "The object does not exist.");
}

TEST_F(BrowseTest, CreateFolderJoinsTrimsAndRefusesExistingFolders) {
  Profile p = open_profile();
  std::string bucket = new_bucket(p);
  struct Case {
    std::string parent;
    std::string name;
    std::string key;
  };
  const Case made[] = {
      {"docs/", "  Reports  ", "docs/Reports/"},
      {"docs", "Plans", "docs/Plans/"},
      {"", "Top", "Top/"},
  };
  for (const Case& c : made) {
    SCOPED_TRACE(c.key);
    auto r = create_folder(*clients_, p.id, bucket, c.parent, c.name);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.key);
    auto details = head_object(*clients_, p.id, bucket, c.key);
    ASSERT_TRUE(details);
    EXPECT_EQ((*details)["size"], 0);
  }

  // A folder that only holds objects (no marker) exists as well.
  put(p, bucket, "photos/2024.jpg", "jpg");
  struct Refusal {
    std::string name;
    ErrorCode code;
    std::string message;
  };
  const Refusal refused[] = {
      {" photos ", ErrorCode::AlreadyExists, "A folder named \"photos\" already exists."},
      {"Top", ErrorCode::AlreadyExists, "A folder named \"Top\" already exists."},
      {"   ", ErrorCode::InvalidInput, "Enter a name."},
      {"a/b", ErrorCode::InvalidInput, "Names cannot contain \"/\"."},
      {"tab\there", ErrorCode::InvalidInput, "Names cannot contain control characters."},
      {std::string(1100, 'n'), ErrorCode::InvalidInput, "Object keys are limited to 1024 bytes (this one is 1101)."},
  };
  for (const Refusal& c : refused) {
    SCOPED_TRACE(c.name.substr(0, 20));
    auto r = create_folder(*clients_, p.id, bucket, "", c.name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  auto listed = list_objects(*clients_, p.id, bucket, "photos/", std::nullopt, std::nullopt);
  EXPECT_EQ(keys_of((*listed)["objects"]), std::vector<std::string>{"photos/2024.jpg"});
  EXPECT_FALSE((*listed)["hasFolderMarker"]);
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(BrowseTest, PreviewReturnsTheFirstBytesAndAnEmptyObjectAsEmpty) {
  Profile p = moto_profile();
  std::string bucket = new_bucket(p);
  put(p, bucket, "hello.txt", "hello world");
  put(p, bucket, "empty.txt", "");
  struct Case {
    std::string key;
    std::uint64_t max_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"hello.txt", 5, "hello"},
      {"hello.txt", 0, "h"},
      {"hello.txt", 1000000000, "hello world"},
      // The server refuses any range of an empty object (416): still a preview.
      {"empty.txt", 100, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + std::to_string(c.max_bytes));
    auto r = preview_object(*clients_, p.id, bucket, c.key, c.max_bytes);
    ASSERT_TRUE(r) << r.error().message << " " << r.error().detail.value_or("");
    EXPECT_EQ(text_of(*r), c.expected);
  }
  auto missing = preview_object(*clients_, p.id, bucket, "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NoSuchKey);
  auto no_key = preview_object(*clients_, p.id, bucket, "", 10);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "The object key must not be empty.");
  EXPECT_EQ(preview_limit(1000000000), PREVIEW_MAX_BYTES);
}

TEST_F(BrowseTest, PreviewAsksForItsRangeAndStopsReadingAtTheLimit) {
  // A server that ignores Range and sends 8 MiB.
  PagingPeer peer({{"objectSize", 8 << 20}});
  Profile p = profile(peer.endpoint());
  auto r = preview_object(*clients_, p.id, "bucket", "big.bin", 1000);
  ASSERT_TRUE(r) << r.error().message << " " << r.error().detail.value_or("");
  EXPECT_EQ(r->size(), 1000u);
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/bucket/big.bin");
  EXPECT_EQ(requests[0]["range"], "bytes=0-999");
}

TEST_F(BrowseTest, PreviewOfABodyThatBreaksOffIsAnInterruptedDownload) {
  PagingPeer peer({{"objectSize", 200000}, {"truncate", true}});
  Profile p = profile(peer.endpoint());
  auto r = preview_object(*clients_, p.id, "bucket", "cut.bin", 1000000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Network);
  EXPECT_EQ(r.error().message, "The download was interrupted.");
  EXPECT_TRUE(r.error().retryable);
  EXPECT_TRUE(r.error().detail.has_value());
}

// A page that fetches a command's answer as a stream: it keeps what it is
// sent, can drop the request at any time, and sees how the call settles.
class StreamingPage final : public BodyWriter, public Resolver {
 public:
  bool write(std::string_view chunk) override {
    std::unique_lock lock(mutex_);
    if (abandoned_) return false;
    received_.append(chunk);
    ++chunks_;
    changed_.notify_all();
    return true;
  }
  void on_abandoned(std::function<void()> callback) override {
    std::unique_lock lock(mutex_);
    if (abandoned_) {
      lock.unlock();
      callback();
      return;
    }
    callbacks_.push_back(std::move(callback));
  }
  void resolve(const nlohmann::ordered_json& value) override { settle(nlohmann::json(value)); }
  void resolve_bytes(std::vector<std::uint8_t>) override { settle("bytes instead of a stream"); }
  void reject(const nlohmann::json& value) override { settle({{"rejected", value}}); }

  // What the page does when its selection moves on.
  void abandon() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard lock(mutex_);
      abandoned_ = true;
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
  }
  bool wait_for_bytes(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return received_.size() >= count; });
  }
  // How the call settled; none when it has not within 60 s.
  std::optional<nlohmann::json> settled() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return outcome_.has_value(); })) return std::nullopt;
    return outcome_;
  }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }

 private:
  void settle(nlohmann::json outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool abandoned_ = false;
  std::vector<std::function<void()>> callbacks_;
  std::string received_;
  int chunks_ = 0;
  std::optional<nlohmann::json> outcome_;
};

class StreamedPreviewTest : public BrowseTest {
 protected:
  // Starts the streamed form of `command` with `args` for `page`; false when
  // the command cannot be fetched as a stream.
  bool fetch(const std::string& command, nlohmann::json args, const std::shared_ptr<StreamingPage>& page) {
    state_.clients = clients_;
    InvokeCall call;
    call.command = command;
    call.payload = std::move(args);
    call.resolver = page;
    call.body = page;
    return dispatch_stream(command_table(), state_, app_, call);
  }
  static nlohmann::json args(const Profile& p, const std::string& bucket, const std::string& key,
                             nlohmann::json max_bytes) {
    return {{"profileId", p.id.to_string()}, {"bucket", bucket}, {"key", key}, {"maxBytes", std::move(max_bytes)}};
  }

  AppState state_;
  testing::FakeApp app_;
};

TEST_F(StreamedPreviewTest, TheBytesGoToThePageInChunksUpToTheLimit) {
  // A server that ignores Range and sends 8 MiB.
  PagingPeer peer({{"objectSize", 8 << 20}});
  Profile p = profile(peer.endpoint());
  auto page = std::make_shared<StreamingPage>();
  const std::uint64_t limit = (3 << 20) + 7;
  ASSERT_TRUE(fetch("preview_object", args(p, "bucket", "big.bin", limit), page));
  auto outcome = page->settled();
  ASSERT_TRUE(outcome) << "the streamed preview never settled";
  EXPECT_EQ(*outcome, nullptr);
  EXPECT_EQ(page->received(), std::string(limit, 'x'));
  EXPECT_GT(page->chunks(), 1);
  EXPECT_EQ(peer.requests().at(0)["range"], fmt::format("bytes=0-{}", limit - 1));
}

TEST_F(StreamedPreviewTest, RefusalsReachThePageAsTheCommandsOwn) {
  Profile p = moto_profile();
  std::string bucket = new_bucket(p);
  put(p, bucket, "empty.txt", "");
  struct Case {
    std::string name;
    nlohmann::json args;
    nlohmann::json outcome;
  };
  const Case cases[] = {
      {"missing key", args(p, bucket, "nope", 10),
       {{"rejected", {{"code", "no_such_key"}, {"message", "The object does not exist."}}}}},
      {"empty key", args(p, bucket, "", 10),
       {{"rejected", {{"code", "invalid_input"}, {"message", "The object key must not be empty."}}}}},
      {"limit as text", args(p, bucket, "empty.txt", "10"),
       {{"rejected", "invalid args `maxBytes` for command `preview_object`: invalid type: string, expected u64"}}},
      // An empty object is an empty preview, not a failure.
      {"empty object", args(p, bucket, "empty.txt", 100), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = std::make_shared<StreamingPage>();
    ASSERT_TRUE(fetch("preview_object", c.args, page));
    auto outcome = page->settled();
    ASSERT_TRUE(outcome);
    if (outcome->contains("rejected") && (*outcome)["rejected"].is_object()) {
      (*outcome)["rejected"] = {{"code", (*outcome)["rejected"]["code"]}, {"message", (*outcome)["rejected"]["message"]}};
    }
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(page->received(), "");
  }
  // Only the commands that stream can be fetched so.
  auto page = std::make_shared<StreamingPage>();
  EXPECT_FALSE(fetch("head_object", args(p, bucket, "empty.txt", 10), page));
}

TEST_F(StreamedPreviewTest, APageThatDropsTheRequestCancelsTheRead) {
  // Half of the body, then nothing more for two minutes.
  PagingPeer peer({{"objectSize", 4 << 20}, {"stall", true}});
  Profile p = profile(peer.endpoint());
  auto page = std::make_shared<StreamingPage>();
  ASSERT_TRUE(fetch("preview_object", args(p, "bucket", "photo.png", PREVIEW_MAX_BYTES), page));
  ASSERT_TRUE(page->wait_for_bytes(2 << 20));
  // The read now waits on the server; the page moves on.
  page->abandon();
  auto outcome = page->settled();
  ASSERT_TRUE(outcome) << "the read went on after the page dropped it";
  EXPECT_EQ((*outcome)["rejected"]["code"], "cancelled");
}

TEST_F(BrowseTest, BucketListFollowsTokensSortsAndStopsAtTenThousand) {
  struct Case {
    int buckets;
    int page;
    std::size_t expected;
    std::size_t requests;
  };
  const Case cases[] = {
      {2500, 1000, 2500, 3},
      // Checked after each whole page: 10,000 reached, no 11th request.
      {12500, 1000, 10000, 10},
      {10500, 1500, 10500, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buckets);
    PagingPeer peer({{"buckets", c.buckets}, {"bucketPage", c.page}});
    Profile p = profile(peer.endpoint());
    auto listed = list_buckets(*clients_, p.id);
    ASSERT_TRUE(listed) << listed.error().message;
    const ojson& buckets = (*listed)["buckets"];
    ASSERT_EQ(buckets.size(), c.expected);
    EXPECT_EQ(peer.requests().size(), c.requests);
    EXPECT_EQ(peer.requests()[0]["query"], "");
    for (std::size_t i = 1; i < buckets.size(); ++i) {
      ASSERT_LT(buckets[i - 1]["name"].get<std::string>(), buckets[i]["name"].get<std::string>());
    }
    EXPECT_EQ((*listed)["listDenied"], false);
    EXPECT_TRUE((*listed)["message"].is_null());
  }
  PagingPeer peer({{"buckets", 4}, {"bucketPage", 10}});
  Profile p = profile(peer.endpoint());
  auto listed = list_buckets(*clients_, p.id);
  // Bucket i of the peer is bkt-<4-i>: 0 has neither region nor date, 1 both,
  // 2 a date only, 3 a region only.
  EXPECT_EQ((*listed)["buckets"].dump(),
            R"([{"name":"bkt-00001","creationDate":null,"region":"eu-west-1"},)"
            R"({"name":"bkt-00002","creationDate":"2024-05-01T10:20:30Z","region":null},)"
            R"({"name":"bkt-00003","creationDate":"2024-05-01T10:20:30Z","region":"eu-west-1"},)"
            R"({"name":"bkt-00004","creationDate":null,"region":null}])");
}

TEST_F(BrowseTest, BucketListEndsWhenTheServerRepeatsOrEmptiesItsToken) {
  for (const char* mode : {"repeat", "empty-token"}) {
    SCOPED_TRACE(mode);
    PagingPeer peer({{"buckets", 3}, {"bucketPage", 3}, {"bucketMode", mode}});
    Profile p = profile(peer.endpoint());
    auto listed = list_buckets(*clients_, p.id);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ((*listed)["buckets"].size(), std::string(mode) == "repeat" ? 6u : 3u);
    EXPECT_EQ(peer.requests().size(), std::string(mode) == "repeat" ? 2u : 1u);
  }
}

TEST_F(BrowseTest, BucketListRefusedOnTheFirstPageIsDeniedButOnALaterOneFails) {
  {
    PagingPeer peer({{"buckets", 1500}, {"bucketPage", 1000}, {"bucketMode", "deny-first"}});
    Profile p = profile(peer.endpoint());
    auto listed = list_buckets(*clients_, p.id);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->dump(),
              R"({"buckets":[],"listDenied":true,"message":"These credentials cannot list all buckets. Open a bucket by name instead."})");
  }
  PagingPeer peer({{"buckets", 1500}, {"bucketPage", 1000}, {"bucketMode", "deny-second"}});
  Profile p = profile(peer.endpoint());
  auto listed = list_buckets(*clients_, p.id);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, ErrorCode::AccessDenied);
}

TEST_F(BrowseTest, BucketListWithRejectedKeysEvictsTheProfile) {
  Profile wrong = profile(moto_->endpoint, std::nullopt, keys("AKIAWRONGWRONGWRONG0", "not-the-secret"));
  auto listed = list_buckets(*clients_, wrong.id);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, ErrorCode::InvalidCredentials);
  EXPECT_EQ(clients_->eviction_count(wrong.id), 1u);
}

TEST_F(BrowseTest, NewBucketNamesFollowTheStrictRule) {
  const std::string refused[] = {"ab", "My-Bucket", "-bucket", "bucket-", "a..b", "192.168.1.1", "010.1.1.1",
                                 std::string(64, 'a'), "caf\xc3\xa9s", "under_score"};
  for (const auto& name : refused) {
    SCOPED_TRACE(name);
    auto r = validate_new_bucket_name(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Bucket names must be 3\u201363 characters of lowercase letters, digits, dots and hyphens, and start "
              "and end with a letter or digit.");
  }
  for (const auto& name : {std::string("a.b-c"), std::string("192.168.1.256"), std::string("1.2.3.4.5"),
                           std::string(63, 'z')}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(validate_new_bucket_name(name));
  }
}

TEST_F(BrowseTest, CreateBucketGoesToTheChosenRegion) {
  // The profile's own region is us-west-2: a regional endpoint refuses any
  // other LocationConstraint, and its absence.
  Profile p = profile(std::nullopt, "us-west-2");
  struct Case {
    std::optional<std::string> region;
    std::string expected;
  };
  const Case cases[] = {
      {"eu-west-1", "eu-west-1"},
      {"us-east-1", "us-east-1"},
      {std::nullopt, "us-west-2"},
      {"", "us-west-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region.value_or("(none)"));
    std::string name = "made-" + Uuid::new_v4().to_simple_string().substr(0, 12);
    auto made = create_bucket(*clients_, p.id, "  " + name + "  ", c.region);
    ASSERT_TRUE(made) << made.error().message << " " << made.error().detail.value_or("");
    EXPECT_EQ(bucket_region(p, name), c.expected);
  }
  // Moto's answer for a bucket that exists already.
  std::string taken = "taken-" + Uuid::new_v4().to_simple_string().substr(0, 12);
  ASSERT_TRUE(create_bucket(*clients_, p.id, taken, std::nullopt));
  auto again = create_bucket(*clients_, p.id, taken, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::AlreadyExists);
}

TEST_F(BrowseTest, CreateBucketOnACustomEndpointSendsNoLocation) {
  Profile p = moto_profile();
  std::string name = "plain-" + Uuid::new_v4().to_simple_string().substr(0, 12);
  ASSERT_TRUE(create_bucket(*clients_, p.id, name, "eu-west-1"));
  EXPECT_EQ(bucket_region(p, name), "us-east-1");

  auto unknown = create_bucket(*clients_, Uuid::new_v4(), "BAD", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "That connection profile no longer exists.");
}

TEST_F(BrowseTest, BucketInfoAndVersioningOfAFreshBucket) {
  Profile p = moto_profile();
  std::string bucket = new_bucket(p);
  auto info = bucket_info(*clients_, p.id, bucket);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["name"], bucket);
  EXPECT_EQ((*info)["region"], "us-east-1");
  EXPECT_EQ((*info)["versioning"].dump(), R"({"status":"value","value":"Never enabled"})");
  EXPECT_EQ((*info)["objectLock"].dump(), R"({"status":"not-configured"})");
  auto empty = bucket_info(*clients_, p.id, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Choose a bucket first.");

  EXPECT_EQ(bucket_versioning(*clients_, p.id, bucket), "disabled");
  // Any failure of the request is "unknown", never an error.
  EXPECT_EQ(bucket_versioning(*clients_, p.id, "no-such-bucket-" + bucket), "unknown");
  Profile wrong = profile(moto_->endpoint, std::nullopt, keys("AKIAWRONGWRONGWRONG0", "not-the-secret"));
  EXPECT_EQ(bucket_versioning(*clients_, wrong.id, bucket), "unknown");
  EXPECT_EQ(bucket_versioning(*clients_, Uuid::new_v4(), bucket).error().code, ErrorCode::NotFound);
}

TEST_F(BrowseTest, DeleteBucketNeedsTheExactNameAndAnEmptyBucket) {
  Profile p = moto_profile();
  std::string bucket = new_bucket(p);
  put(p, bucket, "left.txt", "x");
  // The confirmation is checked before the profile is even read.
  for (const std::string& confirm : {bucket + " ", std::string("BROWSE") + bucket.substr(6), std::string()}) {
    SCOPED_TRACE(confirm);
    auto r = delete_bucket(*clients_, Uuid::new_v4(), bucket, confirm);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Type the bucket name exactly to confirm.");
  }
  auto both_empty = delete_bucket(*clients_, p.id, "", "");
  ASSERT_FALSE(both_empty);
  EXPECT_EQ(both_empty.error().message, "Choose a bucket first.");
  auto blank = delete_bucket(*clients_, p.id, "a b", "a b");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "\"a b\" is not a valid bucket name.");

  auto full = delete_bucket(*clients_, p.id, bucket, bucket);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ErrorCode::BucketNotEmpty);
  EXPECT_EQ(full.error().message, "The bucket is not empty. Delete all objects (and versions) first.");

  std::string empty = new_bucket(p);
  ASSERT_TRUE(delete_bucket(*clients_, p.id, empty, empty));
  auto gone = delete_bucket(*clients_, p.id, empty, empty);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ErrorCode::NoSuchBucket);
}

TEST_F(BrowseTest, IncompleteUploadsAreListedAndAborted) {
  Profile p = moto_profile();
  std::string bucket = new_bucket(p);
  auto none = list_multipart_uploads(*clients_, p.id, bucket);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(*none, ojson::array());

  std::vector<std::string> ids;
  for (const char* key : {"b/two.bin", "a/one.bin"}) {
    auto started = raw_client(p).create_multipart_upload({.bucket = bucket, .key = key}, {});
    ASSERT_TRUE(started) << started.error().describe();
    ids.push_back(started->upload_id.value_or(""));
  }
  auto listed = list_multipart_uploads(*clients_, p.id, bucket);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  std::map<std::string, std::string> by_key;
  for (const auto& u : *listed) by_key[u["key"].get<std::string>()] = u["uploadId"].get<std::string>();
  EXPECT_EQ(by_key, (std::map<std::string, std::string>{{"a/one.bin", ids[1]}, {"b/two.bin", ids[0]}}));
  EXPECT_TRUE((*listed)[0]["initiated"].get<std::string>().ends_with("Z"));
  std::vector<std::string> members;
  for (const auto& [k, v] : (*listed)[0].items()) members.push_back(k);
  EXPECT_EQ(members, (std::vector<std::string>{"key", "uploadId", "initiated", "storageClass"}));

  ASSERT_TRUE(abort_multipart_upload(*clients_, nullptr, p.id, bucket, "b/two.bin", ids[0]));
  auto after = list_multipart_uploads(*clients_, p.id, bucket);
  ASSERT_EQ(after->size(), 1u);
  auto again = abort_multipart_upload(*clients_, nullptr, p.id, bucket, "b/two.bin", ids[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, ErrorCode::NotFound);

  auto bad = list_multipart_uploads(*clients_, p.id, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Choose a bucket first.");
}

TEST_F(BrowseTest, UploadListPagesByMarkersAndStopsAtTenThousandOrARepeat) {
  struct Case {
    nlohmann::json::object_t config;
    std::size_t expected;
    std::size_t requests;
  };
  const Case cases[] = {
      {{{"uploads", 12000}, {"uploadPage", 1000}}, 10000, 10},
      {{{"uploads", 12000}, {"uploadPage", 999}}, 10989, 11},
      {{{"uploads", 5}, {"uploadPage", 2}, {"missingUploadId", 3}}, 4, 3},
      // Truncated without a next marker: what was gathered.
      {{{"uploads", 50}, {"uploadPage", 10}, {"uploadMode", "no-marker"}}, 10, 1},
      // The same markers again would bring the same pages for ever.
      {{{"uploads", 50}, {"uploadPage", 10}, {"uploadMode", "repeat"}}, 20, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.config).dump());
    PagingPeer peer(c.config);
    Profile p = profile(peer.endpoint());
    auto listed = list_multipart_uploads(*clients_, p.id, "bucket");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), c.expected);
    auto requests = peer.requests();
    EXPECT_EQ(requests.size(), c.requests);
    if (requests.size() > 1) {
      EXPECT_EQ(requests[0]["query"], "uploads");
      EXPECT_NE(requests[1]["query"].get<std::string>().find("key-marker="), std::string::npos);
      EXPECT_NE(requests[1]["query"].get<std::string>().find("upload-id-marker="), std::string::npos);
    }
    for (const auto& u : *listed) ASSERT_FALSE(u["uploadId"].get<std::string>().empty());
  }
}

TEST_F(BrowseTest, AbortIsRefusedWhileATransferWorksOnTheSameKey) {
  using namespace std::chrono_literals;
  auto executor = std::make_shared<orvane::testing::ScriptedExecutor>([](const JobAttempt& a) -> Result<JobOutcome> {
    if (orvane::testing::action_key(a.action) == "retry.bin") return fail(AppError::make(ErrorCode::Network, "Connection reset."));
    return orvane::testing::hold_until_cancelled(a);
  });
  auto manager = TransferManager::create(nullptr, TransferSettings{}, nullptr, rt::task_pool(),
                                         {.executor = executor, .start_ticker = false,
                                          .retry_delay = [](ErrorCode, std::uint32_t) { return std::chrono::hours(1); }});
  Uuid other_profile = Uuid::new_v4();
  auto ids = manager->enqueue(other_profile, std::nullopt, orvane::testing::upload_specs({"held.bin", "retry.bin"}));
  ASSERT_TRUE(orvane::testing::eventually([&] {
    return manager->get(ids[0])->status == TransferStatus::Running &&
           manager->get(ids[1])->status == TransferStatus::Retrying;
  }));

  // The profile is unknown: a refusal before the client lookup names the
  // conflict; one that gets past the guard names the missing profile.
  const Uuid unknown = Uuid::new_v4();
  auto held = abort_multipart_upload(*clients_, manager.get(), unknown, "bucket", "held.bin", "u1");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code, ErrorCode::Conflict);
  EXPECT_EQ(held.error().message, "That upload is in progress in Orvane. Cancel it from the transfers panel.");
  // A job waiting to retry holds no upload of its own between attempts.
  auto retrying = abort_multipart_upload(*clients_, manager.get(), unknown, "bucket", "retry.bin", "u1");
  EXPECT_EQ(retrying.error().code, ErrorCode::NotFound);
  auto other_key = abort_multipart_upload(*clients_, manager.get(), unknown, "bucket", "free.bin", "u1");
  EXPECT_EQ(other_key.error().code, ErrorCode::NotFound);
  auto other_bucket = abort_multipart_upload(*clients_, manager.get(), unknown, "elsewhere", "held.bin", "u1");
  EXPECT_EQ(other_bucket.error().code, ErrorCode::NotFound);

  manager->cancel_all();
  ASSERT_TRUE(manager->wait_idle(10s));
  auto finished = abort_multipart_upload(*clients_, manager.get(), unknown, "bucket", "held.bin", "u1");
  EXPECT_EQ(finished.error().code, ErrorCode::NotFound);
  manager->shutdown();
}

}  // namespace
}  // namespace orvane

#include "aws/copy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "aws/copy_internal.hpp"
#include "s3_operations_peer.hpp"

namespace orvane::aws {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1024 * kMiB;

TEST(CopyTextsTest, CopySourceKeepsSlashesAndPercentEncodingDoesNot) {
  EXPECT_EQ(copy_source_header("photos", "a b/\xC3\xBC.jpg"), "photos/a%20b/%C3%BC.jpg");
  EXPECT_EQ(copy_source_header("b", "x+y=z&~-._"), "b/x%2By%3Dz%26~-._");
  EXPECT_EQ(percent_encode("a") + "=" + percent_encode("1") + "&" + percent_encode("b c") + "=" + percent_encode("d/e"),
            "a=1&b%20c=d%2Fe");
}

TEST(CopyPlanTest, PartSizesAndCounts) {
  struct Case {
    std::uint64_t size;
    std::uint64_t preferred;
    std::uint64_t part_size;
    std::uint64_t parts;
  };
  constexpr Case kCases[] = {
      {5 * kGiB + 1, 64 * kMiB, 64 * kMiB, 81},
      {6 * kGiB, 64 * kMiB, 64 * kMiB, 96},
      {1024 * kGiB, 64 * kMiB, 105 * kMiB, 9987},
      {625 * kGiB, 64 * kMiB, 64 * kMiB, 10000},
      {625 * kGiB + 1, 64 * kMiB, 65 * kMiB, 9847},
      {6 * kGiB, 1 * kMiB, MIN_COPY_PART_SIZE, 1229},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    CopyPartPlan plan = plan_copy_parts(c.size, c.preferred);
    EXPECT_EQ(plan.part_size, c.part_size);
    EXPECT_EQ(plan.part_count, c.parts);
  }
  // The last part of a source one byte above 5 GiB is that one byte.
  CopyPartPlan plan = plan_copy_parts(5 * kGiB + 1, 64 * kMiB);
  EXPECT_EQ((plan.part_count - 1) * plan.part_size, 5 * kGiB);
}

TEST(CopyRulesTest, MetadataUpdate) {
  struct Case {
    MetadataUpdate update;
    std::optional<std::string> message;
  };
  auto with = [](std::map<std::string, std::string> m) {
    MetadataUpdate u;
    u.metadata = std::move(m);
    return u;
  };
  auto header = [](std::string v) {
    MetadataUpdate u;
    u.content_disposition = std::move(v);
    return u;
  };
  const Case kCases[] = {
      {with({{"x_y.z-1", "caf\xC3\xA9"}}), std::nullopt},
      {with({{"k", std::string(2047, 'v')}}), std::nullopt},
      {with({{"k", std::string(2048, 'v')}}), "User metadata is limited to 2 KB in total."},
      {with({{"", "v"}}), "Metadata key \"\" is invalid. Use letters, digits, '-', '_' and '.'."},
      {with({{"a b", "v"}}), "Metadata key \"a b\" is invalid. Use letters, digits, '-', '_' and '.'."},
      {with({{"caf\xC3\xA9", "v"}}), "Metadata key \"caf\xC3\xA9\" is invalid. Use letters, digits, '-', '_' and '.'."},
      {with({{"k", "a\tb"}}), "Metadata value for \"k\" contains control characters."},
      {with({{"k", "a\xC2\x85"}}), "Metadata value for \"k\" contains control characters."},
      {header("inline\t"), "Header values must not contain control characters."},
      {header("inline; filename=\"caf\xC3\xA9\""), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message.value_or("ok"));
    auto r = validate_metadata_update(c.update);
    if (!c.message) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput);
    EXPECT_EQ(r.error().message, *c.message);
    EXPECT_FALSE(r.error().retryable);
  }
}

TEST(CopyRulesTest, EncryptionTakenFromTheSource) {
  struct Case {
    std::optional<std::string> sse;
    std::optional<std::string> algorithm;
    std::optional<std::string> key;
  };
  const Case kCases[] = {{std::nullopt, std::nullopt, std::nullopt},
                         {"AES256", "AES256", std::nullopt},
                         {"aws:kms", "aws:kms", "key-1"},
                         {"aws:kms:dsse", "aws:kms:dsse", "key-1"},
                         {"aws:fsx", std::nullopt, std::nullopt},
                         {"aes256", std::nullopt, std::nullopt}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sse.value_or("none"));
    ObjectDetails d;
    d.server_side_encryption = c.sse;
    d.sse_kms_key_id = "key-1";
    SourceEncryption e = sse_from_source(d);
    EXPECT_EQ(e.algorithm, c.algorithm);
    EXPECT_EQ(e.kms_key_id, c.key);
  }
}

std::vector<std::pair<std::string, std::string>> tags_of(const std::string& bucket, const std::string& key) {
  auto pairs = nlohmann::json::parse(testing::setup({"tags", bucket, key}));
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : pairs) out.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

// The one rule by which a writer knows its own object after a lost answer:
// the ETag (quotes aside) and the size, both.
TEST(WrittenObjectTest, OwnObjectNeedsItsEtagAndItsSize) {
  auto found = [](std::optional<std::string> etag, std::uint64_t size) {
    ObjectDetails d;
    d.etag = std::move(etag);
    d.size = size;
    return d;
  };
  struct Case {
    const char* name;
    ExpectedObject expected;
    ObjectDetails found;
    bool own;
  };
  const Case kCases[] = {
      {"same ETag and size", {"\"abc\"", 5}, found("\"abc\"", 5), true},
      {"quotes written differently", {"abc", 5}, found("\"abc\"", 5), true},
      {"same ETag, another size", {"\"abc\"", 5}, found("\"abc\"", 6), false},
      {"same size, another ETag", {"\"abc\"", 5}, found("\"abd\"", 5), false},
      {"found without an ETag", {"\"abc\"", 5}, found(std::nullopt, 5), false},
      {"nothing expected of the ETag", {std::nullopt, 5}, found("\"abc\"", 5), false},
      {"empty ETags", {"\"\"", 0}, found("\"\"", 0), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_expected_object(c.expected, c.found), c.own);
  }
}

TEST(WrittenObjectTest, MultipartEtagIsTheDigestOfThePartDigests) {
  const std::vector<sdk::CompletedPart> parts = {{1, "\"0cc175b9c0f1b6a831c399e269772661\"", {}},
                                                 {2, "92EB5FFEE6AE2FEC3AD71C777531578F", {}}};
  EXPECT_EQ(multipart_etag(parts), "\"96e024ba2074fe77e8e965ba43a704be-2\"");
  EXPECT_FALSE(multipart_etag({}));
  EXPECT_FALSE(multipart_etag({{1, std::nullopt, {}}}));
  EXPECT_FALSE(multipart_etag({{1, "\"not-an-md5\"", {}}}));
  EXPECT_FALSE(multipart_etag({{1, "\"0cc175b9c0f1b6a831c399e26977266z\"", {}}}));
}

class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_bucket_ = testing::new_bucket("copy-src");
    dest_bucket_ = testing::new_bucket("copy-dst");
  }

  CopyRequest request(const std::string& src_key, const std::string& dst_key, sdk::S3Client client) {
    return CopyRequest{std::nullopt,
                       CopyEndpoint{client, source_bucket_, src_key},
                       CopyEndpoint{client, dest_bucket_, dst_key},
                       rt::CancellationToken(),
                       5 * kMiB,
                       2,
                       [this](std::uint64_t n) { progress_.push_back(n); }};
  }

  void put_source(const std::string& key, const std::string& body) {
    sdk::ObjectHeaders h;
    h.content_type = "text/plain";
    h.cache_control = "max-age=60";
    h.expires = "Thu, 01 Jan 2037 00:00:00 GMT";
    h.metadata = {{"colour", "blue"}};
    h.storage_class = "STANDARD_IA";
    testing::put_text(client_, source_bucket_, key, body, h);
    testing::setup({"tag", source_bucket_, key, "a=1", "b c=d/e"});
  }

  std::string get(const std::string& bucket, const std::string& key) {
    sdk::GetObjectRequest g;
    g.bucket = bucket;
    g.key = key;
    auto r = client_.get_object(g, rt::CancellationToken());
    return r ? r->body : "<" + r.error().describe() + ">";
  }

  sdk::S3Client client_ = testing::moto_client();
  std::string source_bucket_, dest_bucket_;
  std::vector<std::uint64_t> progress_;
};

TEST_F(CopyTest, OneRequestCopyKeepsHeadersMetadataTagsAndClass) {
  put_source("src.txt", "hello copy");
  auto out = copy_object(request("src.txt", "dir/dst.txt", client_));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->bytes, 10u);
  EXPECT_TRUE(out->etag);
  EXPECT_EQ(progress_, std::vector<std::uint64_t>{10});
  EXPECT_EQ(get(dest_bucket_, "dir/dst.txt"), "hello copy");
  auto d = fetch_object_details(client_, dest_bucket_, "dir/dst.txt");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->content_type, "text/plain");
  EXPECT_EQ(d->expires, "Thu, 01 Jan 2037 00:00:00 GMT");
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"colour", "blue"}}));
  EXPECT_EQ(d->storage_class, "STANDARD_IA");
  EXPECT_EQ(tags_of(dest_bucket_, "dir/dst.txt"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b c", "d/e"}}));
}

TEST_F(CopyTest, UpdateOntoItselfReplacesHeadersAndKeepsExpires) {
  put_source("obj", "body");
  CopyRequest r = request("obj", "obj", client_);
  r.destination.bucket = source_bucket_;
  MetadataUpdate u;
  u.content_type = "text/html";
  u.metadata = {{"new", "1"}};
  r.update = u;
  auto out = copy_object(r);
  ASSERT_TRUE(out) << out.error().message;
  auto d = fetch_object_details(client_, source_bucket_, "obj");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->content_type, "text/html");
  EXPECT_FALSE(d->cache_control);
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"new", "1"}}));
  EXPECT_EQ(d->expires, "Thu, 01 Jan 2037 00:00:00 GMT");
  EXPECT_EQ(get(source_bucket_, "obj"), "body");
}

TEST_F(CopyTest, RefusalsBeforeTheCopyRequest) {
  put_source("obj", "body");
  testing::FaultProxy proxy("");
  sdk::S3Client via = testing::moto_client(proxy.endpoint);

  CopyRequest same = request("obj", "obj", via);
  same.destination.bucket = source_bucket_;
  auto refused = copy_object(same);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The source and destination are the same object.");
  auto no_key = copy_object(request("obj", "", via));
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message, "The object key must not be empty.");
  EXPECT_TRUE(proxy.requests().empty());

  auto missing = copy_object(request("missing", "x", via));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::NoSuchKey);

  CopyRequest bad_update = request("obj", "x", via);
  bad_update.update = MetadataUpdate{};
  bad_update.update->metadata = {{"a b", "v"}};
  auto invalid = copy_object(bad_update);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(proxy.requests().size(), 2u);  // the two HeadObjects
  EXPECT_TRUE(progress_.empty());
}

TEST_F(CopyTest, ChangedSourceAndCancellation) {
  put_source("obj", "body");
  {
    testing::FaultProxy proxy("pass,err=412:PreconditionFailed");
    auto r = copy_object(request("obj", "x", testing::moto_client(proxy.endpoint)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::PreconditionFailed);
    EXPECT_TRUE(progress_.empty());
  }
  CopyRequest cancelled = request("obj", "x", client_);
  cancelled.cancel.cancel();
  auto r = copy_object(cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(r.error().message, "The operation was cancelled.");
  EXPECT_EQ(object_exists(client_, dest_bucket_, "x"), false);
}

// The multipart path on objects above a lowered threshold: real parts of at
// least 5 MiB, copied by the server.
class MultipartCopyTest : public CopyTest {
 protected:
  static constexpr std::uint64_t kSize = 13 * kMiB;
  void SetUp() override {
    CopyTest::SetUp();
    set_multipart_copy_threshold_for_testing(12 * kMiB);
    data_ = sdk::s3test::random_bytes(kSize, 7);
    put_source("big.bin", data_);
  }
  void TearDown() override { set_multipart_copy_threshold_for_testing(MULTIPART_COPY_THRESHOLD); }
  int uploads(const std::string& bucket) { return std::stoi(testing::setup({"uploads", bucket})); }
  std::string data_;
};

TEST_F(MultipartCopyTest, CopiesPartsAndCarriesHeadersMetadataTagsAndExpires) {
  testing::setup({"versioning", dest_bucket_});
  auto out = copy_object(request("big.bin", "copy.bin", client_));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->bytes, kSize);
  ASSERT_TRUE(out->etag);
  EXPECT_NE(out->etag->find("-3"), std::string::npos) << *out->etag;
  EXPECT_EQ(progress_.size(), 3u);
  EXPECT_TRUE(std::is_sorted(progress_.begin(), progress_.end()));
  EXPECT_EQ(progress_.back(), kSize);
  EXPECT_TRUE(get(dest_bucket_, "copy.bin") == data_);

  auto d = fetch_object_details(client_, dest_bucket_, "copy.bin");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_TRUE(d->etag_is_multipart);
  EXPECT_TRUE(d->version_id);
  EXPECT_EQ(d->content_type, "text/plain");
  EXPECT_EQ(d->cache_control, "max-age=60");
  EXPECT_EQ(d->expires, "Thu, 01 Jan 2037 00:00:00 GMT");
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"colour", "blue"}}));
  EXPECT_EQ(d->storage_class, "STANDARD_IA");
  EXPECT_EQ(tags_of(dest_bucket_, "copy.bin"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b c", "d/e"}}));
}

TEST_F(MultipartCopyTest, UpdateGivesExactlyItsHeaders) {
  CopyRequest r = request("big.bin", "big.bin", client_);
  r.destination.bucket = source_bucket_;
  r.part_concurrency = 0;
  r.update = MetadataUpdate{};
  r.update->content_language = "de";
  r.update->metadata = {{"k", "v"}};
  auto out = copy_object(r);
  ASSERT_TRUE(out) << out.error().message;
  auto d = fetch_object_details(client_, source_bucket_, "big.bin");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->content_language, "de");
  EXPECT_FALSE(d->cache_control);
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(d->expires, "Thu, 01 Jan 2037 00:00:00 GMT");
  EXPECT_TRUE(get(source_bucket_, "big.bin") == data_);
}

TEST_F(MultipartCopyTest, FailedPartAbortsTheUploadAndStopsFurtherParts) {
  struct Case {
    std::string abort_fault;
    int uploads_left;
  };
  const Case kCases[] = {{"pass", 0}, {"err=500:InternalError", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.abort_fault);
    progress_.clear();
    std::string dest = testing::new_bucket("copy-fail");
    // HEAD, tagging, create, part 1, part 2 (denied), then the abort.
    testing::FaultProxy proxy("pass,pass,pass,pass,err=403:AccessDenied," + c.abort_fault);
    CopyRequest r = request("big.bin", "copy.bin", testing::moto_client(proxy.endpoint));
    r.destination.bucket = dest;
    r.part_concurrency = 1;
    auto out = copy_object(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::AccessDenied);
    EXPECT_EQ(progress_, std::vector<std::uint64_t>{5 * kMiB});
    std::vector<std::string> lines = proxy.requests();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[5].rfind("DELETE ", 0), 0u) << lines[5];
    for (const std::string& line : lines) EXPECT_EQ(line.find("partNumber=3"), std::string::npos) << line;
    EXPECT_EQ(uploads(dest), c.uploads_left);
  }
}

TEST_F(MultipartCopyTest, CancellationAbortsTheUpload) {
  CopyRequest r = request("big.bin", "copy.bin", client_);
  r.part_concurrency = 1;
  r.progress = [&](std::uint64_t n) {
    progress_.push_back(n);
    r.cancel.cancel();
  };
  auto out = copy_object(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Cancelled);
  EXPECT_EQ(progress_, std::vector<std::uint64_t>{5 * kMiB});
  EXPECT_EQ(uploads(dest_bucket_), 0);
  EXPECT_EQ(object_exists(client_, dest_bucket_, "copy.bin"), false);
}

TEST_F(MultipartCopyTest, FailuresBeforeThePartsLeaveNoUpload) {
  struct Case {
    std::string plan;
    ErrorCode code;
    std::string message;
    std::size_t requests;
  };
  const Case kCases[] = {
      {"pass,pass,noupload", ErrorCode::Service, "The service did not return an upload ID.", 3},
      {"pass,pass,err=403:AccessDenied", ErrorCode::AccessDenied,
       "Access denied. The credentials for this connection are not permitted to perform this action.", 3},
      // Tags that cannot be read would be lost: the copy does not start.
      {"pass,err=403:AccessDenied", ErrorCode::AccessDenied,
       "Access denied. The credentials for this connection are not permitted to perform this action.", 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.plan);
    testing::FaultProxy proxy(c.plan);
    auto out = copy_object(request("big.bin", "copy.bin", testing::moto_client(proxy.endpoint)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(proxy.requests().size(), c.requests);
    EXPECT_EQ(uploads(dest_bucket_), 0);
  }
  EXPECT_TRUE(progress_.empty());
}

// The completion goes out with the copy's token and the first-byte limit.
// When its answer is lost, timed out or cancelled, the upload is aborted and
// the destination looked at: the object the parts make means the copy is
// done; nothing there means it is not, and no upload is left either way. A
// copy with an update leaves the same bytes whether or not it went through,
// so its lost answer stays a failure.
TEST_F(MultipartCopyTest, CompletionWithoutAnAnswerIsSettledByWhatIsThere) {
  enum class Cancel { No, OnceCompleted, OnceSent };
  struct Case {
    std::string name;
    std::string fault;  // of the completion
    Cancel cancel;
    bool update;
    std::optional<ErrorCode> error;  // none: the copy is done
  };
  const Case kCases[] = {
      {"answer lost", "lost", Cancel::No, false, std::nullopt},
      {"answer after the limit", "slow30", Cancel::No, false, std::nullopt},
      {"cancelled once the server completed", "slow30", Cancel::OnceCompleted, false, std::nullopt},
      {"cancelled before the server saw it", "hold", Cancel::OnceSent, false, ErrorCode::Cancelled},
      {"never reached the server", "hold", Cancel::No, false, ErrorCode::Timeout},
      {"update whose answer was lost", "lost", Cancel::No, true, ErrorCode::Network},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    progress_.clear();
    const std::string dest = testing::new_bucket("copy-settle");
    testing::FaultProxy proxy("when:POST /" + dest + "/copy.bin?uploadId:" + c.fault);
    // Only the cases whose completion gets no answer in time end by the
    // limit; every other request answers well within it.
    const bool limited = c.fault != "lost" && c.cancel == Cancel::No;
    sdk::s3test::ScopedFirstByteLimit limit(limited ? 10s : 600s);
    CopyRequest r = request("big.bin", "copy.bin", testing::moto_client(proxy.endpoint));
    r.destination.bucket = dest;
    std::optional<ExpectedObject> told;
    r.on_write = [&](const ObjectDetails&, const ExpectedObject& copy) { told = copy; };
    if (c.update) {
      r.source.bucket = dest;
      r.source.key = "copy.bin";
      testing::put_text(client_, dest, "copy.bin", data_);
      r.update = MetadataUpdate{};
      r.update->content_language = "de";
    }
    std::thread canceller;
    if (c.cancel != Cancel::No) {
      canceller = std::thread([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
          const bool ready = c.cancel == Cancel::OnceSent ? proxy.count("?uploadId=") >= 1
                                                          : object_exists(client_, dest, "copy.bin").value_or(false);
          if (ready) break;
          std::this_thread::sleep_for(5ms);
        }
        r.cancel.cancel();
      });
    }
    auto out = copy_object(r);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(uploads(dest), 0);
    EXPECT_EQ(proxy.count("uploadId="), 5u);  // three parts, the completion, the abort
    if (!c.error) {
      ASSERT_TRUE(out) << out.error().message;
      ASSERT_TRUE(told);
      EXPECT_EQ(out->etag, told->etag);
      EXPECT_EQ(out->bytes, kSize);
      auto d = fetch_object_details(client_, dest, "copy.bin");
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_TRUE(same_etag(d->etag, told->etag));
      EXPECT_TRUE(get(dest, "copy.bin") == data_);
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, *c.error) << out.error().message;
    if (c.update) {
      EXPECT_FALSE(told->etag);
    } else {
      EXPECT_EQ(object_exists(client_, dest, "copy.bin"), false);
    }
  }
}

TEST_F(MultipartCopyTest, StoreWithoutTagsAndFailedCompletion) {
  {
    testing::FaultProxy proxy("pass,err=501:NotImplemented");
    auto out = copy_object(request("big.bin", "untagged.bin", testing::moto_client(proxy.endpoint)));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(tags_of(dest_bucket_, "untagged.bin").empty());
  }
  // HEAD, tagging, create, three parts, then the completion fails.
  testing::FaultProxy proxy("pass,pass,pass,pass,pass,pass,err=500:InternalError");
  auto out = copy_object(request("big.bin", "failed.bin", testing::moto_client(proxy.endpoint)));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, ErrorCode::Service);
  EXPECT_TRUE(out.error().retryable);
  EXPECT_EQ(uploads(dest_bucket_), 0);
  EXPECT_EQ(object_exists(client_, dest_bucket_, "failed.bin"), false);
}

}  // namespace
}  // namespace orvane::aws

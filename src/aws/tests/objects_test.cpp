/*
 * Checks how listing and HEAD results become JSON records, then how objects are fetched, probed
 * and deleted through an S3 client. The record and summary tests work in memory, while the
 * ObjectsTest ones talk to moto servers, with a new bucket made by SetUp for each test. Server
 * refusals are staged with a FaultProxy, whose comma-separated plan is consumed one entry per
 * request, so the order of calls behind a proxy must match its plan. Checks made afterwards
 * through client_ bypass the proxy and use up no entry.
 */
#include "aws/objects.hpp"

#include <gtest/gtest.h>

#include "aws/errors.hpp"
#include "s3_operations_peer.hpp"

namespace orvane::aws {
namespace {

using namespace std::chrono;

TEST(ObjectRecordsTest, EntryFromListing) {
  sdk::ObjectSummary s;
  s.key = "a.txt";
  s.size = 12;
  s.last_modified = "2024-05-01T10:20:30.250Z";
  s.etag = "\"abc\"";
  nlohmann::ordered_json j = object_entry_to_json(to_object_entry(s));
  EXPECT_EQ(j.dump(),
            R"({"key":"a.txt","size":12,"lastModified":"2024-05-01T10:20:30.250Z","etag":"\"abc\"","storageClass":null})");
  // A date that cannot be parsed becomes null instead of failing the whole entry, and unset
  // optional fields are written as null, not left out.
  sdk::ObjectSummary bare;
  bare.last_modified = "not a date";
  EXPECT_EQ(object_entry_to_json(to_object_entry(bare)).dump(),
            R"({"key":"","size":0,"lastModified":null,"etag":null,"storageClass":null})");
}

TEST(ObjectRecordsTest, DetailsFromHead) {
  sdk::ObjectMetadata head;
  head.content_length = 5;
  // HEAD carries an HTTP date here, unlike the ISO 8601 form of the listing above; both must end
  // up in the same JSON time format.
  head.last_modified = "Wed, 01 May 2024 10:20:30 GMT";
  // The "-3" after the hash is what marks a multipart ETag; the same hash without it, further
  // down, must give false.
  head.etag = "\"d41d8cd98f00b204e9800998ecf8427e-3\"";
  head.expires = "Thu, 01 Jan 2037 00:00:00 GMT";
  head.metadata = {{"colour", "blue"}};
  head.object_lock_retain_until = "2030-01-02T03:04:05.000Z";
  ObjectDetails d = object_details_from("b", "k", "eu-west-1", head);
  EXPECT_TRUE(d.etag_is_multipart);
  // The head sets no storage class, so the details fill in STANDARD, whereas a listing entry
  // leaves it null.
  EXPECT_EQ(d.storage_class, "STANDARD");
  nlohmann::ordered_json j = object_details_to_json(d);
  // ordered_json keeps insertion order, so comparing the names as a list pins both the set of
  // fields and their sequence. Adding, renaming or moving a field in the record means changing
  // this list too.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> kOrder = {
      "bucket", "key", "region", "size", "lastModified", "etag", "etagIsMultipart", "versionId", "contentType",
      "cacheControl", "contentDisposition", "contentEncoding", "contentLanguage", "expires", "storageClass",
      "serverSideEncryption", "sseKmsKeyId", "bucketKeyEnabled", "sseCustomerAlgorithm", "metadata", "checksums",
      "restore", "archiveStatus", "objectLockMode", "objectLockRetainUntil", "objectLockLegalHold",
      "websiteRedirectLocation", "deleteMarker"};
  EXPECT_EQ(keys, kOrder);
  // Whole seconds are written without a fraction, while the listing test keeps its ".250". The
  // expires value is passed through as the text the header held, not reformatted.
  EXPECT_EQ(j["lastModified"], "2024-05-01T10:20:30Z");
  EXPECT_EQ(j["expires"], "Thu, 01 Jan 2037 00:00:00 GMT");
  EXPECT_EQ(j["objectLockRetainUntil"], "2030-01-02T03:04:05Z");
  EXPECT_EQ(j["metadata"].dump(), R"({"colour":"blue"})");
  EXPECT_EQ(j["checksums"].dump(),
            R"({"crc32":null,"crc32c":null,"crc64nvme":null,"sha1":null,"sha256":null,"checksumType":null})");

  head.etag = "\"d41d8cd98f00b204e9800998ecf8427e\"";
  head.metadata.clear();
  d = object_details_from("b", "k", "eu-west-1", head);
  EXPECT_FALSE(d.etag_is_multipart);
  // Empty metadata is an empty object, not null.
  EXPECT_EQ(object_details_to_json(d)["metadata"].dump(), "{}");
}

class ObjectsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so objects left behind by one test cannot
  // affect another.
  void SetUp() override { bucket_ = testing::new_bucket("objects"); }
  sdk::S3Client client_ = testing::moto_client();
  std::string bucket_;
};

TEST_F(ObjectsTest, FetchesDetails) {
  sdk::ObjectHeaders h;
  h.content_type = "text/plain";
  h.cache_control = "max-age=60";
  h.content_disposition = "attachment";
  h.content_language = "en";
  h.expires = "Thu, 01 Jan 2037 00:00:00 GMT";
  h.metadata = {{"colour", "blue"}};
  h.storage_class = "STANDARD_IA";
  testing::put_text(client_, bucket_, "dir/a b.txt", "hello", h);
  auto d = fetch_object_details(client_, bucket_, "dir/a b.txt");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->bucket, bucket_);
  EXPECT_EQ(d->key, "dir/a b.txt");
  EXPECT_EQ(d->region, "us-east-1");
  EXPECT_EQ(d->size, 5u);
  ASSERT_TRUE(d->last_modified);
  // The server sets this time, so the test allows ten minutes of difference in either direction
  // instead of an exact value.
  EXPECT_LT(abs(duration_cast<seconds>(*d->last_modified - system_clock::now()).count()), 600);
  EXPECT_EQ(d->content_type, "text/plain");
  EXPECT_EQ(d->cache_control, "max-age=60");
  EXPECT_EQ(d->content_disposition, "attachment");
  EXPECT_EQ(d->content_language, "en");
  EXPECT_EQ(d->expires, "Thu, 01 Jan 2037 00:00:00 GMT");
  EXPECT_EQ(d->storage_class, "STANDARD_IA");
  EXPECT_EQ(d->metadata, (std::map<std::string, std::string>{{"colour", "blue"}}));
  EXPECT_FALSE(d->etag_is_multipart);
}

TEST_F(ObjectsTest, FetchRefusesBadArgumentsAndReportsMissingObjects) {
  struct Case {
    std::string bucket;
    std::string key;
    ErrorCode code;
    std::string message;
  };
  const Case kCases[] = {
      {"", "k", ErrorCode::InvalidInput, "Choose a bucket first."},
      {"bad/name", "k", ErrorCode::InvalidInput, "\"bad/name\" is not a valid bucket name."},
      {bucket_, "", ErrorCode::InvalidInput, "The object key must not be empty."},
      {bucket_, "missing", ErrorCode::NoSuchKey, "The object does not exist."},
      // A HEAD answer has no body: a missing bucket is a bare 404 as well.
      {bucket_ + "-gone", "k", ErrorCode::NoSuchKey, "The object does not exist."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bucket + "/" + c.key);
    auto d = fetch_object_details(client_, c.bucket, c.key);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().code, c.code);
    EXPECT_EQ(d.error().message, c.message);
    EXPECT_FALSE(d.error().detail);
    EXPECT_FALSE(d.error().retryable);
  }
}

TEST_F(ObjectsTest, DetailsOfVersionedAndLockedObjects) {
  // Versioning has to be on before the put, because an object stored earlier would have no version
  // id of its own.
  testing::setup({"versioning", bucket_});
  testing::put_text(client_, bucket_, "v", "one");
  auto d = fetch_object_details(client_, bucket_, "v");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_TRUE(d->version_id);

  std::string locked = sdk::s3test::unique_bucket("locked");
  testing::setup({"lock-bucket", locked});
  // The retention time goes in with a "+00:00" offset and must come back out as the same instant
  // written with "Z".
  testing::setup({"put-locked", locked, "l", "GOVERNANCE", "2031-02-03T04:05:06+00:00"});
  auto l = fetch_object_details(client_, locked, "l");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->object_lock_mode, "GOVERNANCE");
  EXPECT_EQ(l->object_lock_legal_hold, "ON");
  ASSERT_TRUE(l->object_lock_retain_until);
  EXPECT_EQ(format_json_time(*l->object_lock_retain_until), "2031-02-03T04:05:06Z");
}

TEST_F(ObjectsTest, ExistenceProbes) {
  testing::put_text(client_, bucket_, "photos-2024.jpg", "x");
  // The open server: the auth server's signature check mis-reads encoded query values.
  sdk::S3Client open = sdk::s3test::make_client(sdk::s3test::moto_open().endpoint, {}, &sdk::s3test::moto_open());
  std::string open_bucket = sdk::s3test::unique_bucket("prefixes");
  ASSERT_TRUE(open.create_bucket({open_bucket, std::nullopt}, rt::CancellationToken()));
  testing::put_text(open, open_bucket, "photos-2024.jpg", "x");
  auto has = [&](std::string_view prefix) { return prefix_has_objects(open, open_bucket, prefix); };
  // The prefix is compared as plain text, not as a folder: "photos" matches "photos-2024.jpg",
  // "photos/" does not, and an empty prefix asks whether the bucket holds anything at all.
  EXPECT_EQ(has("photos"), true);
  EXPECT_EQ(has("photos/"), false);
  EXPECT_EQ(has(""), true);
  EXPECT_EQ(object_exists(client_, bucket_, "photos-2024.jpg"), true);
  EXPECT_EQ(object_exists(client_, bucket_, "missing"), false);

  // A 403 must surface as an error and not as false, or a caller would take an object it may not
  // see for one that does not exist.
  testing::FaultProxy proxy("err=403:AccessDenied");
  auto denied = object_exists(testing::moto_client(proxy.endpoint), bucket_, "photos-2024.jpg");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().code, ErrorCode::AccessDenied);
}

TEST_F(ObjectsTest, DeleteBatch) {
  for (const char* k : {"a", "b", "other"}) testing::put_text(client_, bucket_, k, "x");
  // A key that would break out of its XML element deletes nothing else.
  auto r = delete_batch(client_, bucket_, {"a", "b", "a</Key></Object><Object><Key>other"});
  ASSERT_TRUE(r) << r.error().message;
  // The result lists failures only. The odd third key names no object, and S3 counts deleting an
  // absent key as success, so the list stays empty.
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(object_exists(client_, bucket_, "a"), false);
  EXPECT_EQ(object_exists(client_, bucket_, "b"), false);
  EXPECT_EQ(object_exists(client_, bucket_, "other"), true);

  // With no keys the call succeeds with no failures, even for a bucket name that contains a slash.
  auto none = delete_batch(client_, "bad/name-never-sent", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // S3 takes at most 1000 keys per batch delete. 1001 is refused as Internal, and dropping one key
  // reaches the exact limit, which must pass even though all 1000 keys are the same.
  std::vector<std::string> too_many(1001, "k");
  auto refused = delete_batch(client_, bucket_, too_many);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Internal);
  EXPECT_EQ(refused.error().message, "delete_batch accepts at most 1000 keys");
  too_many.pop_back();
  auto thousand = delete_batch(client_, bucket_, too_many);
  ASSERT_TRUE(thousand) << thousand.error().message;
}

// With an empty key, the path of a DeleteObject request shrinks to that of the bucket, which S3
// reads as DeleteBucket. The single form therefore refuses it, the batch form reports it as a
// failure while still deleting "keep", and the closing head_bucket confirms that the bucket
// survived.
TEST_F(ObjectsTest, EmptyKeysNeverReachADelete) {
  testing::put_text(client_, bucket_, "keep", "x");
  auto one = delete_object(client_, bucket_, "");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().code, ErrorCode::InvalidInput);

  auto batch = delete_batch(client_, bucket_, {"", "keep"});
  ASSERT_TRUE(batch) << batch.error().message;
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ((*batch)[0].key, "");
  EXPECT_EQ((*batch)[0].code, "InvalidInput");
  EXPECT_EQ(object_exists(client_, bucket_, "keep"), false);
  EXPECT_TRUE(client_.head_bucket(bucket_, rt::CancellationToken()));
}

TEST_F(ObjectsTest, DeleteBatchFallsBackKeyByKeyWhereTheBatchFormIsRefused) {
  struct Case {
    std::string plan;
  };
  for (const std::string batch_fault : {"err=501:NotImplemented", "err=400"}) {
    SCOPED_TRACE(batch_fault);
    // The objects are stored again in each round because the previous one deleted "a" and "c".
    for (const char* k : {"a", "b", "c"}) testing::put_text(client_, bucket_, k, "x");
    // The batch, then one DeleteObject per key: the second is denied.
    testing::FaultProxy proxy(batch_fault + ",pass,err=403:AccessDenied,pass");
    auto r = delete_batch(testing::moto_client(proxy.endpoint), bucket_, {"a", "b", "c"});
    ASSERT_TRUE(r) << r.error().message;
    // The denied "b" becomes one entry in the failure list and does not stop the loop, so "c" is
    // still deleted after it.
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].key, "b");
    EXPECT_EQ((*r)[0].code, "AccessDenied");
    EXPECT_EQ((*r)[0].message,
              "Access denied. The credentials for this connection are not permitted to perform this action.");
    EXPECT_EQ(object_exists(client_, bucket_, "a"), false);
    EXPECT_EQ(object_exists(client_, bucket_, "b"), true);
    EXPECT_EQ(object_exists(client_, bucket_, "c"), false);
    std::vector<std::string> lines = proxy.requests();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find("/a "), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find("/c "), std::string::npos) << lines[3];
  }
}

TEST_F(ObjectsTest, DeleteBatchReturnsOtherFailuresWithoutFallback) {
  testing::FaultProxy proxy("err=403:AccessDenied");
  auto r = delete_batch(testing::moto_client(proxy.endpoint), bucket_, {"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::AccessDenied);
  // A denied batch fails as a whole; the single logged request shows that no key was tried on its
  // own.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// S3 normally answers success when the key is absent, so the 404 has to be staged; it must be
// passed on as NoSuchKey and not swallowed.
TEST_F(ObjectsTest, DeleteObjectReportsAMissingKey) {
  testing::FaultProxy proxy("err=404:NoSuchKey");
  auto r = delete_object(testing::moto_client(proxy.endpoint), bucket_, "gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrorCode::NoSuchKey);
}

// The text is set by the first failure and then left alone, while keys grow with each call. The
// second failure here has neither code nor message, yet "AccessDenied: Access Denied" stays and
// "b" is still appended.
TEST(DeleteSummaryTest, FirstFailureIsKeptAcrossBatches) {
  std::optional<std::string> first;
  std::vector<std::string> keys;
  summarize_delete_failures(first, keys, {DeleteFailure{"a", "AccessDenied", "Access Denied"}});
  summarize_delete_failures(first, keys, {DeleteFailure{"b", std::nullopt, std::nullopt}});
  EXPECT_EQ(first, "AccessDenied: Access Denied");
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

  struct Case {
    DeleteFailure failure;
    std::string text;
  };
  // Code and message are joined with a colon only when both exist; with one of them it stands
  // alone, and with neither a fixed text is used.
  const Case kCases[] = {{{"c", std::nullopt, std::nullopt}, "unknown error"},
                         {{"c", "Code", std::nullopt}, "Code"},
                         {{"c", std::nullopt, "Message"}, "Message"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> f;
    std::vector<std::string> k;
    summarize_delete_failures(f, k, {c.failure});
    EXPECT_EQ(f, c.text);
    EXPECT_EQ(k, std::vector<std::string>{"c"});
  }
}

}  // namespace
}  // namespace orvane::aws

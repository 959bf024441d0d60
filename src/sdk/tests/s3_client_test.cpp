// The S3 client against real peers: moto_server with signature checks on,
// boto3 as an independent client, curl for presigned URLs, and a fault proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include "credentials_test_support.hpp"
#include "s3_test_support.hpp"
#include "sdk/s3_client.hpp"
#include "sdk/sigv4.hpp"

namespace orvane::sdk {
namespace {

using namespace std::chrono_literals;
using namespace orvane::sdk::s3test;

// Gives every test a client and a bucket of its own. The server is shared between tests, so the
// unique bucket keeps the listings and counts of one test free of another's objects. Nothing here
// removes the bucket afterwards.
class S3ClientTest : public ::testing::Test {
 protected:
  // Chooses the server for SetUp, which takes both endpoint and keys from it. SetUp runs after
  // construction, so an override in a derived fixture takes effect.
  virtual MotoServer& server() { return moto(); }
  void SetUp() override {
    // The optional lets the client be built here, once the server is known, instead of in the
    // fixture's constructor.
    client_.emplace(make_client(server().endpoint, {}, &server()));
    bucket_ = unique_bucket("orvane");
    auto r = client_->create_bucket({bucket_, std::nullopt}, cancel_);
    ASSERT_TRUE(r) << r.error().describe();
  }

  // Stores one object and returns the service's answer. ASSERT needs a function that returns void,
  // so a failure is recorded with EXPECT and an empty result is returned.
  PutObjectResult put(const std::string& key, const std::string& data, ObjectHeaders h = {}) {
    PutObjectRequest p;
    p.bucket = bucket_;
    p.key = key;
    p.body = MemoryBody{data};
    p.headers = std::move(h);
    auto r = client_->put_object(p, cancel_);
    EXPECT_TRUE(r) << r.error().describe();
    return r ? *r : PutObjectResult{};
  }

  // Reads a whole object into memory. After a recorded failure it returns an empty string, so a
  // comparison in the caller fails as well.
  std::string get(const std::string& key) {
    GetObjectRequest g;
    g.bucket = bucket_;
    g.key = key;
    auto r = client_->get_object(g, cancel_);
    EXPECT_TRUE(r) << r.error().describe();
    return r ? r->body : std::string();
  }

  std::optional<S3Client> client_;
  std::string bucket_;
  rt::CancellationToken cancel_;
};

TEST_F(S3ClientTest, BucketOperations) {
  auto list = client_->list_buckets({}, cancel_);
  ASSERT_TRUE(list) << list.error().describe();
  // The server holds buckets of other tests too, so the test searches for its own name instead of
  // comparing the whole list.
  auto mine = std::find_if(list->buckets.begin(), list->buckets.end(),
                           [&](const BucketSummary& b) { return b.name == bucket_; });
  ASSERT_NE(mine, list->buckets.end());
  EXPECT_TRUE(mine->creation_date.has_value());

  auto head = client_->head_bucket(bucket_, cancel_);
  ASSERT_TRUE(head) << head.error().describe();
  EXPECT_EQ(head->bucket_region, "us-east-1");

  auto versioning = client_->get_bucket_versioning(bucket_, cancel_);
  ASSERT_TRUE(versioning) << versioning.error().describe();
  // A bucket whose versioning was never configured has no status at all, which is different from a
  // suspended one.
  EXPECT_FALSE(versioning->status.has_value());

  // moto keeps no default rule: the service's "not configured" error, not a parse failure.
  auto enc = client_->get_bucket_encryption(bucket_, cancel_);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().kind, S3ErrorKind::Service);
  EXPECT_EQ(enc.error().code, "ServerSideEncryptionConfigurationNotFoundError");

  auto lock = client_->get_object_lock_configuration(bucket_, cancel_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().kind, S3ErrorKind::Service);
  EXPECT_EQ(lock.error().code, "ObjectLockConfigurationNotFoundError");

  // An answer to HEAD has no body and so no error document: the status is what remains to check.
  auto missing = client_->head_bucket(bucket_ + "-missing", cancel_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, S3ErrorKind::Service);
  EXPECT_EQ(missing.error().status, 404);

  // A region-constrained bucket and its location.
  std::string other = unique_bucket("orvane-eu");
  auto created = client_->create_bucket({other, "eu-west-1"}, cancel_);
  ASSERT_TRUE(created) << created.error().describe();
  auto other_head = client_->head_bucket(other, cancel_);
  ASSERT_TRUE(other_head) << other_head.error().describe();
  EXPECT_EQ(other_head->bucket_region, "eu-west-1");

  // In us-east-1 creating one's own bucket again succeeds (as on AWS).
  auto dup = client_->create_bucket({bucket_, std::nullopt}, cancel_);
  EXPECT_TRUE(dup) << dup.error().describe();

  put("k", "v");
  // One object is enough to block the deletion with a 409. Once it is gone, the same call
  // succeeds.
  auto not_empty = client_->delete_bucket(bucket_, cancel_);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().code, "BucketNotEmpty");
  EXPECT_EQ(not_empty.error().status, 409);
  ASSERT_TRUE(client_->delete_object({bucket_, "k", std::nullopt}, cancel_));
  auto deleted = client_->delete_bucket(bucket_, cancel_);
  EXPECT_TRUE(deleted) << deleted.error().describe();
  EXPECT_TRUE(client_->delete_bucket(other, cancel_));
}

TEST_F(S3ClientTest, ObjectWriteHeadGetWithHeadersMetadataAndRanges) {
  ObjectHeaders h;
  h.content_type = "text/plain";
  h.cache_control = "max-age=60";
  h.content_disposition = "attachment; filename=\"x.txt\"";
  h.content_language = "en";
  h.metadata = {{"colour", "blue"}, {"owner", "tests"}};
  // Tags are URL-encoded like a query string: b%20c=d%2Fe is the tag "b c" with the value "d/e",
  // which is how it is read back below.
  h.tagging = "a=1&b%20c=d%2Fe";
  std::string data = "0123456789abcdefghij";
  auto put_result = put("dir/file one.txt", data, h);
  ASSERT_TRUE(put_result.etag.has_value());
  // The ETag keeps the quotes it has in the header, so it can be passed back unchanged as a
  // condition.
  EXPECT_EQ(put_result.etag->front(), '"');

  auto head = client_->head_object({bucket_, "dir/file one.txt"}, cancel_);
  ASSERT_TRUE(head) << head.error().describe();
  EXPECT_EQ(head->content_length, data.size());
  // The write and a later HEAD must report the same ETag, quotes included.
  EXPECT_EQ(head->etag, put_result.etag);
  EXPECT_EQ(head->content_type, "text/plain");
  EXPECT_EQ(head->cache_control, "max-age=60");
  EXPECT_EQ(head->content_disposition, "attachment; filename=\"x.txt\"");
  EXPECT_EQ(head->content_language, "en");
  EXPECT_EQ(head->metadata.at("colour"), "blue");
  EXPECT_EQ(head->metadata.at("owner"), "tests");
  EXPECT_TRUE(head->last_modified.has_value());

  EXPECT_EQ(get("dir/file one.txt"), data);

  GetObjectRequest ranged;
  ranged.bucket = bucket_;
  ranged.key = "dir/file one.txt";
  // Both ends of a range are included: bytes 5 to 9 are the five characters 56789. The answer's
  // content range adds the full size, 20.
  ranged.range = "bytes=5-9";
  auto part = client_->get_object(ranged, cancel_);
  ASSERT_TRUE(part) << part.error().describe();
  EXPECT_EQ(part->body, "56789");
  EXPECT_EQ(part->object.content_range, "bytes 5-9/20");

  auto tags = client_->get_object_tagging({bucket_, "dir/file one.txt"}, cancel_);
  ASSERT_TRUE(tags) << tags.error().describe();
  // Goes through a map because the order in which the service returns tags does not matter here.
  std::map<std::string, std::string> tag_map(tags->tags.begin(), tags->tags.end());
  EXPECT_EQ(tag_map["a"], "1");
  EXPECT_EQ(tag_map["b c"], "d/e");

  // Conditional reads: a stale ETag is refused with PreconditionFailed.
  GetObjectRequest stale = ranged;
  // Well formed, quotes included, but not the ETag of this object, so the condition itself is what
  // fails.
  stale.if_match = "\"00000000000000000000000000000000\"";
  auto refused = client_->get_object(stale, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 412);
}

TEST_F(S3ClientTest, MissingObjectsAndServiceErrorsKeepTheirDetails) {
  auto head = client_->head_object({bucket_, "nope"}, cancel_);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, S3ErrorKind::Service);
  EXPECT_EQ(head.error().status, 404);
  EXPECT_EQ(head.error().attempts, 1);  // 404 is not retried

  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "nope";
  auto get_result = client_->get_object(g, cancel_);
  ASSERT_FALSE(get_result);
  // Unlike the HEAD above, a GET answer carries the error document, so the code and the service's
  // message are available.
  EXPECT_EQ(get_result.error().code, "NoSuchKey");
  EXPECT_TRUE(get_result.error().service_message.has_value());

  // The same key in a bucket that does not exist must be told apart from a missing key by its
  // code.
  g.bucket = bucket_ + "-none";
  auto no_bucket = client_->get_object(g, cancel_);
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().code, "NoSuchBucket");
}

// Runs on the server without auth checks (see moto_open()).
class S3EncodingTest : public S3ClientTest {
 protected:
  // The base SetUp reaches this through the virtual call, so client and bucket both belong to this
  // server.
  MotoServer& server() override { return moto_open(); }
};

TEST_F(S3EncodingTest, KeysWithSpecialCharactersRoundTrip) {
  // Each key has something a step on the way could change: a plus read as a space, %41 decoded to
  // A, a question mark or hash that ends the path, double slashes or dot segments folded by URL
  // normalisation, or bytes outside ASCII.
  const std::vector<std::string> keys = {"plus+sign", "space here", "percent%41", "unicode-é-日本", "q?x=1&y",
                                         "hash#tag", "a//double", "tilde~", "semi;colon", "quote'\"",
                                         "trailing/", "a/../dot-dot", "./dot"};
  // All keys are written before the first is read. The data contains the key, so if two keys fell
  // together, one read would return the other's text.
  for (const auto& k : keys) put(k, "data:" + k);
  for (const auto& k : keys) EXPECT_EQ(get(k), "data:" + k) << k;
  // Keys travel in the DeleteObjects XML body too.
  put("xml<&>'\"key", "x");
  // The final false asks for the full answer, which lists the deleted keys. In quiet mode the
  // deleted list would stay empty.
  auto del = client_->delete_objects({bucket_, {{"xml<&>'\"key", std::nullopt}}, false}, cancel_);
  ASSERT_TRUE(del) << del.error().describe();
  ASSERT_EQ(del->deleted.size(), 1u);
  EXPECT_EQ(del->deleted[0].key, "xml<&>'\"key");
  ListObjectsV2Request l;
  l.bucket = bucket_;
  auto list = client_->list_objects_v2(l, cancel_);
  ASSERT_TRUE(list) << list.error().describe();
  std::set<std::string> listed;
  for (const auto& o : list->contents) listed.insert(o.key);
  // The listing carries the keys in XML, a different encoding from the URL, so they are checked
  // here once more.
  for (const auto& k : keys) EXPECT_TRUE(listed.count(k)) << k;
}

TEST_F(S3EncodingTest, ListObjectsV2PagesPrefixesAndDelimiter) {
  for (const char* k : {"a/1", "a/2", "a/sub/3", "b/4", "top"}) put(k, "x");
  ListObjectsV2Request l;
  l.bucket = bucket_;
  l.delimiter = "/";
  auto root = client_->list_objects_v2(l, cancel_);
  ASSERT_TRUE(root) << root.error().describe();
  // With the slash as delimiter only "top" is a key at the root. The three keys under a/ fold into
  // one prefix and b/4 into another.
  ASSERT_EQ(root->contents.size(), 1u);
  EXPECT_EQ(root->contents[0].key, "top");
  EXPECT_EQ(root->contents[0].size, 1u);
  EXPECT_EQ(root->common_prefixes, (std::vector<std::string>{"a/", "b/"}));

  // Folding looks only at the text after the prefix: a/1 and a/2 have no further slash and are
  // keys, while a/sub/3 becomes a/sub/.
  l.prefix = "a/";
  auto a = client_->list_objects_v2(l, cancel_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->contents.size(), 2u);
  EXPECT_EQ(a->common_prefixes, (std::vector<std::string>{"a/sub/"}));

  // Pages of two over all five keys.
  ListObjectsV2Request paged;
  paged.bucket = bucket_;
  paged.max_keys = 2;
  std::vector<std::string> all;
  int pages = 0;
  // Follows the continuation token until the service says the listing is complete. Five keys at
  // two per page make pages of 2, 2 and 1.
  for (;;) {
    auto page = client_->list_objects_v2(paged, cancel_);
    ASSERT_TRUE(page) << page.error().describe();
    ++pages;
    EXPECT_EQ(page->key_count, static_cast<int>(page->contents.size()));
    for (const auto& o : page->contents) all.push_back(o.key);
    if (!page->is_truncated) break;
    // A truncated page has to bring a token. Without one the next request would start at the first
    // page again and the loop would not end.
    ASSERT_TRUE(page->next_continuation_token);
    paged.continuation_token = page->next_continuation_token;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(all, (std::vector<std::string>{"a/1", "a/2", "a/sub/3", "b/4", "top"}));

  ListObjectsV2Request one;
  one.bucket = bucket_;
  one.prefix = "b";
  // One key is enough to tell whether anything begins with a prefix; here b/4 answers.
  one.max_keys = 1;
  auto probe = client_->list_objects_v2(one, cancel_);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->key_count, 1);
}

TEST_F(S3ClientTest, CopyDeleteAndBatchDelete) {
  put("src", "copy me", ObjectHeaders{.content_type = "text/x-src", .metadata = {{"m", "1"}}});
  auto head = client_->head_object({bucket_, "src"}, cancel_);
  ASSERT_TRUE(head);

  CopyObjectRequest c;
  c.bucket = bucket_;
  c.key = "dst copy";
  c.copy_source = copy_source_value(bucket_, "src");
  // Makes the copy depend on the source still being the object whose ETag was just read.
  c.copy_source_if_match = head->etag;
  c.tagging_directive = "COPY";
  auto copied = client_->copy_object(c, cancel_);
  ASSERT_TRUE(copied) << copied.error().describe();
  // The same bytes stored in one piece give the same ETag.
  EXPECT_EQ(copied->etag, head->etag);
  EXPECT_EQ(get("dst copy"), "copy me");
  auto dst_head = client_->head_object({bucket_, "dst copy"}, cancel_);
  ASSERT_TRUE(dst_head);
  // No metadata directive was set, so the source's metadata came along with the data.
  EXPECT_EQ(dst_head->metadata.at("m"), "1");

  // Metadata replaced by copying onto itself.
  CopyObjectRequest replace;
  replace.bucket = bucket_;
  replace.key = "src";
  replace.copy_source = copy_source_value(bucket_, "src");
  // S3 refuses to copy an object onto itself unless something changes. REPLACE makes the request
  // valid, and it swaps the metadata as a whole: the old entry "m" disappears, it is not merged
  // with "new".
  replace.metadata_directive = "REPLACE";
  replace.headers.content_type = "application/json";
  replace.headers.metadata = {{"new", "yes"}};
  ASSERT_TRUE(client_->copy_object(replace, cancel_));
  auto replaced = client_->head_object({bucket_, "src"}, cancel_);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->content_type, "application/json");
  EXPECT_EQ(replaced->metadata.count("m"), 0u);
  EXPECT_EQ(replaced->metadata.at("new"), "yes");

  ASSERT_TRUE(client_->delete_object({bucket_, "dst copy", std::nullopt}, cancel_));
  // The deletion is confirmed by asking for the object, not by the delete's answer alone.
  EXPECT_FALSE(client_->head_object({bucket_, "dst copy"}, cancel_));

  std::vector<ObjectIdentifier> batch;
  for (int i = 0; i < 30; ++i) {
    std::string k = "batch/item-" + std::to_string(i);
    put(k, "x");
    batch.push_back({k, std::nullopt});
  }
  // In quiet mode the answer names only failures. An empty error list is therefore the sign of
  // success, and the listing below confirms that the 30 keys are gone.
  auto del = client_->delete_objects({bucket_, batch, true}, cancel_);
  ASSERT_TRUE(del) << del.error().describe();
  EXPECT_TRUE(del->errors.empty());
  ListObjectsV2Request l;
  l.bucket = bucket_;
  l.prefix = "batch";
  auto after = client_->list_objects_v2(l, cancel_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->contents.empty());

  auto verbose = client_->delete_objects({bucket_, {{"src", std::nullopt}}, false}, cancel_);
  ASSERT_TRUE(verbose) << verbose.error().describe();
  ASSERT_EQ(verbose->deleted.size(), 1u);
  EXPECT_EQ(verbose->deleted[0].key, "src");

  // An empty batch counts as success, so a caller with nothing to delete needs no special case.
  EXPECT_TRUE(client_->delete_objects({bucket_, {}, true}, cancel_));
  // S3 takes at most 1000 keys in one request. One more is refused by the client itself, as the
  // Construction kind shows.
  std::vector<ObjectIdentifier> too_many(1001, ObjectIdentifier{"k", std::nullopt});
  auto refused = client_->delete_objects({bucket_, too_many, true}, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, S3ErrorKind::Construction);
}

TEST_F(S3ClientTest, MultipartUploadFromFileRangesAndPartCopy) {
  // 5 MiB is the smallest part S3 accepts, except for the last one, which is 12345 bytes here.
  const std::size_t part = 5 * 1024 * 1024;
  std::string data = random_bytes(2 * part + 12345, 7);
  auto path = temp_file("multipart.bin");
  write_file(path, data);

  CreateMultipartUploadRequest create;
  create.bucket = bucket_;
  create.key = "big/object.bin";
  create.headers.content_type = "application/octet-stream";
  create.headers.metadata = {{"kind", "multipart"}};
  auto up = client_->create_multipart_upload(create, cancel_);
  ASSERT_TRUE(up) << up.error().describe();
  ASSERT_TRUE(up->upload_id);

  // An upload is listed as soon as it is created, before it has any part.
  auto listed = client_->list_multipart_uploads({bucket_, "big"}, cancel_);
  ASSERT_TRUE(listed) << listed.error().describe();
  ASSERT_EQ(listed->uploads.size(), 1u);
  EXPECT_EQ(listed->uploads[0].upload_id, *up->upload_id);
  EXPECT_EQ(listed->uploads[0].key, "big/object.bin");

  // Sized in advance so that each thread writes only its own element and no lock is needed. It
  // also puts the parts in ascending order for the completion, whichever thread ends first.
  std::vector<CompletedPart> parts(3);
  std::vector<std::thread> threads;
  // Total over the three parts, added to from their threads.
  std::atomic<std::uint64_t> progress{0};
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it. The other captures are
    // references, which stay valid because the threads are joined before the function goes on.
    threads.emplace_back([&, i] {
      UploadPartRequest p;
      p.bucket = bucket_;
      p.key = "big/object.bin";
      p.upload_id = *up->upload_id;
      p.part_number = i + 1;
      std::uint64_t off = static_cast<std::uint64_t>(i) * part;
      // For i = 2 the offset is 10485760, and the length is the smaller of 5242880 and the
      // remaining 12345.
      p.body = FileRangeBody{path, off, std::min<std::uint64_t>(part, data.size() - off)};
      std::uint64_t last = 0;
      p.progress = [&](std::uint64_t sent, std::uint64_t) {
        // The callback reports a running total for its part, so only the growth is added: 100 and
        // then 250 adds 100 and then 150. If the total falls back, as when a body is sent again,
        // nothing is added until it passes the old maximum.
        progress += sent - std::min(sent, last);
        last = std::max(last, sent);
      };
      auto r = client_->upload_part(p, cancel_);
      ASSERT_TRUE(r) << r.error().describe();
      parts[static_cast<std::size_t>(i)] = CompletedPart{i + 1, r->etag, r->checksums};
    });
  }
  for (auto& t : threads) t.join();
  // Exactly the size of the data: each byte was counted once across the parts.
  EXPECT_EQ(progress.load(), data.size());
  auto done = client_->complete_multipart_upload({bucket_, "big/object.bin", *up->upload_id, parts}, cancel_);
  ASSERT_TRUE(done) << done.error().describe();
  ASSERT_TRUE(done->etag);
  // The ETag of a multipart object ends in a dash and the number of parts.
  EXPECT_NE(done->etag->find("-3"), std::string::npos);

  // Read back with boto3, byte for byte.
  auto out = temp_file("multipart.boto3");
  // A second implementation reads the object, so a mistake shared by this client's write and read
  // paths cannot cancel itself out.
  auto r = run_command({"python3", peer_script("s3_peer.py"), "get", moto().endpoint, moto().access_key,
                        moto().secret_key, bucket_, "big/object.bin", out.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(read_file(out) == data);

  // UploadPartCopy: a new object from two ranges of the first.
  auto up2 = client_->create_multipart_upload({bucket_, "copy.bin"}, cancel_);
  ASSERT_TRUE(up2 && up2->upload_id);
  std::vector<CompletedPart> copy_parts;
  for (int i = 0; i < 2; ++i) {
    UploadPartCopyRequest pc;
    pc.bucket = bucket_;
    pc.key = "copy.bin";
    pc.upload_id = *up2->upload_id;
    pc.part_number = i + 1;
    pc.copy_source = copy_source_value(bucket_, "big/object.bin");
    // Both ends are included. Part 1 is 0 to 5242879, part 2 is 5242880 to 10498104, the last
    // byte. A last byte of 5242880 for part 1 would copy that byte twice.
    std::uint64_t first = i * part, last = i == 0 ? part - 1 : data.size() - 1;
    pc.copy_source_range = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
    // Ties both ranges to the object just completed. Were it replaced in between, the copy would
    // be refused instead of mixing two versions.
    pc.copy_source_if_match = done->etag;
    auto cr = client_->upload_part_copy(pc, cancel_);
    ASSERT_TRUE(cr) << cr.error().describe();
    copy_parts.push_back({i + 1, cr->etag, cr->checksums});
  }
  ASSERT_TRUE(client_->complete_multipart_upload({bucket_, "copy.bin", *up2->upload_id, copy_parts}, cancel_));
  EXPECT_TRUE(get("copy.bin") == data);

  // Abort: the upload disappears from the listing.
  auto up3 = client_->create_multipart_upload({bucket_, "aborted.bin"}, cancel_);
  ASSERT_TRUE(up3 && up3->upload_id);
  ASSERT_TRUE(client_->abort_multipart_upload({bucket_, "aborted.bin", *up3->upload_id}, cancel_));
  auto after = client_->list_multipart_uploads({bucket_}, cancel_);
  ASSERT_TRUE(after);
  // Compares the upload's id and not its key, since only the id names one particular upload.
  for (const auto& u : after->uploads) EXPECT_NE(u.upload_id, *up3->upload_id);

  // Completing with a wrong part ETag fails as a service error.
  auto up4 = client_->create_multipart_upload({bucket_, "bad.bin"}, cancel_);
  ASSERT_TRUE(up4 && up4->upload_id);
  // Part 1 of this upload was never sent, so the service must reject the completion.
  auto bad = client_->complete_multipart_upload(
      {bucket_, "bad.bin", *up4->upload_id, {{1, "\"ffffffffffffffffffffffffffffffff\"", {}}}}, cancel_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, S3ErrorKind::Service);
}

TEST_F(S3ClientTest, StreamsFilesBothWaysAndInteroperatesWithBoto3) {
  std::string data = random_bytes(3 * 1024 * 1024 + 17, 11);
  auto src = temp_file("upload.bin");
  write_file(src, data);
  // A byte range of a larger file is the whole body.
  std::string padded = "HEADER" + data + "TRAILER";
  auto padded_path = temp_file("padded.bin");
  write_file(padded_path, padded);
  PutObjectRequest p;
  p.bucket = bucket_;
  p.key = "from-layer.bin";
  // Starts at 6, the length of "HEADER", and stops before the trailer. An offset or length wrong
  // by one would bring in a neighbouring byte.
  p.body = FileRangeBody{padded_path, 6, data.size()};
  auto put_r = client_->put_object(p, cancel_);
  ASSERT_TRUE(put_r) << put_r.error().describe();

  auto boto_out = temp_file("boto-read.bin");
  auto r = run_command({"python3", peer_script("s3_peer.py"), "get", moto().endpoint, moto().access_key,
                        moto().secret_key, bucket_, "from-layer.bin", boto_out.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(read_file(boto_out) == data);

  // boto3 writes (multipart above 8 MiB), the layer reads into a file at an offset.
  std::string big = random_bytes(9 * 1024 * 1024 + 3, 12);
  auto big_path = temp_file("boto-write.bin");
  write_file(big_path, big);
  r = run_command({"python3", peer_script("s3_peer.py"), "put", moto().endpoint, moto().access_key,
                   moto().secret_key, bucket_, "from-boto3.bin", big_path.string()});
  ASSERT_EQ(r.status, 0) << r.out;

  auto dst = temp_file("layer-read.bin");
  write_file(dst, "KEEP");
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "from-boto3.bin";
  // Writing starts at offset 4, right behind "KEEP"; the bytes before the offset must survive.
  g.sink = FileSink{dst, 4, true};
  auto got = client_->get_object(g, cancel_);
  ASSERT_TRUE(got) << got.error().describe();
  // With a file as the sink the in-memory body stays empty, and body_bytes tells how much was
  // written.
  EXPECT_EQ(got->body_bytes, big.size());
  EXPECT_TRUE(got->body.empty());
  EXPECT_TRUE(read_file(dst) == "KEEP" + big);

  // Resume: the tail from an offset, appended after the bytes already there.
  auto partial = temp_file("resume.bin");
  write_file(partial, big.substr(0, 1000));
  // An open range from byte 1000 to the end. The sink's offset below has to be the same number, or
  // the two pieces would overlap or leave a gap.
  g.range = "bytes=1000-";
  g.sink = FileSink{partial, 1000, true};
  got = client_->get_object(g, cancel_);
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_TRUE(read_file(partial) == big);

  // An error response never touches the target file.
  auto untouched = temp_file("untouched.bin");
  write_file(untouched, "original");
  GetObjectRequest missing;
  missing.bucket = bucket_;
  missing.key = "missing";
  missing.sink = FileSink{untouched, 0, true};
  ASSERT_FALSE(client_->get_object(missing, cancel_));
  EXPECT_EQ(read_file(untouched), "original");

  // An empty object still creates the file.
  put("empty", "");
  auto empty = temp_file("empty.bin");
  GetObjectRequest ge;
  ge.bucket = bucket_;
  ge.key = "empty";
  ge.sink = FileSink{empty, 0, true};
  // An empty body delivers no data, so creating the file cannot depend on a first write.
  ASSERT_TRUE(client_->get_object(ge, cancel_));
  EXPECT_TRUE(std::filesystem::exists(empty));
  EXPECT_EQ(std::filesystem::file_size(empty), 0u);

  // A missing body file is a failed send with its own transport kind, not a hang or a crash.
  PutObjectRequest nofile;
  nofile.bucket = bucket_;
  nofile.key = "x";
  nofile.body = FileRangeBody{temp_file("does-not-exist"), 0, 10};
  auto nf = client_->put_object(nofile, cancel_);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().kind, S3ErrorKind::Dispatch);
  ASSERT_TRUE(nf.error().transport);
  EXPECT_EQ(nf.error().transport->kind, TransportErrorKind::BodySource);
  // The body could not be opened, so no attempt is counted.
  EXPECT_EQ(nf.error().attempts, 0);
  // A range past the end of the file (a file that shrank) fails the same way.
  nofile.body = FileRangeBody{src, 0, data.size() + 1};
  // The length was promised before the read, so a file that is one byte too short cannot be sent
  // as if it were complete.
  auto short_file = client_->put_object(nofile, cancel_);
  ASSERT_FALSE(short_file);
  ASSERT_TRUE(short_file.error().transport);
  EXPECT_EQ(short_file.error().transport->kind, TransportErrorKind::BodySource);
}

// Over plain HTTP a file goes in signed 64 KiB chunks, several to one send
// where they fit whole: sizes around the chunk and the send buffer (256 KiB
// holds three encoded chunks) arrive intact, with and without a trailer.
TEST_F(S3ClientTest, SignedChunksArriveIntactAroundChunkAndBufferBounds) {
  constexpr std::size_t kChunk = 65536;
  // The two modes differ in what ends the body: a checksum trailer is present only when the client
  // sends checksums by default.
  for (auto mode : {ChecksumMode::WhenRequired, ChecksumMode::WhenSupported}) {
    S3ClientConfig c;
    c.checksum_mode = mode;
    S3Client s = make_client(moto().endpoint, c);
    // One byte, one less than a chunk, exactly one chunk, three chunks that fill a send buffer,
    // one byte beyond them, and four chunks with a rest of 7. At these sizes a short last chunk or
    // a split at the buffer's end would go wrong first.
    for (std::size_t size : {std::size_t{1}, kChunk - 1, kChunk, 3 * kChunk, 3 * kChunk + 1, 4 * kChunk + 7}) {
      SCOPED_TRACE("size " + std::to_string(size) + (mode == ChecksumMode::WhenSupported ? " with" : " without") +
                   " a trailer");
      std::string data = random_bytes(size, static_cast<unsigned>(size));
      auto path = temp_file("chunks.bin");
      // The extra letters on both sides make a wrong offset or length visible in the stored
      // object.
      write_file(path, "xx" + data + "yy");
      PutObjectRequest p;
      p.bucket = bucket_;
      p.key = "chunks-" + std::to_string(size);
      p.body = FileRangeBody{path, 2, data.size()};
      auto put_r = s.put_object(p, cancel_);
      ASSERT_TRUE(put_r) << put_r.error().describe();
      if (mode == ChecksumMode::WhenSupported) {
        // Compares the checksum returned by the service with one computed here over the plain
        // data, not over its chunked form.
        EXPECT_EQ(put_r->checksums.crc32, crc32_base64(data));
      }
      // Read back through the fixture's own client, whatever mode did the writing.
      EXPECT_TRUE(get(p.key) == data);
    }
  }
}

TEST_F(S3ClientTest, ChecksumsAreSentAndVerifiedWhenSupported) {
  for (auto algo : {ChecksumAlgorithm::Crc32, ChecksumAlgorithm::Crc32c, ChecksumAlgorithm::Sha256,
                    ChecksumAlgorithm::Crc64Nvme}) {
    S3ClientConfig c;
    c.checksum_mode = ChecksumMode::WhenSupported;
    c.checksum_algorithm = algo;
    S3Client s = make_client(moto().endpoint, c);
    // The algorithm's number serves as the seed, so the rounds work on different data.
    std::string data = random_bytes(100000, static_cast<unsigned>(algo));
    auto path = temp_file("checksum.bin");
    write_file(path, data);
    std::string key = "sum-" + std::to_string(static_cast<int>(algo));
    PutObjectRequest p;
    p.bucket = bucket_;
    p.key = key;
    p.body = FileRangeBody{path, 0, data.size()};
    auto put_r = s.put_object(p, cancel_);
    ASSERT_TRUE(put_r) << put_r.error().describe();

    GetObjectRequest g;
    g.bucket = bucket_;
    g.key = key;
    auto got = s.get_object(g, cancel_);
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_TRUE(got->body == data);
    // Equal bytes alone would not show that the client compared the checksum; this flag does.
    EXPECT_TRUE(got->checksum_validated) << "algorithm " << static_cast<int>(algo);
    std::string expected = algo == ChecksumAlgorithm::Crc32       ? crc32_base64(data)
                           : algo == ChecksumAlgorithm::Crc32c    ? crc32c_base64(data)
                           : algo == ChecksumAlgorithm::Crc64Nvme ? crc64nvme_base64(data)
                                                                  : sha256_base64(data);
    // Only the field of the chosen algorithm is looked at. It comes from the download's headers,
    // while the expected value is computed here from the data.
    auto stored = algo == ChecksumAlgorithm::Crc32       ? got->object.checksums.crc32
                  : algo == ChecksumAlgorithm::Crc32c    ? got->object.checksums.crc32c
                  : algo == ChecksumAlgorithm::Crc64Nvme ? got->object.checksums.crc64nvme
                                                         : got->object.checksums.sha256;
    EXPECT_EQ(stored, expected);
  }
}

// An upload created with a checksum algorithm: its parts carry that checksum
// (also when the client itself would send none), and the completion names
// each part's checksum, the uploaded one and the copied one.
TEST_F(S3ClientTest, MultipartCarriesPartChecksumsWhenAsked) {
  S3Client s = make_client(moto().endpoint);  // WhenRequired: nothing by default
  const std::size_t part = 5 * 1024 * 1024;
  std::string data = random_bytes(part + 100, 5);
  // The last 100 bytes become an object of their own, which is later copied in as part 2.
  put("tail-source", data.substr(part));
  CreateMultipartUploadRequest create;
  create.bucket = bucket_;
  create.key = "summed-multipart";
  create.checksum_algorithm = "CRC32C";
  auto up = s.create_multipart_upload(create, cancel_);
  ASSERT_TRUE(up && up->upload_id) << (up ? "no upload id" : up.error().describe());
  UploadPartRequest p;
  p.bucket = bucket_;
  p.key = "summed-multipart";
  p.upload_id = *up->upload_id;
  p.part_number = 1;
  p.body = MemoryBody{data.substr(0, part)};
  // Asked for on the part itself, because this client's mode alone would not add a checksum.
  p.checksum_algorithm = "CRC32C";
  auto first = s.upload_part(p, cancel_);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first->checksums.crc32c, crc32c_base64(data.substr(0, part)));
  UploadPartCopyRequest pc;
  pc.bucket = bucket_;
  pc.key = "summed-multipart";
  pc.upload_id = *up->upload_id;
  pc.part_number = 2;
  pc.copy_source = copy_source_value(bucket_, "tail-source");
  auto second = s.upload_part_copy(pc, cancel_);
  ASSERT_TRUE(second) << second.error().describe();
  // Each part hands on the ETag and checksums from its own answer, whether its data was uploaded
  // or copied.
  std::vector<CompletedPart> parts = {{1, first->etag, first->checksums}, {2, second->etag, second->checksums}};
  auto done = s.complete_multipart_upload({bucket_, "summed-multipart", *up->upload_id, parts}, cancel_);
  ASSERT_TRUE(done) << done.error().describe();
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "summed-multipart";
  auto got = s.get_object(g, cancel_);
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_TRUE(got->body == data);

  // A copy of the valid request with only the algorithm changed, so the unknown name is the sole
  // reason to refuse.
  UploadPartRequest bad = p;
  bad.checksum_algorithm = "MD4";
  auto refused = s.upload_part(bad, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, S3ErrorKind::Construction);
}

// A callback sink sees the response headers before the first byte, and can
// stop reading once it has what it wants (a preview of a large object).
TEST_F(S3ClientTest, CallbackSinkSeesHeadersFirstAndCanStopCleanly) {
  std::string data = random_bytes(2 * 1024 * 1024, 9);
  auto written = put("large-for-preview", data);
  std::string received;
  std::optional<std::string> etag, length;
  bool headers_before_data = false;
  CallbackSink sink;
  // Returning true lets the body follow. The still empty buffer proves that no data came before
  // the headers.
  sink.on_headers = [&](int status, const HttpHeaders& h) {
    EXPECT_EQ(status, 200);
    headers_before_data = received.empty();
    etag = h.get("etag");
    length = h.get("content-length");
    return true;
  };
  // Returning false stops the transfer. Chunks come in sizes the test does not control, so the
  // total may pass 4096 before the stop; the checks below therefore use bounds and not an exact
  // size.
  sink.on_data = [&](std::string_view chunk) {
    received.append(chunk);
    return received.size() < 4096;
  };
  // Makes a stop by on_data count as a successful read, reported through the result's stopped
  // flag.
  sink.stop_is_success = true;
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "large-for-preview";
  g.sink = sink;
  auto got = client_->get_object(g, cancel_);
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_TRUE(got->stopped);
  EXPECT_TRUE(headers_before_data);
  EXPECT_EQ(etag, written.etag);
  EXPECT_EQ(length, std::to_string(data.size()));
  EXPECT_GE(received.size(), 4096u);
  // Less than the full 2 MiB shows that the transfer was really cut short.
  EXPECT_LT(received.size(), data.size());
  EXPECT_TRUE(data.starts_with(received));

  // Without stop_is_success the same stop is an abort.
  sink.stop_is_success = false;
  // Both callbacks look at this buffer: old content would make the headers seem late and would
  // stop the read at the first chunk.
  received.clear();
  g.sink = sink;
  auto aborted = client_->get_object(g, cancel_);
  ASSERT_FALSE(aborted);
  ASSERT_TRUE(aborted.error().transport);
  EXPECT_EQ(aborted.error().transport->kind, TransportErrorKind::Aborted);
  // A stop wanted by the caller is not followed by another try.
  EXPECT_EQ(aborted.error().attempts, 1);
}

// The auth server cannot check query signatures (it fails with a 500), so the
// URLs are compared with boto3's for the same signing time, then used with
// curl against the server without auth checks.
TEST_F(S3EncodingTest, PresignedUrlsMatchBoto3AndWorkWithPlainCurl) {
  // A fixed signing time makes the signature repeatable, so the URLs of two implementations can be
  // compared as whole strings.
  const std::int64_t epoch = 1700000000;
  struct Case {
    std::string method, key, content_type;
  };
  // The space, the plus sign and the é in the second key test the encoding. The last row adds a
  // content type, which takes part in the signature.
  for (const Case& c : {Case{"GET", "presigned.txt", ""}, Case{"GET", "dir/a b+c é.txt", ""},
                        Case{"PUT", "up/x.bin", ""}, Case{"PUT", "up/typed.txt", "text/plain"}}) {
    PresignRequest pr;
    pr.bucket = bucket_;
    pr.key = c.key;
    pr.expires = 900s;
    pr.time = std::chrono::system_clock::from_time_t(epoch);
    // Set only when the row has one, and passed to the peer under the same condition below, so
    // that both sides sign the same headers.
    if (!c.content_type.empty()) pr.content_type = c.content_type;
    auto mine = c.method == "GET" ? client_->presign_get_object(pr, cancel_) : client_->presign_put_object(pr, cancel_);
    ASSERT_TRUE(mine) << mine.error().describe();
    std::vector<std::string> args = {"python3", peer_script("s3_peer.py"), "presign", server().endpoint,
                                     server().access_key, server().secret_key, bucket_, c.key, c.method, "900",
                                     std::to_string(epoch)};
    if (!c.content_type.empty()) args.push_back(c.content_type);
    auto theirs = run_command(args);
    ASSERT_EQ(theirs.status, 0) << theirs.out;
    EXPECT_EQ(*mine, theirs.out) << c.method << " " << c.key;
  }

  put("presigned.txt", "hello presigned");
  PresignRequest pr;
  pr.bucket = bucket_;
  pr.key = "presigned.txt";
  // No signing time is set here, in contrast to the loop above, whose fixed time lies in the past
  // and would make a URL of 900 s useless by now.
  pr.expires = 300s;
  auto url = client_->presign_get_object(pr, cancel_);
  ASSERT_TRUE(url) << url.error().describe();
  // With --fail an HTTP error becomes a non-zero exit status. The --noproxy option keeps a proxy
  // from the environment out of the loopback request.
  auto r = run_command({"curl", "-sS", "--fail", "--noproxy", "*", *url});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "hello presigned");

  auto body = temp_file("presigned-put.txt");
  write_file(body, "uploaded through a presigned URL");
  PresignRequest put_req;
  put_req.bucket = bucket_;
  put_req.key = "via put.txt";
  put_req.expires = 300s;
  put_req.content_type = "text/plain";
  auto put_url = client_->presign_put_object(put_req, cancel_);
  ASSERT_TRUE(put_url) << put_url.error().describe();
  // The content type was given when signing, so curl sends exactly that header. --data-binary
  // keeps the file's bytes as they are.
  r = run_command({"curl", "-sS", "--fail", "--noproxy", "*", "-X", "PUT", "-H", "Content-Type: text/plain",
                   "--data-binary", "@" + body.string(), *put_url});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(get("via put.txt"), "uploaded through a presigned URL");
  auto head = client_->head_object({bucket_, "via put.txt"}, cancel_);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->content_type, "text/plain");

  // A lifetime of zero is refused, and so is one second more than the 604800 seconds of seven
  // days; seven days exactly are accepted.
  pr.expires = 0s;
  EXPECT_FALSE(client_->presign_get_object(pr, cancel_));
  pr.expires = std::chrono::seconds(604801);
  EXPECT_FALSE(client_->presign_get_object(pr, cancel_));
  pr.expires = std::chrono::seconds(604800);
  EXPECT_TRUE(client_->presign_get_object(pr, cancel_));
}

TEST(S3Auth, WrongSecretAndTamperedSignatureFailWithSignatureDoesNotMatch) {
  rt::CancellationToken cancel;
  // The key id is the right one and only the secret has one letter too many, so the failure
  // concerns the signature and not an unknown key.
  auto provider = std::make_shared<StaticCredentialsProvider>(
      Credentials{moto().access_key, SecretString(moto().secret_key + "x"), SecretString()});
  auto wrong = S3Client::create(moto_config(), provider);
  ASSERT_TRUE(wrong);
  auto r = wrong->list_buckets({}, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, S3ErrorKind::Service);
  EXPECT_EQ(r.error().code, "SignatureDoesNotMatch");
  EXPECT_EQ(r.error().status, 403);
  // Sending the same wrong signature again could not help, so there is no retry.
  EXPECT_EQ(r.error().attempts, 1);

  // Correctly signed, then one signature digit changed.
  Credentials good{moto().access_key, SecretString(moto().secret_key), SecretString()};
  HttpHeaders headers;
  std::string url = moto().endpoint + "/";
  SigningOptions so;
  // Signing writes its headers into the map passed in, which the two raw requests below then use.
  // The payload hash is the one for an empty body.
  ASSERT_TRUE(sign_request("GET", url, headers, kEmptyPayloadHash, good, so));
  // Sends the request without S3Client, which would sign it again and so undo the change made
  // below.
  HttpClient http;
  HttpRequest ok_req{.method = "GET", .url = url, .headers = headers};
  auto ok = http.send(ok_req, cancel);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  std::string auth = *headers.get("Authorization");
  // Replaces the last hexadecimal digit by a different one: a becomes b, anything else becomes a.
  // Length and alphabet stay valid, so only the value is wrong.
  auth.back() = auth.back() == 'a' ? 'b' : 'a';
  headers.set("Authorization", auth);
  HttpRequest bad_req{.method = "GET", .url = url, .headers = headers};
  auto bad = http.send(bad_req, cancel);
  // At this level a 403 is an ordinary answer with a status and a body; only the S3 layer turns it
  // into an error.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  EXPECT_NE(bad->body.find("SignatureDoesNotMatch"), std::string::npos) << bad->body;
}

// Over https the layer streams file bodies with UNSIGNED-PAYLOAD; moto's own
// check cannot verify that form, so this runs on a TLS moto without auth.
TEST(S3Tls, FileBodiesStreamOverHttpsWithTheGivenAuthority) {
  auto dir = sandbox_dir() / "files";
  // Makes a self-signed certificate for one day. The address has to be in subjectAltName because
  // the client connects by IP address. With -nodes the key is not encrypted, so the server can
  // load it without a passphrase.
  auto r = run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=orvane-test", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                        (dir / "moto-tls.key").string(), "-out", (dir / "moto-tls.pem").string()});
  ASSERT_EQ(r.status, 0) << r.out;
  int port = free_loopback_port();
  auto server = ChildProcess::start({"moto_server", "-H", "127.0.0.1", "-p", std::to_string(port), "-c",
                                     (dir / "moto-tls.pem").string(), "-k", (dir / "moto-tls.key").string()},
                                    {}, (sandbox_dir() / "moto-tls.log").string());
  // The server is a separate process, so the first request has to wait until its port accepts
  // connections.
  ASSERT_TRUE(wait_for_port(port, 30000));
  S3ClientConfig c;
  c.endpoint_url = "https://127.0.0.1:" + std::to_string(port);
  c.checksum_mode = ChecksumMode::WhenRequired;
  c.retry.max_attempts = 2;
  c.retry.initial_backoff = 5ms;
  // The self-signed certificate is its own authority, so it is also the file to trust.
  c.http.ca_file = (dir / "moto-tls.pem").string();
  MotoServer keys;
  // Values made up for this server, which does not check signatures.
  keys.access_key = "AKIATLSTEST000000000";
  keys.secret_key = "tls-test-secret";
  S3Client s = make_client(c.endpoint_url, c, &keys);
  rt::CancellationToken cancel;
  ASSERT_TRUE(s.create_bucket({"tls-bucket", std::nullopt}, cancel));
  std::string data = random_bytes(1024 * 1024 + 5, 21);
  auto path = temp_file("tls-body.bin");
  // The size of 1 MiB and 5 bytes is no multiple of a round buffer size, so the last read of the
  // file is a short one.
  write_file(path, data);
  PutObjectRequest p;
  p.bucket = "tls-bucket";
  p.key = "k";
  p.body = FileRangeBody{path, 0, data.size()};
  auto put = s.put_object(p, cancel);
  ASSERT_TRUE(put) << put.error().describe();
  GetObjectRequest g;
  g.bucket = "tls-bucket";
  g.key = "k";
  auto got = s.get_object(g, cancel);
  ASSERT_TRUE(got) << got.error().describe();
  EXPECT_TRUE(got->body == data);

  // With a checksum the file goes aws-chunked, its CRC32 in a trailer
  // computed while it was sent, and the download verifies it.
  S3ClientConfig summed_config = c;
  // Only the checksum mode differs from the client above, so a difference in behaviour comes from
  // there.
  summed_config.checksum_mode = ChecksumMode::WhenSupported;
  S3Client summed = make_client(c.endpoint_url, summed_config, &keys);
  p.key = "summed";
  auto summed_put = summed.put_object(p, cancel);
  ASSERT_TRUE(summed_put) << summed_put.error().describe();
  // The checksum in the answer must match one computed here over the file's bytes.
  EXPECT_EQ(summed_put->checksums.crc32, crc32_base64(data));
  g.key = "summed";
  auto summed_get = summed.get_object(g, cancel);
  ASSERT_TRUE(summed_get) << summed_get.error().describe();
  EXPECT_TRUE(summed_get->body == data);
  EXPECT_TRUE(summed_get->checksum_validated);

  // Without the test authority the same server is refused.
  c.http.ca_file.clear();
  // Without the file the client is left with its default trust, which does not know this
  // certificate.
  S3Client untrusted = make_client(c.endpoint_url, c, &keys);
  auto refused = untrusted.head_bucket("tls-bucket", cancel);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().transport);
  EXPECT_EQ(refused.error().transport->kind, TransportErrorKind::Tls);
  // Two attempts are configured, but a certificate that fails the check would fail it again.
  EXPECT_EQ(refused.error().attempts, 1);
}

// A provider that has nothing to offer. Its error must reach the caller inside the S3 error, with
// its own kind intact.
class FailingProvider : public CredentialsProvider {
 public:
  CredentialsResult<Credentials> credentials(const rt::CancellationToken&) override {
    return std::unexpected(CredentialsError{CredentialsErrorKind::NotLoaded, "no credentials in the chain", {"env: none"}});
  }
};

TEST(S3Credentials, ProviderFailureIsReportedAsSuch) {
  rt::CancellationToken cancel;
  auto client = S3Client::create(moto_config(), std::make_shared<FailingProvider>());
  // Creating the client succeeds even so: the lack of credentials shows up with each request and
  // not here.
  ASSERT_TRUE(client);
  auto r = client->list_buckets({}, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, S3ErrorKind::Credentials);
  ASSERT_TRUE(r.error().credentials);
  EXPECT_EQ(r.error().credentials->kind, CredentialsErrorKind::NotLoaded);
  // Without credentials nothing can be signed, so nothing was sent.
  EXPECT_EQ(r.error().attempts, 0);
  // Presigning needs credentials too, although it does not contact the service.
  auto url = client->presign_get_object({"bkt", "k"}, cancel);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().kind, S3ErrorKind::Credentials);
}

// A connect timeout is a time-out: a caller that asked for none to be
// retried gets it after the first attempt, one that did not after every one.
TEST(S3Timeouts, AConnectTimeoutIsRetriedOnlyWhenTimeoutsAre) {
  testing::UnacceptingServer server;
  ASSERT_TRUE(server.ok());
  for (bool retry_timeouts : {true, false}) {
    SCOPED_TRACE(retry_timeouts ? "retried" : "not retried");
    S3ClientConfig c = moto_config();
    c.endpoint_url = server.endpoint();
    // Short, because with retries this wait is spent three times, about 1.5 s plus the backoff.
    c.http.connect_timeout = 500ms;
    c.retry.max_attempts = 3;
    c.retry.retry_timeouts = retry_timeouts;
    auto head = make_client(server.endpoint(), c).head_object({"bkt", "obj"}, rt::CancellationToken());
    ASSERT_FALSE(head);
    EXPECT_TRUE(head.error().is_connector_timeout()) << head.error().describe();
    // No connection was made, so the server cannot have acted on the request, and sending it again
    // could not repeat any work.
    EXPECT_FALSE(head.error().answer_unknown());
    // Three attempts are configured in both rounds; the switch alone decides whether they are
    // used.
    EXPECT_EQ(head.error().attempts, retry_timeouts ? 3 : 1);
  }
}

// ---------------------------------------------------------------------------
// Faults

struct FaultProxy {
  // Holds the proxy's process for as long as the test uses its endpoint.
  std::unique_ptr<ChildProcess> process;
  std::string endpoint;
  std::filesystem::path log;
  // Starts a proxy in front of the shared server. The tests write a plan as a list separated by
  // commas: plain entries are used up one per request, in order, and requests after the last one
  // pass through. An entry that begins with "when:" belongs to the request it names.
  explicit FaultProxy(const std::string& plan) {
    // Numbers the log files, so that two proxies in one test do not write to the same one.
    static int n = 0;
    log = sandbox_dir() / ("proxy-" + std::to_string(n++) + ".log");
    process = ChildProcess::start({"python3", peer_script("fault_proxy.py"), std::to_string(moto().port), plan}, {},
                                  log.string());
    // The script reports its port on its first line of output. Reading it here means the port need
    // not be chosen in advance.
    std::string port = process->read_line();
    endpoint = "http://127.0.0.1:" + port;
    wait_for_port(std::stoi(port), 10000);
  }
};

// Prepares a bucket with one object of 200000 bytes. Tests then reach it through a proxy with
// faults, or directly to see what really happened on the server.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set up without a proxy, so that these requests neither use up entries of a plan nor appear
    // in its log.
    S3Client direct = make_client(moto().endpoint);
    bucket_ = unique_bucket("faults");
    ASSERT_TRUE(direct.create_bucket({bucket_, std::nullopt}, cancel_));
    data_ = random_bytes(200000, 3);
    PutObjectRequest p;
    p.bucket = bucket_;
    p.key = "obj";
    p.body = MemoryBody{data_};
    ASSERT_TRUE(direct.put_object(p, cancel_));
  }
  // Makes a client that talks through the proxy. The default backoff of 5 ms, at most 20 ms, keeps
  // tests with several retries short.
  S3Client via(const FaultProxy& proxy, int attempts, std::chrono::milliseconds backoff = 5ms) {
    S3ClientConfig c = moto_config();
    c.retry.max_attempts = attempts;
    c.retry.initial_backoff = backoff;
    c.retry.max_backoff = backoff * 4;
    c.endpoint_url = proxy.endpoint;
    return make_client(proxy.endpoint, c);
  }
  std::string bucket_, data_;
  rt::CancellationToken cancel_;
};

// Retried by status (503, 500) and by error code whatever the status (a 400
// RequestTimeout); a body that went to the result's own memory may be
// fetched again.
TEST_F(FaultTest, RetriesThroughSlowDownServerErrorsCutsAndTruncation) {
  // Five faults and six attempts: the read succeeds only if every one of these faults is retried.
  FaultProxy proxy("503,timeout400,500,cut,truncate");
  S3Client c = via(proxy, 6);
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "obj";
  auto r = c.get_object(g, cancel_);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(r->body == data_);
  // Alone and with just two attempts, so success here depends on the 400 itself being retried.
  FaultProxy only_timeout("timeout400");
  auto again = via(only_timeout, 2).get_object(g, cancel_);
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->body.size(), data_.size());
}

// A proxy or load balancer in front of the server answers 5xx with an HTML
// page of its own: no S3 error document, and retried like any 5xx.
TEST_F(FaultTest, ServerErrorsWithAnHtmlPageAreRetried) {
  for (const char* status : {"500", "502", "503", "504"}) {
    SCOPED_TRACE(status);
    FaultProxy proxy(std::string("html=") + status);
    // One faulty answer and two attempts: the second gets the real one.
    auto head = via(proxy, 2).head_object({bucket_, "obj"}, cancel_);
    ASSERT_TRUE(head) << head.error().describe();
    // Here the faults last as long as the attempts, so the error itself can be examined.
    FaultProxy twice(std::string("html=") + status + ",html=" + status);
    GetObjectRequest g;
    g.bucket = bucket_;
    g.key = "obj";
    auto failed = via(twice, 2).get_object(g, cancel_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, S3ErrorKind::Service);
    EXPECT_EQ(failed.error().status, std::stoi(status));
    // The page is no S3 document, so there is no code to report; the status is all the caller
    // gets.
    EXPECT_FALSE(failed.error().code);
    EXPECT_EQ(failed.error().attempts, 2);
  }
}

// A server that takes the request and never answers: the wait for the first
// byte is limited and retried as a timeout, so no listing or connection test
// waits for ever.
TEST_F(FaultTest, AServerThatNeverAnswersTimesOutAndIsRetried) {
  // The first request is held without an answer, and the second goes through.
  FaultProxy proxy("hold,pass");
  S3ClientConfig c = moto_config();
  c.endpoint_url = proxy.endpoint;
  c.retry.max_attempts = 2;
  c.http.first_byte_timeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto head = make_client(proxy.endpoint, c).head_object({bucket_, "obj"}, cancel_);
  ASSERT_TRUE(head) << head.error().describe();
  // Shows that the first try really waited for its limit; 900 ms instead of 1 s leaves room for
  // timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

  FaultProxy never("hold,hold");
  c.endpoint_url = never.endpoint;
  ListObjectsV2Request list;
  list.bucket = bucket_;
  auto listed = make_client(never.endpoint, c).list_objects_v2(list, cancel_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, S3ErrorKind::Timeout);
  EXPECT_EQ(listed.error().attempts, 2);
  // Measured from the first start, so it spans three waits of 1 s plus the backoff. The bound is
  // generous but still rules out waiting without limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

// A body that broke after reaching the caller's sink is not fetched again
// from byte 0 into the same sink: the failure tells how far it got and with
// which headers, and the caller resumes with Range and If-Match.
TEST_F(FaultTest, BodyBytesThatReachedTheSinkAreNotFetchedAgain) {
  // One truncated answer for the callback and one for the file; the request that resumes gets the
  // plain object.
  FaultProxy proxy("truncate,truncate");
  // Five attempts are allowed, so stopping after one comes from the rule about delivered bytes and
  // not from the limit.
  S3Client c = via(proxy, 5);
  std::string received;
  CallbackSink sink;
  sink.on_data = [&](std::string_view chunk) {
    received.append(chunk);
    return true;
  };
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "obj";
  g.sink = sink;
  auto r = c.get_object(g, cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().attempts, 1);
  ASSERT_TRUE(r.error().transport);
  const TransportError& t = *r.error().transport;
  EXPECT_EQ(t.kind, TransportErrorKind::PartialBody);
  // The proxy cut the body in the middle, after 100000 of 200000 bytes. The reported count must
  // agree with what the sink received, as the caller resumes from it.
  EXPECT_EQ(t.body_bytes, data_.size() / 2);
  EXPECT_EQ(received.size(), data_.size() / 2);
  // The header still states the full size, which lets the caller see how much is left.
  EXPECT_EQ(t.headers.get("content-length"), std::to_string(data_.size()));
  EXPECT_TRUE(t.headers.get("last-modified"));
  auto etag = t.headers.get("etag");
  ASSERT_TRUE(etag);
  // The S3 error offers the same headers, so a caller need not look into the transport error for
  // them.
  EXPECT_EQ(r.error().headers.get("etag"), etag);

  // The same into a file.
  auto out = temp_file("fault-get.bin");
  // Uses up the plan's second entry.
  g.sink = FileSink{out, 0, true};
  auto to_file = c.get_object(g, cancel_);
  ASSERT_FALSE(to_file);
  EXPECT_EQ(to_file.error().attempts, 1);
  EXPECT_EQ(std::filesystem::file_size(out), data_.size() / 2);

  // The resume the caller makes.
  g.sink = sink;
  // Becomes bytes=100000-, and the same buffer goes on collecting, so at the end it must hold the
  // whole object.
  g.range = "bytes=" + std::to_string(received.size()) + "-";
  // Guards against joining two versions: had the object changed since the cut, the service would
  // refuse the request.
  g.if_match = etag;
  auto rest = c.get_object(g, cancel_);
  ASSERT_TRUE(rest) << rest.error().describe();
  EXPECT_TRUE(received == data_);
}

TEST_F(FaultTest, GivesUpAfterMaxAttemptsWithTheLastError) {
  // The statuses differ on purpose. With two attempts the last one seen is 500; reporting 503
  // would mean the first error was kept or a third try was made.
  FaultProxy proxy("503,500,503");
  S3Client c = via(proxy, 2);
  auto r = c.head_object({bucket_, "obj"}, cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().attempts, 2);
  EXPECT_EQ(r.error().status, 500);
}

TEST_F(FaultTest, ClientErrorsAreNotRetried) {
  FaultProxy proxy("400");
  // Five attempts are allowed, so the single one counted below is a decision about this error and
  // not the limit.
  S3Client c = via(proxy, 5);
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "obj";
  auto r = c.get_object(g, cancel_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().attempts, 1);
  EXPECT_EQ(r.error().code, "InvalidArgument");
  // The request id from the error answer is kept, since it identifies the request to the service.
  EXPECT_EQ(r.error().request_id, "FAULT1");
}

TEST_F(FaultTest, UploadBodiesAreResentWholeAfterACutConnection) {
  // The first try loses its connection and the second gets a 503, so the third and last one must
  // deliver the body.
  FaultProxy proxy("cut,503");
  S3Client c = via(proxy, 3);
  auto path = temp_file("resend.bin");
  write_file(path, "xx" + data_);
  PutObjectRequest p;
  p.bucket = bucket_;
  p.key = "resent";
  // Each new try has to go back to offset 2, not to the file's start nor to where the broken try
  // stopped. The two letters in front would expose the first mistake.
  p.body = FileRangeBody{path, 2, data_.size()};
  auto r = c.put_object(p, cancel_);
  ASSERT_TRUE(r) << r.error().describe();
  // Reads what was stored without the proxy in between.
  S3Client direct = make_client(moto().endpoint);
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "resent";
  auto got = direct.get_object(g, cancel_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->body == data_);
}

TEST_F(FaultTest, TruncatedBodyWithoutRetriesIsATransportFailure) {
  FaultProxy proxy("truncate");
  S3Client c = via(proxy, 1);
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "obj";
  auto r = c.get_object(g, cancel_);
  ASSERT_FALSE(r);
  // An answer that breaks off is a failure of the transport, even though its status, checked
  // below, was 200.
  EXPECT_EQ(r.error().kind, S3ErrorKind::Dispatch);
  ASSERT_TRUE(r.error().transport);
  EXPECT_EQ(r.error().transport->kind, TransportErrorKind::PartialBody);
  // What arrived before the cut, for a resumed download.
  EXPECT_EQ(r.error().transport->body_bytes, data_.size() / 2);
  EXPECT_EQ(r.error().transport->status, 200);
}

TEST_F(FaultTest, CorruptedBodiesFailTheChecksumAndAreFetchedAgain) {
  S3ClientConfig summed_config = moto_config();
  summed_config.checksum_mode = ChecksumMode::WhenSupported;
  S3Client direct = make_client(moto().endpoint, summed_config);
  PutObjectRequest p;
  p.bucket = bucket_;
  p.key = "summed";
  p.body = MemoryBody{data_};
  // Stored with a checksum, so the service has one to return with the download, and the client has
  // something to compare with.
  ASSERT_TRUE(direct.put_object(p, cancel_));

  // The first read uses three entries: two corrupt bodies and a good one, which fits its three
  // attempts. The fourth is left for the read into a file.
  FaultProxy proxy("corrupt,corrupt,pass,corrupt");
  summed_config.endpoint_url = proxy.endpoint;
  summed_config.retry.max_attempts = 3;
  S3Client c = make_client(proxy.endpoint, summed_config);
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "summed";
  auto r = c.get_object(g, cancel_);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(r->checksum_validated);
  EXPECT_TRUE(r->body == data_);

  // Into the caller's file the corrupt body is reported, not replaced.
  auto out = temp_file("verified.bin");
  g.sink = FileSink{out, 0, true};
  auto to_file = c.get_object(g, cancel_);
  ASSERT_FALSE(to_file);
  EXPECT_EQ(to_file.error().code, "ChecksumMismatch");
  // The bytes had already gone to the caller's sink, so there is no second try, although three are
  // allowed.
  EXPECT_EQ(to_file.error().attempts, 1);

  FaultProxy once("corrupt");
  summed_config.endpoint_url = once.endpoint;
  summed_config.retry.max_attempts = 1;
  S3Client single = make_client(once.endpoint, summed_config);
  auto bad = single.get_object(g, cancel_);
  ASSERT_FALSE(bad);
  // The answer arrived complete but its content was wrong, which is a kind apart from a failed
  // transport.
  EXPECT_EQ(bad.error().kind, S3ErrorKind::Response);
  EXPECT_EQ(bad.error().code, "ChecksumMismatch");
}

// The proxy's log shows which checksum headers each mode sends.
TEST_F(FaultTest, ChecksumHeadersFollowTheChecksumMode) {
  // An empty plan adds no faults; the proxy serves only as a recorder of the requests.
  FaultProxy proxy("");
  S3ClientConfig required = moto_config();
  required.endpoint_url = proxy.endpoint;
  S3Client plain = make_client(proxy.endpoint, required);
  // Copied from the other configuration, so the checksum mode is the only difference.
  S3ClientConfig supported = required;
  supported.checksum_mode = ChecksumMode::WhenSupported;
  S3Client summed = make_client(proxy.endpoint, supported);
  PutObjectRequest p;
  p.bucket = bucket_;
  p.body = MemoryBody{"abc"};
  p.key = "plain-put";
  ASSERT_TRUE(plain.put_object(p, cancel_));
  p.key = "summed-put";
  ASSERT_TRUE(summed.put_object(p, cancel_));
  // Sent by the client that adds no checksums by default, to show that this operation gets one
  // anyway.
  ASSERT_TRUE(plain.delete_objects({bucket_, {{"plain-put", std::nullopt}}, true}, cancel_));
  std::string log = read_file(proxy.log);
  // Returns the log from the text searched for to the end of its line, or an empty string if it
  // does not occur. On a last line without a line break the length is cut to what is there.
  auto line_of = [&](const std::string& needle) {
    auto at = log.find(needle);
    if (at == std::string::npos) return std::string();
    return log.substr(at, log.find('\n', at) - at);
  };
  std::string plain_line = line_of("/plain-put ->");
  std::string summed_line = line_of("/summed-put ->");
  std::string delete_line = line_of("?delete ->");
  // Needed because the checks for absent headers would also pass on an empty line.
  ASSERT_FALSE(plain_line.empty()) << log;
  EXPECT_EQ(plain_line.find("x-amz-checksum"), std::string::npos) << plain_line;
  EXPECT_EQ(plain_line.find("content-md5"), std::string::npos) << plain_line;
  EXPECT_NE(summed_line.find("x-amz-checksum-crc32"), std::string::npos) << summed_line;
  // DeleteObjects must carry a digest of its body, so it is sent even in the mode that adds only
  // what is required.
  EXPECT_NE(delete_line.find("content-md5"), std::string::npos) << delete_line;
}

// S3 may answer a completion (or a copy) with 200 and an error document: it
// failed, and is retried when its code says so.
TEST_F(FaultTest, ErrorDocumentInA200AnswerIsAFailure) {
  S3Client direct = make_client(moto().endpoint);
  // Makes a new upload with one part on the direct connection and sends only the completion
  // through the proxy, so that the plan's first entry meets the completion. Every call needs a
  // fresh upload, because a completed one is gone.
  auto complete_via = [&](const std::string& plan, int attempts) {
    auto up = direct.create_multipart_upload({bucket_, "completed"}, cancel_);
    EXPECT_TRUE(up && up->upload_id);
    UploadPartRequest p;
    p.bucket = bucket_;
    p.key = "completed";
    p.upload_id = *up->upload_id;
    // The part number is left at its default, which the completion names as 1.
    p.body = MemoryBody{"only part"};
    auto part = direct.upload_part(p, cancel_);
    EXPECT_TRUE(part);
    FaultProxy proxy(plan);
    return via(proxy, attempts).complete_multipart_upload(
        {bucket_, "completed", *up->upload_id, {{1, part->etag, {}}}}, cancel_);
  };
  auto once = complete_via("error200", 1);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().kind, S3ErrorKind::Service);
  // The error keeps the real status, 200, so a caller has to go by kind and code to see the
  // failure.
  EXPECT_EQ(once.error().status, 200);
  EXPECT_EQ(once.error().code, "InternalError");
  // The plan holds one fault, so the second of three attempts is answered normally.
  auto retried = complete_via("error200", 3);
  ASSERT_TRUE(retried) << retried.error().describe();
  EXPECT_TRUE(retried->etag);
}

// A request the server may have acted on is not sent again blindly when its
// answer is lost: a second CreateMultipartUpload would leave an orphaned
// upload, a second copy would start the work again. Each runs on a
// connection already used by a read, so libcurl would resend it on its own
// when that connection closes without an answer. The upload a lost creation
// left behind is aborted.
TEST_F(FaultTest, LostAnswersOfCopiesAndUploadCreationAreNotReplayed) {
  S3Client direct = make_client(moto().endpoint);
  // Counts occurrences of a text. It moves on by one character after each match, so the search
  // goes on behind the match's start and ends at npos.
  auto count_in = [](const std::string& log, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // Another upload of the key, started long before (moto dates every upload
  // in 2010; the proxy dates those made through it when they were made): not
  // the lost creation's.
  auto earlier = direct.create_multipart_upload({bucket_, "orphan"}, cancel_);
  ASSERT_TRUE(earlier && earlier->upload_id);

  // Two rules tied to their requests: the creation of this key and the copy to this key lose their
  // answers, while the other requests pass.
  FaultProxy proxy("when:POST /" + bucket_ + "/orphan?uploads:lost,when:PUT /" + bucket_ + "/copy-once:lost");
  S3Client c = via(proxy, 3);
  // Opens the connection that the creation then reuses. On a new connection the resend inside the
  // transport would not come into play.
  ASSERT_TRUE(c.head_object({bucket_, "obj"}, cancel_));
  auto created = c.create_multipart_upload({bucket_, "orphan"}, cancel_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, S3ErrorKind::Dispatch);
  // Three attempts are allowed, but the request may already have created an upload.
  EXPECT_EQ(created.error().attempts, 1);
  // The caller learns from the error text that the leftover upload was removed.
  EXPECT_NE(created.error().describe().find("the upload it created was aborted"), std::string::npos)
      << created.error().describe();
  auto uploads = direct.list_multipart_uploads({bucket_, "orphan"}, cancel_);
  ASSERT_TRUE(uploads);
  // Only the earlier upload remains: the lost one was aborted, and the cleanup did not touch the
  // other although it has the same key.
  ASSERT_EQ(uploads->uploads.size(), 1u);
  EXPECT_EQ(uploads->uploads[0].upload_id, *earlier->upload_id);

  auto copied = c.copy_object({bucket_, "copy-once", copy_source_value(bucket_, "obj")}, cancel_);
  ASSERT_FALSE(copied);
  // The answer was lost after the copy was sent, so this counts as one attempt too.
  EXPECT_EQ(copied.error().attempts, 1);
  // A read is retried through the same fault.
  FaultProxy read_proxy("lost");
  // Reading twice changes nothing on the server, so the same fault is no reason to stop here.
  auto head = via(read_proxy, 3).head_object({bucket_, "obj"}, cancel_);
  EXPECT_TRUE(head) << head.error().describe();
  std::string log = read_file(proxy.log);
  // The attempt counter sees only what the client repeats; the proxy's log would also show a
  // resend made by the transport.
  EXPECT_EQ(count_in(log, "POST /" + bucket_ + "/orphan?uploads"), 1u) << log;
  EXPECT_EQ(count_in(log, "PUT /" + bucket_ + "/copy-once"), 1u) << log;
}

// A creation whose answer comes only after the first-byte limit may have
// made an upload as surely as one whose connection dropped: its upload is
// aborted the same way. Uploads of keys that only begin with its key, made
// in the same seconds, are not its own and stay.
TEST_F(FaultTest, LateCreationAnswerIsCleanedUpLikeALostOneAndOtherKeysStay) {
  // The answer comes long after the limit of 5 s set below.
  FaultProxy proxy("when:POST /" + bucket_ + "/orphan?uploads:slow30");
  // Made through the proxy, which dates them when they were made: inside
  // the cleanup's window.
  for (const std::string other : {"orphan.bak", "orphan/2"}) {
    // These requests do not match the rule, whose text has ?uploads directly after the key, so
    // they are answered at once.
    auto made = via(proxy, 1).create_multipart_upload({bucket_, other}, cancel_);
    ASSERT_TRUE(made && made->upload_id) << other;
  }
  // A limit well above what the cleanup's own requests take.
  S3ClientConfig c = moto_config();
  c.endpoint_url = proxy.endpoint;
  // The limit also applies to the listing and the abort of the cleanup. If it were too tight, they
  // could time out themselves.
  c.http.first_byte_timeout = 5s;
  S3Client s = make_client(proxy.endpoint, c);
  auto created = s.create_multipart_upload({bucket_, "orphan"}, cancel_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, S3ErrorKind::Timeout) << created.error().describe();
  EXPECT_EQ(created.error().attempts, 1);
  EXPECT_NE(created.error().describe().find("the upload it created was aborted"), std::string::npos)
      << created.error().describe();
  // The prefix "orphan" would also find the upload of that very key, had it been left behind.
  auto uploads = make_client(moto().endpoint).list_multipart_uploads({bucket_, "orphan"}, cancel_);
  ASSERT_TRUE(uploads) << uploads.error().describe();
  std::vector<std::string> keys;
  for (const auto& upload : uploads->uploads) keys.push_back(upload.key);
  std::sort(keys.begin(), keys.end());
  // The dot comes before the slash in byte order, so the sorted list starts with orphan.bak.
  EXPECT_EQ(keys, (std::vector<std::string>{"orphan.bak", "orphan/2"}));
  // The first and the last occurrence are at the same place, so the creation was sent only once.
  EXPECT_EQ(read_file(proxy.log).find("POST /" + bucket_ + "/orphan?uploads"),
            read_file(proxy.log).rfind("POST /" + bucket_ + "/orphan?uploads"));
}

// A completion whose answer is lost on a reused connection is not sent a
// second time by the transport either.
TEST_F(FaultTest, LostCompletionIsNotResent) {
  S3Client direct = make_client(moto().endpoint);
  auto up = direct.create_multipart_upload({bucket_, "complete-once"}, cancel_);
  ASSERT_TRUE(up && up->upload_id);
  UploadPartRequest p;
  p.bucket = bucket_;
  p.key = "complete-once";
  p.upload_id = *up->upload_id;
  p.body = MemoryBody{"only part"};
  auto part = direct.upload_part(p, cancel_);
  ASSERT_TRUE(part);
  // The first entry is for the HEAD that opens the connection, the second for the completion. The
  // third would let a resend through, which the log would then show.
  FaultProxy proxy("pass,lost,pass");
  S3Client c = via(proxy, 3);
  ASSERT_TRUE(c.head_object({bucket_, "obj"}, cancel_));
  auto completed =
      c.complete_multipart_upload({bucket_, "complete-once", *up->upload_id, {{1, part->etag, {}}}}, cancel_);
  ASSERT_FALSE(completed);
  EXPECT_EQ(completed.error().attempts, 1);
  ASSERT_TRUE(completed.error().transport);
  // Tells the caller that the server may have acted, so the result has to be looked up and not
  // assumed.
  EXPECT_TRUE(completed.error().transport->request_sent);
  std::string log = read_file(proxy.log);
  // Equal first and last positions again mean a single request in the log.
  EXPECT_EQ(log.find("POST /" + bucket_ + "/complete-once?uploadId"),
            log.rfind("POST /" + bucket_ + "/complete-once?uploadId"))
      << log;
  // The server did the work once: the object is there.
  EXPECT_TRUE(direct.head_object({bucket_, "complete-once"}, cancel_));
}

// A server-side copy, a part copy and a completion take the server a while:
// S3 answers at once and keeps the connection alive with white space until
// the work is done, which is neither a stall nor a late answer. A server
// that stays silent past the first-byte limit fails the request as an
// answer lost once the request was sent. None of them is sent a second time.
TEST_F(FaultTest, CopiesAndCompletionsWaitThroughWhiteSpaceButNotThroughSilence) {
  S3Client direct = make_client(moto().endpoint);
  // Runs the same three operations twice: first with an answer that trickles white space, then
  // with one that stays silent for the same time.
  for (const std::string fault : {"pad3", "slow3"}) {
    SCOPED_TRACE(fault);
    const std::string stem = fault + "-";
    // Created directly so that these requests do not take entries from the plan, which are meant
    // for the three operations alone.
    auto part_copy_upload = direct.create_multipart_upload({bucket_, stem + "part-copy"}, cancel_);
    ASSERT_TRUE(part_copy_upload && part_copy_upload->upload_id);
    auto completed_upload = direct.create_multipart_upload({bucket_, stem + "complete"}, cancel_);
    ASSERT_TRUE(completed_upload && completed_upload->upload_id);
    UploadPartRequest part;
    part.bucket = bucket_;
    part.key = stem + "complete";
    part.upload_id = *completed_upload->upload_id;
    part.body = MemoryBody{"only part"};
    auto uploaded = direct.upload_part(part, cancel_);
    ASSERT_TRUE(uploaded);

    // Each answer takes 3 s, past the 1 s limits.
    FaultProxy proxy(fault + "," + fault + "," + fault);
    S3ClientConfig c = moto_config();
    c.endpoint_url = proxy.endpoint;
    // Both limits are well below the 3 s the answer takes, so passing depends on white space
    // counting as a sign of life.
    c.http.stall_timeout = 1s;
    c.http.first_byte_timeout = 1s;
    S3Client s = make_client(proxy.endpoint, c);
    struct Case {
      std::string name;  // the key, as the proxy's log shows it
      std::function<std::optional<S3Error>()> run;  // the failure, if any
    };
    // The operations return different types. This reduces each to its error, or to nothing on
    // success, so that one table can hold them all.
    auto outcome = [](const auto& result) -> std::optional<S3Error> {
      if (result) return std::nullopt;
      return result.error();
    };
    // The entries capture by reference the client, the uploads and the part of this round, and
    // they are run and joined within it.
    std::vector<Case> cases = {
        {stem + "copy",
         [&] { return outcome(s.copy_object({bucket_, stem + "copy", copy_source_value(bucket_, "obj")}, cancel_)); }},
        {stem + "part-copy",
         [&] {
           UploadPartCopyRequest r{bucket_, stem + "part-copy", *part_copy_upload->upload_id, 1,
                                   copy_source_value(bucket_, "obj")};
           return outcome(s.upload_part_copy(r, cancel_));
         }},
        {stem + "complete",
         [&] {
           return outcome(s.complete_multipart_upload(
               {bucket_, stem + "complete", *completed_upload->upload_id, {{1, uploaded->etag, {}}}}, cancel_));
         }},
    };
    // One slot per case, each written by its own thread only.
    std::vector<std::optional<S3Error>> failures(cases.size());
    std::vector<std::thread> threads;
    // Run side by side, so the round takes about as long as one answer. The plan names the same
    // fault three times, so it does not matter which request reaches the proxy first.
    for (std::size_t i = 0; i < cases.size(); ++i) threads.emplace_back([&, i] { failures[i] = cases[i].run(); });
    for (auto& t : threads) t.join();
    std::string log = read_file(proxy.log);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      if (fault == "pad3") {
        EXPECT_FALSE(failures[i]) << failures[i]->describe();
      } else {
        ASSERT_TRUE(failures[i]);
        EXPECT_EQ(failures[i]->kind, S3ErrorKind::Timeout) << failures[i]->describe();
        // The request had gone out, so the server may have done the work. The caller can tell this
        // from a timeout that came before sending.
        EXPECT_TRUE(failures[i]->answer_unknown());
        EXPECT_EQ(failures[i]->attempts, 1);
      }
      // In the log a request with a query has a question mark after the key, and a plain copy has
      // a space. Including that character also stops one key from matching a longer one.
      const std::string sent = "/" + bucket_ + "/" + cases[i].name + "?";
      const std::string copy_sent = "/" + bucket_ + "/" + cases[i].name + " ";
      // npos is the largest value of its type, so the minimum picks whichever form was found, and
      // stays npos only if neither was.
      auto first = std::min(log.find(sent), log.find(copy_sent));
      ASSERT_NE(first, std::string::npos) << log;
      // Any further request for the same key, in either form, would be a resend.
      EXPECT_EQ(log.find(sent, first + 1), std::string::npos) << log;
      EXPECT_EQ(log.find(copy_sent, first + 1), std::string::npos) << log;
    }
  }
}

// RequestTimeTooSkewed: the retry is signed with the server's clock (from its
// Date header), not ours again.
TEST_F(FaultTest, ClockSkewIsCorrectedFromTheServersDate) {
  // The first request is refused as skewed; the second attempt, the last one allowed, goes through
  // to the server.
  FaultProxy proxy("skew");
  S3Client c = via(proxy, 2);
  GetObjectRequest g;
  g.bucket = bucket_;
  g.key = "obj";
  auto got = c.get_object(g, cancel_);
  // moto accepts the two-hour-ahead signature; what matters is the time used.
  ASSERT_TRUE(got) << got.error().describe();
  std::string log = read_file(proxy.log);
  std::vector<std::chrono::system_clock::time_point> dates;
  // Collects the signing time of each request from the log, in the order they were sent.
  for (auto at = log.find("date="); at != std::string::npos; at = log.find("date=", at + 1)) {
    std::string d = log.substr(at + 5, 16);  // 20240101T000000Z
    // Cleared first, because strptime sets only the fields its format names.
    std::tm tm{};
    ASSERT_TRUE(strptime(d.c_str(), "%Y%m%dT%H%M%SZ", &tm)) << d;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    dates.push_back(std::chrono::system_clock::from_time_t(timegm(&tm)));
  }
  ASSERT_EQ(dates.size(), 2u) << log;
  // The difference between the two signing times is the correction the client applied.
  auto ahead = std::chrono::duration_cast<std::chrono::seconds>(dates[1] - dates[0]).count();
  // The server's date was two hours ahead, 7200 s. The minute on either side allows for the time
  // between the requests.
  EXPECT_GT(ahead, 7200 - 60) << log;
  EXPECT_LT(ahead, 7200 + 60) << log;
}

TEST_F(FaultTest, RetryAfterIsHonoured) {
  // A 503 that also tells the client how long to wait.
  FaultProxy proxy("503ra");
  S3Client c = via(proxy, 2);  // its own backoff is at most 20 ms
  auto start = std::chrono::steady_clock::now();
  auto head = c.head_object({bucket_, "obj"}, cancel_);
  ASSERT_TRUE(head) << head.error().describe();
  // The client's own backoff is far shorter, so a wait of nearly a second can only come from the
  // answer's Retry-After header.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 950ms);
}

// Only the start of an error body is kept: a huge one cannot fill memory,
// and its document is still read.
TEST_F(FaultTest, ErrorBodiesAreCappedAt64KiB) {
  // One large answer for the raw client, which shows the size kept, and one for the S3 client,
  // which shows that the code can still be read.
  FaultProxy proxy("big500,big500");
  HttpClient http;
  auto r = http.send({.method = "GET", .url = proxy.endpoint + "/" + bucket_ + "/obj"}, cancel_);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 500);
  // Exactly the cap, so the body was cut there and not dropped as a whole.
  EXPECT_EQ(r->body.size(), kMaxErrorBodyBytes);
  auto head = via(proxy, 1).get_object({bucket_, "obj"}, cancel_);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, "InternalError");
}

// CreateMultipartUpload names a checksum algorithm only when asked to.
TEST_F(FaultTest, UploadCreationNamesAChecksumAlgorithmOnlyWhenAsked) {
  FaultProxy proxy("");
  S3ClientConfig supported = moto_config();
  supported.endpoint_url = proxy.endpoint;
  // Even the mode that adds checksums to uploads must not name an algorithm at creation by itself.
  supported.checksum_mode = ChecksumMode::WhenSupported;
  S3Client c = make_client(proxy.endpoint, supported);
  ASSERT_TRUE(c.create_multipart_upload({bucket_, "plain-upload"}, cancel_));
  CreateMultipartUploadRequest asked{bucket_, "summed-upload"};
  asked.checksum_algorithm = "CRC32";
  ASSERT_TRUE(c.create_multipart_upload(asked, cancel_));
  std::string log = read_file(proxy.log);
  // Gives the rest of the log line from the match on, or an empty string when there is none.
  auto line_of = [&](const std::string& needle) {
    auto at = log.find(needle);
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
  };
  std::string plain = line_of("/plain-upload?uploads");
  std::string summed = line_of("/summed-upload?uploads");
  // Guards the next check, which an empty line would pass as well. The one after it needs no
  // guard, since it fails on an empty line.
  ASSERT_FALSE(plain.empty()) << log;
  EXPECT_EQ(plain.find("x-amz-checksum-algorithm"), std::string::npos) << plain;
  EXPECT_NE(summed.find("x-amz-checksum-algorithm"), std::string::npos) << summed;
}

// With 8 requests in flight the client keeps 8 connections and reuses them,
// instead of closing what its cache cannot hold and connecting again.
TEST_F(FaultTest, RequestsInFlightReuseOneConnectionEach) {
  FaultProxy proxy("");
  // One attempt per request, so the number of logged requests below can be compared exactly.
  S3Client c = via(proxy, 1);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, as the loop goes on changing it; the key contains
    // it, so no two threads write the same object.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        PutObjectRequest p;
        p.bucket = bucket_;
        p.key = "reuse/" + std::to_string(t) + "-" + std::to_string(i);
        p.body = MemoryBody{"x"};
        // Counted instead of asserted, so a failing thread carries on and the test reports one
        // total at the end.
        if (!c.put_object(p, cancel_)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string log = read_file(proxy.log);
  std::set<std::string> ports;
  std::size_t requests = 0;
  for (auto at = log.find("port="); at != std::string::npos; at = log.find("port=", at + 1)) {
    // The log notes the client's port for each request. A new connection gets a new port, so the
    // number of different ports is the number of connections.
    ports.insert(log.substr(at + 5, log.find('\n', at) - at - 5));
    ++requests;
  }
  // 8 threads with 12 requests each make 96, with none lost or repeated.
  EXPECT_EQ(requests, 96u);
  // An upper bound only: with threads that do not overlap fully, fewer connections can be enough.
  EXPECT_LE(ports.size(), 8u) << log;
}

TEST_F(FaultTest, CancellationStopsTheBackoffWait) {
  FaultProxy proxy("503,503,503");
  // A backoff of 10 s puts the cancellation into the wait after the first 503 and makes an
  // uninterrupted wait easy to notice.
  S3Client c = via(proxy, 3, 10000ms);
  rt::CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    token.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c.head_object({bucket_, "obj"}, token);
  // Joined before the assertions, because an early return with the thread still joinable would end
  // the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  // Far below the configured backoff, so the wait was interrupted and not sat out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A token cancelled before the call must be reported as a cancellation too, though there is no
  // wait to interrupt.
  rt::CancellationToken already;
  already.cancel();
  auto r2 = c.head_object({bucket_, "obj"}, already);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is_cancelled());
}

}  // namespace
}  // namespace orvane::sdk

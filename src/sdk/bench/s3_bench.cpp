// Driver for bench/s3: one S3 workload per run, so that the script can
// measure the process's CPU time and peak memory.
//
//   orvane_s3_bench put  FILE BUCKET KEY [PART_MIB] [IN_FLIGHT]   multipart upload
//   orvane_s3_bench get  BUCKET KEY FILE [PART_MIB] [IN_FLIGHT]   ranged parallel download
//   orvane_s3_bench list BUCKET PREFIX                             list every key
//   orvane_s3_bench seed BUCKET PREFIX COUNT                       write COUNT empty objects
//   orvane_s3_bench small DIR BUCKET PREFIX [IN_FLIGHT]            upload every file of DIR
//
// Endpoint and keys come from ORVANE_BENCH_ENDPOINT, AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY; the region is us-east-1, path style, plain HTTP
// allowed, and the client's shipped default checksum mode.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/s3_client.hpp"

using namespace orvane::sdk;

namespace {

// Exits the whole process even when a worker thread of parallel calls it, so one failed request
// ends the run. Because it does not return, code after a failed check may rely on success.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "orvane_s3_bench: %s\n", msg.c_str());
  std::exit(1);
}

// An empty variable counts as missing.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) die(std::string(name) + " is not set");
  return v;
}

// Endpoint and keys are checked here, before any request is sent. The final dereference is reached
// only with a client that was created.
S3Client make_client() {
  S3ClientConfig c;
  c.endpoint_url = env("ORVANE_BENCH_ENDPOINT");
  c.allow_insecure_http = true;
  c.force_path_style = true;
  auto provider = std::make_shared<StaticCredentialsProvider>(
      Credentials{env("AWS_ACCESS_KEY_ID"), SecretString(env("AWS_SECRET_ACCESS_KEY")), SecretString()});
  auto client = S3Client::create(c, provider);
  if (!client) die(client.error().describe());
  return *client;
}

// Runs `count` numbered tasks on `workers` threads.
template <class F>
void parallel(std::size_t count, int workers, F&& task) {
  // The shared counter hands each worker a distinct index, so every index below count runs once,
  // in no fixed order. Each worker draws one index too many to learn that it is done: with 5 tasks
  // and 2 workers the counter ends at 7.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next++) < count;) task(i);
    });
  }
  // The workers hold references to next and task, so they must end before this frame does. Joining
  // also makes what the tasks wrote visible to the caller.
  for (auto& t : threads) t.join();
}

// Opens the upload, sends the parts in parallel under its upload ID, and completes it only after
// parallel has returned, when the whole part list is filled in.
int put(const S3Client& s3, const std::string& file, const std::string& bucket, const std::string& key,
        std::uint64_t part, int in_flight) {
  orvane::rt::CancellationToken cancel;
  std::uint64_t size = std::filesystem::file_size(file);
  auto up = s3.create_multipart_upload({bucket, key}, cancel);
  if (!up || !up->upload_id) die("create: " + (up ? std::string("no upload id") : up.error().describe()));
  // Rounds up, so a 20 MiB file in 8 MiB parts gives 3 parts, the last one 4 MiB.
  std::size_t parts = static_cast<std::size_t>((size + part - 1) / part);
  // Sized in advance so that each task writes only its own slot and needs no lock. The list is
  // then in ascending part order, as S3 demands, whichever part finishes first.
  std::vector<CompletedPart> done(parts);
  parallel(parts, in_flight, [&](std::size_t i) {
    UploadPartRequest r;
    r.bucket = bucket;
    r.key = key;
    r.upload_id = *up->upload_id;
    // S3 numbers parts from 1, while the task index starts at 0.
    r.part_number = static_cast<int>(i + 1);
    std::uint64_t off = i * part;
    r.body = FileRangeBody{file, off, std::min(part, size - off)};
    auto res = s3.upload_part(r, cancel);
    if (!res) die("part: " + res.error().describe());
    done[i] = CompletedPart{static_cast<int>(i + 1), res->etag, res->checksums};
  });
  auto fin = s3.complete_multipart_upload({bucket, key, *up->upload_id, done, size}, cancel);
  if (!fin) die("complete: " + fin.error().describe());
  return 0;
}

// Asks for the length and ETag first, then fetches byte ranges in parallel, each written at its
// own offset of the same file.
int get(const S3Client& s3, const std::string& bucket, const std::string& key, const std::string& file,
        std::uint64_t part, int in_flight) {
  orvane::rt::CancellationToken cancel;
  auto head = s3.head_object({bucket, key}, cancel);
  if (!head || !head->content_length) die("head: " + (head ? std::string("no length") : head.error().describe()));
  std::uint64_t size = *head->content_length;
  // Creates or empties the file and stretches it to full length before the workers start. The
  // descriptor is not kept, since each FileSink below gets the path and an offset.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) die("cannot create " + file);
  ::close(fd);
  std::size_t parts = static_cast<std::size_t>((size + part - 1) / part);
  parallel(parts, in_flight, [&](std::size_t i) {
    // HTTP ranges include both ends, hence the - 1. For 20 bytes in parts of 8 the ranges are 0-7,
    // 8-15 and 16-19.
    std::uint64_t off = i * part, last = std::min(size, off + part) - 1;
    GetObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    r.range = "bytes=" + std::to_string(off) + "-" + std::to_string(last);
    // Ties each range to the object that the HEAD request saw: if it is replaced during the
    // download, the request fails instead of mixing two contents in one file.
    r.if_match = head->etag;
    r.sink = FileSink{file, off, false, false};
    auto res = s3.get_object(r, cancel);
    if (!res) die("get: " + res.error().describe());
  });
  return 0;
}

int list(const S3Client& s3, const std::string& bucket, const std::string& prefix) {
  orvane::rt::CancellationToken cancel;
  ListObjectsV2Request r;
  r.bucket = bucket;
  r.prefix = prefix;
  std::size_t keys = 0;
  for (;;) {
    auto page = s3.list_objects_v2(r, cancel);
    if (!page) die("list: " + page.error().describe());
    keys += page->contents.size();
    // Without a token the next request could not move past this page, so a missing token ends the
    // loop as well.
    if (!page->is_truncated || !page->next_continuation_token) break;
    r.continuation_token = page->next_continuation_token;
  }
  std::printf("%zu\n", keys);
  return 0;
}

int seed(const S3Client& s3, const std::string& bucket, const std::string& prefix, std::size_t count) {
  orvane::rt::CancellationToken cancel;
  parallel(count, 32, [&](std::size_t i) {
    char name[32];
    // Zero padding gives index 7 the name 000007, so byte order equals numeric order up to 999999.
    std::snprintf(name, sizeof name, "%06zu", i);
    PutObjectRequest p;
    p.bucket = bucket;
    p.key = prefix + name;
    p.body = MemoryBody{};
    auto r = s3.put_object(p, cancel);
    if (!r) die("seed: " + r.error().describe());
  });
  return 0;
}

int small(const S3Client& s3, const std::string& dir, const std::string& bucket, const std::string& prefix,
          int in_flight) {
  orvane::rt::CancellationToken cancel;
  // Collected first because parallel needs a count and access by index. Subdirectories are not
  // entered, and entries that are not regular files are left out.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  parallel(files.size(), in_flight, [&](std::size_t i) {
    PutObjectRequest p;
    p.bucket = bucket;
    p.key = prefix + files[i].filename().string();
    p.body = FileRangeBody{files[i], 0, std::filesystem::file_size(files[i])};
    auto r = s3.put_object(p, cancel);
    if (!r) die("small: " + r.error().describe());
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) die("usage: put|get|list|seed ...");
  S3Client s3 = make_client();
  // The optional arguments go by position and default to 8. With "put f b k 16", a has 5 entries,
  // so mib(4) is 16 MiB and flight(5) stays 8.
  auto mib = [&](std::size_t i) { return (a.size() > i ? std::stoull(a[i]) : 8ULL) * 1024 * 1024; };
  auto flight = [&](std::size_t i) { return a.size() > i ? std::stoi(a[i]) : 8; };
  if (a[0] == "put" && a.size() >= 4) return put(s3, a[1], a[2], a[3], mib(4), flight(5));
  if (a[0] == "get" && a.size() >= 4) return get(s3, a[1], a[2], a[3], mib(4), flight(5));
  if (a[0] == "list" && a.size() >= 3) return list(s3, a[1], a[2]);
  if (a[0] == "seed" && a.size() >= 4) return seed(s3, a[1], a[2], std::stoull(a[3]));
  if (a[0] == "small" && a.size() >= 4) return small(s3, a[1], a[2], a[3], flight(4));
  die("usage: put|get|list|seed ...");
}

// Driver of the browsing workload of bench/browse: one folder listed page by
// page as list_objects does (delimiter "/", 1000 keys a page, each page
// mapped to its JSON answer and dropped), or searched as search_objects does
// (every batch serialized as it would go to the page).
//
//   orvane_browse_bench list BUCKET PREFIX          prints the number of keys listed
//   orvane_browse_bench search BUCKET PREFIX QUERY  prints keys scanned and matches
//
// After every 10 pages the resident memory (VmRSS, KiB) is sampled; the first
// and the largest sample go to stderr, so a run shows whether memory stays
// flat while the listing grows. Endpoint and keys come from
// ORVANE_BENCH_ENDPOINT, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "aws/errors.hpp"
#include "aws/objects.hpp"
#include "object_tools/object_tools.hpp"
#include "sdk/s3_client.hpp"

using namespace orvane;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "orvane_browse_bench: %s\n", msg.c_str());
  std::exit(1);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) die(std::string(name) + " is not set");
  return v;
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

struct RssSamples {
  long first = 0, peak = 0;
  std::size_t pages = 0;
  void page() {
    if (++pages % 10 != 0) return;
    long now = rss_kib();
    if (first == 0) first = now;
    peak = std::max(peak, now);
  }
  void report() const {
    std::fprintf(stderr, "pages %zu, rss after 10 pages %ld KiB, largest sample %ld KiB\n", pages, first, peak);
  }
};

sdk::S3Client make_client() {
  sdk::S3ClientConfig c;
  c.region = "us-east-1";
  c.endpoint_url = env("ORVANE_BENCH_ENDPOINT");
  c.force_path_style = true;
  c.allow_insecure_http = true;
  auto provider = std::make_shared<sdk::StaticCredentialsProvider>(sdk::Credentials{
      env("AWS_ACCESS_KEY_ID"), sdk::SecretString(env("AWS_SECRET_ACCESS_KEY")), sdk::SecretString()});
  auto client = sdk::S3Client::create(c, provider);
  if (!client) die(client.error().describe());
  return *client;
}

int list(const sdk::S3Client& s3, const std::string& bucket, const std::string& prefix) {
  RssSamples rss;
  std::uint64_t keys = 0;
  std::optional<std::string> token;
  while (true) {
    sdk::ListObjectsV2Request request;
    request.bucket = bucket;
    request.prefix = prefix;
    // Built in place: assigning the literal draws a false -Wrestrict from GCC 12.
    request.delimiter.emplace(1, '/');
    request.max_keys = 1000;
    request.continuation_token = token;
    auto page = s3.list_objects_v2(request, rt::CancellationToken());
    if (!page) die(aws::app_error_from_sdk(page.error()).message);
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["prefix"] = prefix;
    answer["folders"] = page->common_prefixes;
    answer["objects"] = nlohmann::ordered_json::array();
    for (const auto& summary : page->contents) {
      answer["objects"].push_back(aws::object_entry_to_json(aws::to_object_entry(summary)));
    }
    keys += page->contents.size();
    (void)answer.dump();
    rss.page();
    if (!page->is_truncated || !page->next_continuation_token || page->next_continuation_token == token) break;
    token = page->next_continuation_token;
  }
  rss.report();
  std::printf("%llu\n", static_cast<unsigned long long>(keys));
  return 0;
}

int search(const sdk::S3Client& s3, const std::string& bucket, const std::string& prefix, const std::string& query) {
  RssSamples rss;
  std::uint64_t scanned = 0, matches = 0;
  std::size_t bytes = 0;
  run_search(s3, bucket, prefix, query, "bench", rt::CancellationToken(), [&](const nlohmann::ordered_json& batch) {
    bytes += batch.dump().size();
    scanned = batch["scanned"].get<std::uint64_t>();
    matches += batch["matches"].size();
    if (!batch["error"].is_null()) die(batch["error"]["message"].get<std::string>());
    rss.page();
  });
  rss.report();
  std::printf("%llu %llu\n", static_cast<unsigned long long>(scanned), static_cast<unsigned long long>(matches));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  auto s3 = make_client();
  if (cmd == "list" && argc == 4) return list(s3, argv[2], argv[3]);
  if (cmd == "search" && argc == 5) return search(s3, argv[2], argv[3], argv[4]);
  die("usage: list BUCKET PREFIX | search BUCKET PREFIX QUERY");
}

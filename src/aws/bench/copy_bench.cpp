// Driver of the server-side copy workload of bench/s3: one step per run, so
// that the script can measure the process's CPU time, wall time and memory.
//
//   orvane_copy_bench assemble BUCKET SRC DST TIMES
//       writes DST as TIMES copies of SRC, back to back, with UploadPartCopy
//       (the data never leaves the server)
//   orvane_copy_bench copy BUCKET SRC DST PART_MIB IN_FLIGHT
//       copy_object as the transfer queue runs it; prints the bytes copied
//
// Endpoint and keys come from ORVANE_BENCH_ENDPOINT, AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY; the region is us-east-1, path style, plain HTTP allowed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "aws/copy.hpp"
#include "sdk/s3_client.hpp"

using namespace orvane;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "orvane_copy_bench: %s\n", msg.c_str());
  std::exit(1);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) die(std::string(name) + " is not set");
  return v;
}

sdk::S3Client make_client() {
  sdk::S3ClientConfig c;
  c.endpoint_url = env("ORVANE_BENCH_ENDPOINT");
  c.allow_insecure_http = true;
  c.force_path_style = true;
  c.checksum_mode = sdk::ChecksumMode::WhenRequired;
  auto provider = std::make_shared<sdk::StaticCredentialsProvider>(
      sdk::Credentials{env("AWS_ACCESS_KEY_ID"), sdk::SecretString(env("AWS_SECRET_ACCESS_KEY")), sdk::SecretString()});
  auto client = sdk::S3Client::create(c, provider);
  if (!client) die(client.error().describe());
  return *client;
}

void assemble(const sdk::S3Client& s3, const std::string& bucket, const std::string& src, const std::string& dst,
              int times) {
  rt::CancellationToken cancel;
  auto created = s3.create_multipart_upload({bucket, dst, {}, std::nullopt}, cancel);
  if (!created || !created->upload_id) die("create: " + (created ? "no upload id" : created.error().describe()));
  sdk::CompleteMultipartUploadRequest complete{bucket, dst, *created->upload_id, {}};
  for (int i = 1; i <= times; ++i) {
    sdk::UploadPartCopyRequest part;
    part.bucket = bucket;
    part.key = dst;
    part.upload_id = *created->upload_id;
    part.part_number = i;
    part.copy_source = aws::copy_source_header(bucket, src);
    auto r = s3.upload_part_copy(part, cancel);
    if (!r) die("part: " + r.error().describe());
    complete.parts.push_back(sdk::CompletedPart{i, r->etag, {}});
  }
  auto done = s3.complete_multipart_upload(complete, cancel);
  if (!done) die("complete: " + done.error().describe());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  sdk::S3Client s3 = make_client();
  if (a.size() == 5 && a[0] == "assemble") {
    assemble(s3, a[1], a[2], a[3], std::stoi(a[4]));
    return 0;
  }
  if (a.size() == 6 && a[0] == "copy") {
    aws::CopyRequest request{std::nullopt,
                             aws::CopyEndpoint{s3, a[1], a[2]},
                             aws::CopyEndpoint{s3, a[1], a[3]},
                             rt::CancellationToken(),
                             std::stoull(a[4]) * 1048576,
                             static_cast<std::size_t>(std::stoul(a[5])),
                             {}};
    auto out = aws::copy_object(request);
    if (!out) die(out.error().message + (out.error().detail ? " (" + *out.error().detail + ")" : ""));
    std::printf("%llu\n", static_cast<unsigned long long>(out->bytes));
    return 0;
  }
  die("usage: orvane_copy_bench assemble BUCKET SRC DST TIMES | copy BUCKET SRC DST PART_MIB IN_FLIGHT");
}

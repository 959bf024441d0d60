// Driver for the queue workloads of bench/s3: one workload per run, through
// the real transfer manager and job execution (a profile in a database of
// its own, its client from the client cache, the progress ticker running and
// every event serialized), so that the script can measure the process's CPU
// time and peak memory.
//
//   orvane_transfer_bench up   FILE BUCKET KEY                one upload job
//   orvane_transfer_bench down BUCKET KEY FILE                one download job
//   orvane_transfer_bench up-dir   DIR BUCKET PREFIX          one upload job per file of DIR
//   orvane_transfer_bench down-dir BUCKET PREFIX DIR          one download job per key under PREFIX
//   orvane_transfer_bench check-up FILE BUCKET KEY            the object of `up` is there, whole
//   orvane_transfer_bench check-up-dir DIR BUCKET PREFIX      the objects of `up-dir` are all there
//
// The checks of uploads list the bucket, which is no part of the queue's
// work: the script runs them apart, after measuring the upload.
// Endpoint and keys come from ORVANE_BENCH_ENDPOINT, AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY. The queue's settings come from ORVANE_BENCH_CONCURRENCY
// (jobs at once, default 8), ORVANE_BENCH_PART_MIB (part size and multipart
// threshold, default 8) and ORVANE_BENCH_PARTS (parts in flight, default 8).
// Prints the number of bytes moved; fails when any job does not complete or
// a file is missing afterwards.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "aws/client_cache.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/secret_material.hpp"
#include "profiles/profile.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"
#include "storage/repository.hpp"
#include "storage/time_text.hpp"
#include "transfers/transfer_manager.hpp"

using namespace orvane;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "orvane_transfer_bench: %s\n", msg.c_str());
  std::exit(1);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) die(std::string(name) + " is not set");
  return v;
}

std::uint32_t env_number(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

class MemoryStore final : public CredentialStore {
 public:
  Result<std::optional<StoredSecret>> load_profile_secret(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    auto it = secrets_.find(id);
    if (it == secrets_.end()) return std::optional<StoredSecret>();
    return std::optional<StoredSecret>(it->second);
  }
  Result<void> save_profile_secret(const Uuid& id, const StoredSecret& secret) override {
    std::lock_guard lock(mutex_);
    secrets_.insert_or_assign(id, secret);
    return {};
  }
  Result<void> delete_profile_secret(const Uuid& id) override {
    std::lock_guard lock(mutex_);
    secrets_.erase(id);
    return {};
  }
  std::string_view credential_store_name() const override { return "memory"; }

 private:
  std::mutex mutex_;
  std::map<Uuid, StoredSecret> secrets_;
};

// Idle as the page learns it: from the summaries of the emitted events, so
// that waiting costs the run no polling of its own.
struct IdleSignal {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t idle_events = 0;  // events whose summary showed nothing active
};

struct Queue {
  fs::path home;
  std::shared_ptr<IdleSignal> idle = std::make_shared<IdleSignal>();
  std::shared_ptr<Database> db;
  std::shared_ptr<ClientCache> clients;
  std::shared_ptr<TransferManager> manager;
  Uuid profile_id = Uuid::new_v4();
};

Queue start_queue() {
  Queue q;
  q.home = fs::temp_directory_path() / ("orvane-transfer-bench-" + Uuid::new_v4().to_string());
  fs::create_directories(q.home);
  auto db = open_database(q.home / "orvane.db");
  if (!db) die(db.error().message);
  q.db = *db;

  Profile p;
  p.id = q.profile_id;
  p.name = "bench";
  p.region = "us-east-1";
  p.endpoint = env("ORVANE_BENCH_ENDPOINT");
  p.path_style = true;
  p.options.allow_insecure_http = true;
  p.auth = auth::Static{};
  p.created_at = p.updated_at = now_utc();
  {
    auto guard = q.db->lock();
    if (auto r = insert_profile_row<ProfileJsonCodec>(guard, p); !r) die(r.error().message);
  }
  auto store = std::make_shared<MemoryStore>();
  // The keys sign only at the endpoint they are stored for.
  (void)store->save_profile_secret(
      p.id, StoredSecret{SecretMaterial{SecretString(env("AWS_ACCESS_KEY_ID")),
                                        SecretString(env("AWS_SECRET_ACCESS_KEY")), std::nullopt},
                         endpoint_binding(p.endpoint)});
  q.clients = std::make_shared<ClientCache>(q.db, store,
                                            CredentialContext{.env = sdk::Environment::fixed({{"HOME", q.home}})});

  TransferSettings settings;
  settings.concurrency = env_number("ORVANE_BENCH_CONCURRENCY", 8);
  settings.part_size_mib = env_number("ORVANE_BENCH_PART_MIB", 8);
  settings.multipart_threshold_mib = settings.part_size_mib;
  settings.part_concurrency = env_number("ORVANE_BENCH_PARTS", 8);
  settings.max_retries = 0;
  // The page would receive these; serializing them is part of the cost.
  TransferEmitter emitter = [idle = q.idle](TransferDelta delta) {
    (void)serialize_transfer_delta(delta).dump();
    if (delta.summary.active() != 0) return;
    std::lock_guard lock(idle->mutex);
    ++idle->idle_events;
    idle->changed.notify_all();
  };
  q.manager = TransferManager::create(q.clients, settings, std::move(emitter), rt::task_pool());
  return q;
}

// Enqueues the jobs and waits for all of them. The table keeps only the
// latest finished records, so the caller checks the results themselves.
void run(Queue& q, std::vector<JobSpec> specs) {
  q.manager->enqueue(q.profile_id, Uuid::new_v4(), std::move(specs));
  // An idle event may have been computed before the jobs went in; the
  // manager's own summary confirms each one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(2);
  std::uint64_t seen = 0;
  for (;;) {
    if (q.manager->summary().active() == 0) break;
    std::unique_lock lock(q.idle->mutex);
    if (!q.idle->changed.wait_until(lock, deadline, [&] { return q.idle->idle_events != seen; })) {
      die("the jobs did not finish");
    }
    seen = q.idle->idle_events;
  }
  auto failed = q.manager->list(std::vector<TransferStatus>{TransferStatus::Failed, TransferStatus::Cancelled,
                                                            TransferStatus::Skipped},
                                0, 5);
  for (const auto& r : failed) {
    std::fprintf(stderr, "%s: %s\n", r.key.c_str(), r.error ? r.error->message.c_str() : "");
  }
  if (!failed.empty()) die("some jobs did not complete");
  q.manager->shutdown();
}

JobSpec upload(const fs::path& file, const std::string& bucket, const std::string& key) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) die(file.string() + ": " + ec.message());
  JobSpec spec;
  spec.name = file.filename().string();
  spec.key = key;
  spec.bucket = bucket;
  spec.destination = bucket + "/" + key;
  spec.source_path = file;
  spec.action = UploadFile{file, bucket, key, RemoteConflict::Overwrite};
  spec.bytes_total = size;
  spec.kind = TransferKind::Upload;
  return spec;
}

JobSpec download(const std::string& bucket, const std::string& key, std::uint64_t size, const fs::path& target) {
  JobSpec spec;
  spec.name = target.filename().string();
  spec.key = key;
  spec.bucket = bucket;
  spec.destination = target.string();
  spec.action = Download{bucket, key, target, LocalConflict::Overwrite};
  spec.bytes_total = size;
  spec.kind = TransferKind::Download;
  return spec;
}

// Every key under `prefix` with its size.
std::vector<std::pair<std::string, std::uint64_t>> list_keys(Queue& q, const std::string& bucket,
                                                             const std::string& prefix) {
  auto client = q.clients->client_for_bucket(q.profile_id, bucket);
  if (!client) die(client.error().message);
  std::vector<std::pair<std::string, std::uint64_t>> keys;
  std::optional<std::string> token;
  do {
    sdk::ListObjectsV2Request list;
    list.bucket = bucket;
    list.prefix = prefix;
    list.continuation_token = token;
    auto page = client->client.list_objects_v2(list, rt::CancellationToken());
    if (!page) die(page.error().describe());
    for (const auto& o : page->contents) keys.emplace_back(o.key, o.size.value_or(0));
    token = page->is_truncated ? page->next_continuation_token : std::nullopt;
  } while (token);
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 4) die("usage: up|down|up-dir|down-dir|check-up|check-up-dir ARGS (see the source)");
  std::string mode = args[0];
  const bool check_only = mode.starts_with("check-");
  if (check_only) mode = mode.substr(6);
  if (check_only && mode != "up" && mode != "up-dir") die("unknown check " + args[0]);
  Queue q = start_queue();
  std::vector<JobSpec> specs;
  std::vector<std::pair<fs::path, std::uint64_t>> specs_targets;
  if (mode == "up") {
    specs.push_back(upload(args[1], args[2], args[3]));
  } else if (mode == "down") {
    specs.push_back(download(args[1], args[2], 0, args[3]));
  } else if (mode == "up-dir") {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(args[1]))
      if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) specs.push_back(upload(f, args[2], args[3] + f.filename().string()));
  } else if (mode == "down-dir" && !check_only) {
    fs::create_directories(args[3]);
    for (const auto& [key, size] : list_keys(q, args[1], args[2])) {
      specs.push_back(download(args[1], key, size, fs::path(args[3]) / key.substr(args[2].size())));
      specs_targets.emplace_back(fs::path(args[3]) / key.substr(args[2].size()), size);
    }
  } else {
    die("unknown workload " + mode);
  }
  const std::size_t count = specs.size();
  std::uint64_t bytes = 0;
  for (const auto& spec : specs) bytes += spec.bytes_total;
  if (!check_only) {
    run(q, std::move(specs));
  } else if (mode == "up" || mode == "up-dir") {
    // Every object is there with its file's size.
    const std::string& prefix = args[3];
    std::uint64_t found = 0, found_bytes = 0;
    for (const auto& [key, size] : list_keys(q, args[2], prefix)) {
      if (mode == "up" && key != args[3]) continue;
      ++found;
      found_bytes += size;
    }
    if (found != count || found_bytes != bytes) die("the uploads are not all in the bucket");
    q.manager->shutdown();
  }
  // Every file is there with its object's size.
  if (mode == "down") {
    bytes = fs::file_size(args[3]);
  } else if (mode == "down-dir") {
    for (const auto& spec : specs_targets) {
      std::error_code ec;
      if (fs::file_size(spec.first, ec) != spec.second || ec) die(spec.first.string() + " is missing or short");
    }
  }
  std::error_code ignored;
  fs::remove_all(q.home, ignored);
  std::printf("%llu\n", static_cast<unsigned long long>(bytes));
  return 0;
}

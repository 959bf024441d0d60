// Throughput of the transfer queue and the cost of one progress tick.
//
// 1. Enqueues 100,000 jobs whose attempts finish at once, at concurrency 16,
//    with the real ticker running, and times them through the scheduler.
// 2. With 100,000 records in the table (16 running, the rest queued), times
//    one tick of the progress ticker, and one tick that sends the most
//    records an event carries.
// 3. The memory 100,000 queued upload jobs add: the allocator's bytes in use
//    (glibc mallinfo2, exact and independent of the machine's load) and the
//    process's proportional set size (PSS, from /proc/self/smaps_rollup),
//    each before the job specs are built and after the manager holds the
//    jobs and the specs are gone; with the load average beside them.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "queue_support.hpp"
#include "transfers/transfer_manager.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
using bench::HoldingExecutor;
using bench::ms;

class InstantExecutor final : public JobExecutor {
 public:
  Result<JobOutcome> execute(const JobAttempt& a) override {
    a.progress->bytes_done.store(static_cast<std::int64_t>(a.progress->bytes_total.load()));
    return JobOutcome{TransferStatus::Completed, std::nullopt};
  }
  void evict_profile_clients(const Uuid&) override {}
};

std::vector<JobSpec> small_files(std::size_t n) {
  std::vector<JobSpec> specs;
  specs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = "folder/sub/file-" + std::to_string(i) + ".txt";
    JobSpec spec;
    spec.name = "file-" + std::to_string(i) + ".txt";
    spec.key = key;
    spec.bucket = "bucket";
    spec.destination = key;
    spec.source_path = "/home/user/folder/sub/" + spec.name;
    spec.action = UploadFile{*spec.source_path, "bucket", key, RemoteConflict::Overwrite};
    spec.bytes_total = 1024;
    spec.kind = TransferKind::Upload;
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Proportional set size in KiB, or 0 when the kernel does not say.
std::size_t pss_kib() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string word;
  while (in >> word) {
    if (word == "Pss:") {
      std::size_t kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void shut(std::shared_ptr<TransferManager>& m) {
  m->shutdown();
  std::weak_ptr<TransferManager> weak = m;
  m.reset();
  while (!weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t jobs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const Uuid profile = Uuid::new_v4();
  // "memory" as the second argument runs only the third part.
  const bool only_memory = argc > 2 && std::string(argv[2]) == "memory";
  TransferSettings settings;
  settings.concurrency = 16;

  if (!only_memory) {
    std::atomic<std::uint64_t> events{0}, records{0};
    auto m = TransferManager::create(
        nullptr, settings,
        [&](TransferDelta d) {
          ++events;
          records += d.changed.size();
          // What the page is sent: the JSON text of the delta.
          std::string text = serialize_transfer_delta(d).dump();
          (void)text;
        },
        rt::task_pool(), {.executor = std::make_shared<InstantExecutor>()});
    auto specs = small_files(jobs);
    auto start = Clock::now();
    auto enqueue_start = Clock::now();
    m->enqueue(profile, Uuid::new_v4(), std::move(specs));
    auto enqueue_time = Clock::now() - enqueue_start;
    for (;;) {
      auto s = m->summary();
      if (s.queued + s.running == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto elapsed = Clock::now() - start;
    auto s = m->summary();
    double secs = std::chrono::duration<double>(elapsed).count();
    std::printf("enqueue of %zu jobs: %.1f ms\n", jobs, ms(enqueue_time));
    std::printf("events sent: %llu carrying %llu records; finished records kept: %llu\n",
                static_cast<unsigned long long>(events.load()), static_cast<unsigned long long>(records.load()),
                static_cast<unsigned long long>(s.completed));
    std::printf("scheduler throughput (%zu instant jobs, concurrency 16): %.0f jobs/s\n", jobs,
                static_cast<double>(jobs) / secs);
    shut(m);
  }

  if (!only_memory) {
    auto m = TransferManager::create(nullptr, settings, [](TransferDelta) {}, rt::task_pool(),
                                     {.executor = std::make_shared<HoldingExecutor>(), .start_ticker = false});
    m->enqueue(profile, Uuid::new_v4(), small_files(jobs));
    while (m->summary().running < 16) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m->tick_now();  // the first tick sends the started jobs
    constexpr int kTicks = 200;
    std::vector<double> samples;
    for (int i = 0; i < kTicks; ++i) {
      auto t = Clock::now();
      m->tick_now();
      samples.push_back(ms(Clock::now() - t));
    }
    std::sort(samples.begin(), samples.end());
    std::printf("one tick with %zu records (16 running): median %.3f ms, max %.3f ms\n", jobs,
                samples[samples.size() / 2], samples.back());

    // The heaviest tick: as many changed records as one event carries.
    m->cancel_all();
    while (m->summary().running > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t = Clock::now();
    m->tick_now();
    std::printf("one tick sending %zu changed records: %.3f ms\n", kMaxChangedPerEvent, ms(Clock::now() - t));
    shut(m);
  }
  {
    // Concurrency 1 and a holding executor: one job runs, the rest stay
    // queued, as a large upload waits in the queue.
    TransferSettings one = settings;
    one.concurrency = 1;
    auto m = TransferManager::create(nullptr, one, [](TransferDelta) {}, rt::task_pool(),
                                     {.executor = std::make_shared<HoldingExecutor>(), .start_ticker = false});
    while (m->summary().running < 1) {
      m->enqueue(profile, std::nullopt, small_files(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    malloc_trim(0);
    std::size_t heap_before = heap_in_use();
    std::size_t pss_before = pss_kib();
    m->enqueue(profile, Uuid::new_v4(), small_files(jobs));
    malloc_trim(0);
    std::size_t heap_after = heap_in_use();
    std::size_t pss_after = pss_kib();
    double heap_per_job = static_cast<double>(heap_after - heap_before) / static_cast<double>(jobs);
    double pss_per_job = static_cast<double>(pss_after - pss_before) * 1024.0 / static_cast<double>(jobs);
    std::printf("memory of %zu queued upload jobs: heap in use +%.1f MiB (%.0f bytes a job), "
                "PSS +%.1f MiB (%.0f bytes a job) [load %s]\n",
                jobs, static_cast<double>(heap_after - heap_before) / 1048576.0, heap_per_job,
                static_cast<double>(pss_after - pss_before) / 1024.0, pss_per_job, load_average().c_str());
    std::printf("queued_job_heap_bytes: %.0f\n", heap_per_job);
    shut(m);
  }
  return 0;
}

// The upload planning of a large folder: walks a generated tree (default
// 100,000 files in folders of 1,000), then hands the plan to a transfer queue
// the way enqueue_uploads does, and reports the time of both steps and the
// peak memory after each, so a plan held twice (a tree copy beside the jobs,
// or jobs copied instead of moved into the queue) shows as a second jump.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "queue_support.hpp"
#include "transfers/transfer_manager.hpp"
#include "transfers/upload_planning.hpp"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
using bench::HoldingExecutor;
using bench::ms;
namespace fs = std::filesystem;

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const fs::path root = fs::temp_directory_path() / ("orvane-plan-bench-" + std::to_string(::getpid()));
  const fs::path tree = root / "photos";
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path folder = tree / ("folder-" + std::to_string(i / 1000));
    if (i % 1000 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("file-" + std::to_string(i) + ".jpg")) << "x";
  }
  std::printf("tree of %zu files; peak memory before planning: %.1f MiB\n", files, peak_mib());

  UploadPlanOptions options;
  options.bucket = "bucket";
  options.prefix = "backup";
  auto started = Clock::now();
  auto plan = plan_uploads({tree}, options);
  if (!plan) {
    std::fprintf(stderr, "planning failed: %s\n", plan.error().message.c_str());
    return 1;
  }
  std::printf("planned %zu jobs in %.1f ms; peak memory: %.1f MiB\n", plan->jobs.size(), ms(Clock::now() - started),
              peak_mib());

  TransferManagerOptions manager_options;
  manager_options.executor = std::make_shared<HoldingExecutor>();
  manager_options.start_ticker = false;
  TransferSettings settings;
  settings.concurrency = 1;
  auto manager = TransferManager::create(nullptr, settings, [](TransferDelta) {}, rt::task_pool(), manager_options);
  started = Clock::now();
  const Uuid batch = Uuid::new_v4();
  auto token = manager->begin_planning(batch);
  manager->enqueue_planned(Uuid::new_v4(), batch, token, std::move(plan->jobs));
  manager->end_planning(batch);
  std::printf("enqueued in %.1f ms; peak memory: %.1f MiB\n", ms(Clock::now() - started), peak_mib());
  manager->shutdown();
  fs::remove_all(root);
  return 0;
}

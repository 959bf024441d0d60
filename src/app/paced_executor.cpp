#include "app/paced_executor.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <variant>

#include "lib/app_error.hpp"
#include "lib/result.hpp"
#include "transfers/job_executor.hpp"

namespace orvane {
namespace {

constexpr auto kStep = std::chrono::milliseconds(50);

class PacedExecutor final : public JobExecutor {
 public:
  explicit PacedExecutor(std::uint64_t bytes_per_second) : rate_(bytes_per_second) {}

  Result<JobOutcome> execute(const JobAttempt& attempt) override {
    std::uint64_t total = 0;
    if (const auto* upload = std::get_if<UploadFile>(&attempt.action)) {
      std::error_code error;
      total = std::filesystem::file_size(upload->local_path, error);
      if (error) total = 0;
    }
    attempt.progress->bytes_total.store(total, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      auto done = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed * static_cast<double>(rate_)));
      attempt.progress->bytes_done.store(static_cast<std::int64_t>(done), std::memory_order_relaxed);
      if (done >= total) break;
      if (attempt.token.wait_for(kStep)) {
        return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
      }
    }
    return JobOutcome{};
  }

  void evict_profile_clients(const Uuid&) override {}

 private:
  std::uint64_t rate_;
};

}  // namespace

std::shared_ptr<JobExecutor> make_paced_executor(std::uint64_t bytes_per_second) {
  return std::make_shared<PacedExecutor>(bytes_per_second);
}

}  // namespace orvane

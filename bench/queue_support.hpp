// What the transfer queue benchmarks share: an executor that holds its jobs,
// and durations in milliseconds.
#pragma once

#include <chrono>

#include "transfers/transfer_manager.hpp"

namespace orvane::bench {

// Holds every attempt until the job is cancelled.
class HoldingExecutor final : public JobExecutor {
 public:
  Result<JobOutcome> execute(const JobAttempt& a) override {
    a.token.wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1));
    return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
  }
  void evict_profile_clients(const Uuid&) override {}
};

inline double ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace orvane::bench

#include "transfers/job_executor.hpp"

#include "aws/client_cache.hpp"

namespace orvane {

namespace {

// FIXME: the uploads, downloads, copies, moves and deletes are not built yet;
// until they are, every attempt fails with `unsupported` and nothing is
// touched.
class UnavailableJobExecutor final : public JobExecutor {
 public:
  explicit UnavailableJobExecutor(std::shared_ptr<ClientCache> clients) : clients_(std::move(clients)) {}

  Result<JobOutcome> execute(const JobAttempt&) override {
    return fail(AppError::with_message(ErrorCode::Unsupported, "This kind of transfer is not available yet."));
  }

  void evict_profile_clients(const Uuid& profile_id) override {
    if (clients_) clients_->evict_profile_clients(profile_id);
  }

 private:
  std::shared_ptr<ClientCache> clients_;
};

}  // namespace

std::shared_ptr<JobExecutor> default_job_executor(std::shared_ptr<ClientCache> clients) {
  return std::make_shared<UnavailableJobExecutor>(std::move(clients));
}

}  // namespace orvane

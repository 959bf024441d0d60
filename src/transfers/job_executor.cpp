#include "transfers/job_executor.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "aws/client_cache.hpp"
#include "aws/copy.hpp"
#include "aws/errors.hpp"
#include "aws/objects.hpp"
#include "aws/written_object.hpp"
#include "transfers/download.hpp"
#include "transfers/retry_policy.hpp"
#include "transfers/sent_writes.hpp"
#include "transfers/transfer_manager.hpp"
#include "transfers/upload.hpp"

namespace orvane {

namespace {

constexpr std::uint64_t kMib = 1048576;
// Server-side copies go in parts of at least this many MiB, whatever the
// (smaller) part size of uploads says.
constexpr std::uint64_t kMinCopyPartMib = 64;
// Failed keys named in the detail of a delete's failure.
constexpr std::size_t kFailedKeysInDetail = 20;

class ClientCacheJobExecutor final : public JobExecutor {
 public:
  explicit ClientCacheJobExecutor(std::shared_ptr<ClientCache> clients) : clients_(std::move(clients)) {}

  Result<JobOutcome> execute(const JobAttempt& attempt) override { return execute_job(attempt); }

  void evict_profile_clients(const Uuid& profile_id) override {
    if (clients_) clients_->evict_profile_clients(profile_id);
  }

 private:
  std::shared_ptr<ClientCache> clients_;
};

const std::string& action_bucket(const JobAction& action) {
  return std::visit(
      [](const auto& a) -> const std::string& {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, CopyMove>)
          return a.src_bucket;
        else
          return a.bucket;
      },
      action);
}

Result<sdk::S3Client> client_for(ClientCache* clients, const Uuid& profile_id, const std::string& bucket,
                                 const rt::CancellationToken& token) {
  if (!clients) return fail(AppError::make(ErrorCode::Internal, "The transfer queue has no connection clients."));
  auto got = clients->client_for_bucket(profile_id, bucket, token);
  if (!got) return fail(std::move(got.error()));
  return std::move(got->client);
}

const JobOutcome kKeptAfterCancel{TransferStatus::Completed,
                                  "Copied; the source was kept because the move was cancelled."};

AppError source_not_deleted(const AppError& e) {
  return AppError::make(e.code,
                        fmt::format("The object was copied, but the original could not be deleted: {}", e.message));
}

bool is_marker_move(const CopyMove& action) { return action.src_key.ends_with('/') && action.dst_key.ends_with('/'); }

// A copy or move an earlier attempt of this job sent (see SentWrites): when
// the destination holds that copy, the copy is done, and a move is finished
// from there: it deletes the source when that is still the object that was
// copied, and is done when the source is gone (its deletion went through
// but the answer was lost). None when there is no such attempt, the
// destination holds something else or nothing, or a move's source was
// replaced since: the attempt then goes on as a first one would.
// `destination_taken` is set when the destination was looked at.
Result<std::optional<JobOutcome>> finish_earlier_copy(const JobContext& context, const sdk::S3Client& destination,
                                                      const CopyMove& action,
                                                      std::optional<bool>& destination_taken) {
  const std::optional<SentWrite> sent = sent_writes().find(context.job_id);
  if (!sent) return std::nullopt;
  auto copy = aws::fetch_object_details(destination, action.dst_bucket, action.dst_key);
  if (!copy) {
    const ErrorCode code = copy.error().code;
    if (code != ErrorCode::NoSuchKey && code != ErrorCode::NotFound) return fail(std::move(copy.error()));
    destination_taken = false;
    return std::nullopt;
  }
  destination_taken = true;
  if (!aws::is_expected_object(sent->object, *copy)) return std::nullopt;

  JobProgress& progress = context.progress;
  progress.bytes_total.store(sent->object.size, std::memory_order_relaxed);
  progress.bytes_done.store(static_cast<std::int64_t>(sent->object.size), std::memory_order_relaxed);
  if (action.mode == CopyMode::Copy) return JobOutcome{TransferStatus::Completed, std::nullopt};
  if (context.token.is_cancelled()) return kKeptAfterCancel;

  auto source = aws::fetch_object_details(context.client, action.src_bucket, action.src_key);
  if (!source) {
    const ErrorCode code = source.error().code;
    if (code != ErrorCode::NoSuchKey && code != ErrorCode::NotFound) return fail(std::move(source.error()));
    return JobOutcome{TransferStatus::Completed, std::nullopt};
  }
  // A folder marker's copy is an empty object of its own, not a copy of the
  // source's bytes: any empty source marker is the one it stands for.
  const bool marker = is_marker_move(action);
  const bool same_source = marker ? source->size == 0
                                  : aws::same_etag(source->etag, sent->source_etag) &&
                                        source->size == sent->object.size;
  if (!same_source) return std::nullopt;
  if (auto deleted = aws::delete_object(context.client, action.src_bucket, action.src_key); !deleted) {
    return fail(marker ? std::move(deleted.error()) : source_not_deleted(deleted.error()));
  }
  return JobOutcome{TransferStatus::Completed, std::nullopt};
}

// The copy of a folder marker: an empty object at the destination key, and
// for a move the removal of the source marker.
Result<JobOutcome> copy_folder_marker(const JobContext& context, const sdk::S3Client& destination,
                                      const CopyMove& action) {
  sdk::PutObjectRequest put;
  put.bucket = action.dst_bucket;
  put.key = action.dst_key;
  put.body = sdk::MemoryBody{std::string()};
  auto sent = destination.put_object(put, rt::CancellationToken());
  if (!sent) return fail(aws::app_error_from_sdk(sent.error()));
  if (action.mode == CopyMode::Move) {
    sent_writes().remember(context.job_id, SentWrite{aws::ExpectedObject{sent->etag, 0}, std::string(), std::nullopt});
    if (auto deleted = aws::delete_object(context.client, action.src_bucket, action.src_key); !deleted) {
      return fail(std::move(deleted.error()));
    }
  }
  sent_writes().forget(context.job_id);
  return JobOutcome{TransferStatus::Completed, std::nullopt};
}

}  // namespace

std::shared_ptr<JobExecutor> default_job_executor(std::shared_ptr<ClientCache> clients) {
  return std::make_shared<ClientCacheJobExecutor>(std::move(clients));
}

Result<JobOutcome> run_upload_action(const JobContext& context, const JobAction& action) {
  UploadContext upload{context.client, context.settings, context.token, context.progress, context.job_id};
  if (const auto* file = std::get_if<UploadFile>(&action)) return upload_file(upload, *file);
  if (const auto* marker = std::get_if<FolderMarker>(&action)) return upload_folder_marker(upload, *marker);
  return fail(AppError::make(ErrorCode::Internal, "The job is not an upload."));
}

Result<JobOutcome> execute_job(const JobAttempt& attempt) {
  const TransferSettings settings = attempt.manager.settings();
  ClientCache* clients = attempt.manager.clients().get();
  auto client = client_for(clients, attempt.profile_id, action_bucket(attempt.action), attempt.token);
  if (!client) return fail(std::move(client.error()));

  JobContext context{std::move(*client), settings, attempt.token, *attempt.progress, attempt.job_id};

  return std::visit(
      [&](const auto& action) -> Result<JobOutcome> {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, UploadFile> || std::is_same_v<T, FolderMarker>) {
          return run_upload_action(context, attempt.action);
        } else if constexpr (std::is_same_v<T, Download>) {
          DownloadContext download{context.client, context.token, context.progress, context.job_id};
          return download_file(download, action);
        } else if constexpr (std::is_same_v<T, CopyMove>) {
          if (action.dst_bucket == action.src_bucket) return run_copy_move(context, context.client, action);
          auto destination = client_for(clients, attempt.profile_id, action.dst_bucket, attempt.token);
          if (!destination) return fail(std::move(destination.error()));
          return run_copy_move(context, *destination, action);
        } else {
          static_assert(std::is_same_v<T, Delete>);
          return run_delete(context, action);
        }
      },
      attempt.action);
}

Result<JobOutcome> run_copy_move(const JobContext& context, const sdk::S3Client& destination,
                                 const CopyMove& action) {
  if (action.src_bucket == action.dst_bucket && action.src_key == action.dst_key) {
    return fail(AppError::make(ErrorCode::InvalidInput, "The source and destination are the same."));
  }

  // Whether the destination holds an object, once it was looked at.
  std::optional<bool> destination_taken;
  auto finished = finish_earlier_copy(context, destination, action, destination_taken);
  if (!finished) return fail(std::move(finished.error()));
  if (*finished) {
    sent_writes().forget(context.job_id);
    return std::move(**finished);
  }

  if (action.conflict == RemoteConflict::Skip) {
    if (!destination_taken) {
      auto exists = aws::object_exists(destination, action.dst_bucket, action.dst_key, context.token);
      if (!exists) return fail(std::move(exists.error()));
      destination_taken = *exists;
    }
    if (*destination_taken) {
      sent_writes().forget(context.job_id);
      return JobOutcome{TransferStatus::Skipped, "An object with the destination key already exists."};
    }
  }

  if (is_marker_move(action)) {
    return copy_folder_marker(context, destination, action);
  }

  JobProgress& progress = context.progress;
  aws::CopyRequest request{
      .update = std::nullopt,
      .source = aws::CopyEndpoint{context.client, action.src_bucket, action.src_key},
      .destination = aws::CopyEndpoint{destination, action.dst_bucket, action.dst_key},
      .cancel = context.token,
      .part_size = std::max<std::uint64_t>(context.settings.part_size_mib, kMinCopyPartMib) * kMib,
      .part_concurrency = context.settings.part_concurrency,
      .progress =
          [&progress](std::uint64_t copied) {
            progress.bytes_done.store(static_cast<std::int64_t>(copied), std::memory_order_relaxed);
          },
      // From the moment the copy is sent the destination may hold it, even
      // when its answer never arrives.
      .on_write =
          [&context](const aws::ObjectDetails& source, const aws::ExpectedObject& copy) {
            sent_writes().remember(context.job_id, SentWrite{copy, source.etag.value_or(""), std::nullopt});
          },
  };
  auto copied = aws::copy_object(request);
  // A failed or cancelled copy leaves the source alone.
  if (!copied) return fail(std::move(copied.error()));

  const std::uint64_t source_size = copied->bytes;
  progress.bytes_total.store(source_size, std::memory_order_relaxed);
  progress.bytes_done.store(static_cast<std::int64_t>(source_size), std::memory_order_relaxed);

  if (action.mode == CopyMode::Copy) {
    sent_writes().forget(context.job_id);
    return JobOutcome{TransferStatus::Completed, std::nullopt};
  }

  // From here on a failed attempt leaves the copy in place; the next one
  // must know it as this job's own.
  if (copied->source_etag && copied->etag) {
    sent_writes().remember(context.job_id,
                           SentWrite{aws::ExpectedObject{copied->etag, source_size}, *copied->source_etag, std::nullopt});
  }
  if (context.token.is_cancelled()) {
    sent_writes().forget(context.job_id);
    return kKeptAfterCancel;
  }

  // The source goes only once the copy is seen in place with the source's
  // size.
  auto details = aws::fetch_object_details(destination, action.dst_bucket, action.dst_key);
  if (!details) return fail(std::move(details.error()));
  if (details->size != source_size) {
    sent_writes().forget(context.job_id);
    return fail(AppError::make(
        ErrorCode::Integrity,
        fmt::format("The copy of \"{}\" has {} bytes but the source has {}. The source was not deleted.",
                    action.dst_key, details->size, source_size)));
  }
  if (copied->source_etag && details->etag) {
    sent_writes().remember(context.job_id, SentWrite{aws::ExpectedObject{details->etag, source_size},
                                                     *copied->source_etag, std::nullopt});
  }
  // A cancel that came while the copy was checked still keeps the source:
  // once the deletion is sent it runs to its end.
  if (context.token.is_cancelled()) {
    sent_writes().forget(context.job_id);
    return kKeptAfterCancel;
  }

  if (auto deleted = aws::delete_object(context.client, action.src_bucket, action.src_key); !deleted) {
    return fail(source_not_deleted(deleted.error()));
  }
  sent_writes().forget(context.job_id);
  return JobOutcome{TransferStatus::Completed, std::nullopt};
}

Result<std::vector<std::string>> list_prefix_keys(const sdk::S3Client& client, std::string_view bucket,
                                                  std::string_view prefix) {
  sdk::ListObjectsV2Request request;
  request.bucket = std::string(bucket);
  request.prefix = std::string(prefix);
  request.max_keys = 1000;
  auto page = client.list_objects_v2(request, rt::CancellationToken());
  if (!page) return fail(aws::app_error_from_sdk(page.error()));
  std::vector<std::string> keys;
  keys.reserve(page->contents.size());
  for (auto& object : page->contents) {
    if (!object.key.empty()) keys.push_back(std::move(object.key));
  }
  return keys;
}

Result<JobOutcome> run_delete(const JobContext& context, const Delete& action) {
  if (std::ranges::any_of(action.prefixes, [](const std::string& p) { return p.empty(); })) {
    return fail(AppError::make(ErrorCode::InvalidInput,
                               "Refusing to delete the entire bucket contents via an empty prefix."));
  }

  JobProgress& progress = context.progress;
  progress.items_total.fetch_add(action.keys.size(), std::memory_order_relaxed);
  std::optional<std::string> first_error;
  std::vector<std::string> failed_keys;

  // Deletes one batch; returns how many keys of it failed.
  auto delete_keys = [&](const std::vector<std::string>& keys) -> Result<std::size_t> {
    auto failures = aws::delete_batch(context.client, action.bucket, keys);
    if (!failures) return fail(std::move(failures.error()));
    const std::size_t failed = failures->size();
    progress.items_done.fetch_add(keys.size() - std::min(failed, keys.size()), std::memory_order_relaxed);
    aws::summarize_delete_failures(first_error, failed_keys, std::move(*failures));
    return failed;
  };

  for (std::size_t start = 0; start < action.keys.size(); start += aws::DELETE_BATCH_LIMIT) {
    if (context.token.is_cancelled()) return fail(cancelled_error());
    const std::size_t end = std::min(action.keys.size(), start + aws::DELETE_BATCH_LIMIT);
    std::vector<std::string> chunk(action.keys.begin() + static_cast<std::ptrdiff_t>(start),
                                   action.keys.begin() + static_cast<std::ptrdiff_t>(end));
    auto failed = delete_keys(chunk);
    if (!failed) return fail(std::move(failed.error()));
  }

  for (const std::string& prefix : action.prefixes) {
    std::vector<std::string> previous;
    for (;;) {
      if (context.token.is_cancelled()) return fail(cancelled_error());
      auto listed = list_prefix_keys(context.client, action.bucket, prefix);
      if (!listed) return fail(std::move(listed.error()));
      if (listed->empty()) break;
      // A service that reports every key deleted but lists the same keys
      // again would keep this loop going for ever: stop, and let the job
      // runner try again later (a listing that lags behind the deletions
      // catches up by then).
      if (!previous.empty() && *listed == previous) {
        return fail(AppError::full(
            ErrorCode::Service,
            fmt::format("Objects under \"{}\" were reported deleted but are still listed.", prefix), std::nullopt,
            true));
      }
      progress.items_total.fetch_add(listed->size(), std::memory_order_relaxed);
      auto failed = delete_keys(*listed);
      if (!failed) return fail(std::move(failed.error()));
      if (*failed > 0) break;
      previous = std::move(*listed);
    }
  }

  if (failed_keys.empty()) return JobOutcome{TransferStatus::Completed, std::nullopt};

  const std::size_t count = failed_keys.size();
  std::string message = fmt::format(
      "{} object{} could not be deleted ({}). Object Lock retention, legal holds, or IAM policies can prevent "
      "deletion.",
      count, count == 1 ? "" : "s", first_error.value_or(""));
  std::vector<std::string> named(failed_keys.begin(),
                                 failed_keys.begin() + static_cast<std::ptrdiff_t>(std::min(count, kFailedKeysInDetail)));
  return fail(AppError::full(ErrorCode::AccessDenied, message, fmt::format("{}", fmt::join(named, ", ")), false));
}

}  // namespace orvane

// S3 client construction and the client cache: per profile, the resolved
// configuration, one client per region, and the region of every bucket the
// profile has used. Commands get a client with client_for_profile (listing
// and creating buckets) or client_for_bucket (everything inside a bucket);
// edits, deletions and credential failures drop a profile's cached state
// with evict_profile_clients.
//
// Every request sees the profile as it is stored now, so a deleted profile
// fails with "That connection profile no longer exists." even while its
// clients are cached. The decoded row is kept beside the clients and served
// again only while the database's profiles_version() has not moved since it
// was read (any write to any profile row, through any road, moves it), so an
// edited, reordered, regrouped, imported or deleted profile is read afresh
// by the next request; eviction drops it too. Configurations and clients are
// built lazily and kept until the profile is evicted or the process ends;
// failures are never cached.
//
// Eviction is final for everything built before it: each profile has a
// generation, bumped by eviction, and a configuration, client or bucket
// region built under an older generation is handed to the request that built
// it but never stored, so a client made from the old profile row or old keys
// cannot come back after an update.
//
// A bucket's region is learned once per profile with HeadBucket and then
// remembered: the region the service named, or the profile's own region
// when the service answered without naming one. A probe that got no answer
// at all (network down, time-out) is not remembered; that request uses the
// profile's region and the next one probes again. Profiles with a custom
// endpoint or `fixedRegion` never probe.
//
// Thread-safety: every operation may be called from any number of threads at
// once. The configuration map is locked across a configuration build (so a
// profile's configuration is built once); the client and bucket-region maps
// are locked only for one lookup or insertion, never across building a
// client or a network call; no two of the cache's locks and the database
// lock are held together. Operations block (network, files, store): call
// them from tasks, never from the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aws/credential_resolution.hpp"
#include "credentials/credential_store.hpp"
#include "lib/result.hpp"
#include "profiles/profile.hpp"
#include "runtime/cancellation.hpp"
#include "sdk/s3_client.hpp"
#include "storage/database.hpp"

namespace orvane {

// What a client request returns: the client (a cheap shared handle), the
// region it was built for, and the profile as read for this request.
struct ProfileClient {
  sdk::S3Client client;
  std::string region;
  std::shared_ptr<const Profile> profile;
};

// What the connection test gets: the configuration, the client and its region.
struct UncachedClient {
  ResolvedProfileConfig config;
  sdk::S3Client client;
  std::string region;
};

class ClientCache : public std::enable_shared_from_this<ClientCache> {
 public:
  ClientCache(std::shared_ptr<Database> db, std::shared_ptr<CredentialStore> secret_store,
              CredentialContext context = {});

  // The client of the profile's configuration region ("us-east-1" when it has
  // none). Errors: NotFound "That connection profile no longer exists.",
  // InvalidFormat (unreadable row), the resolution errors, InvalidInput (the
  // stored endpoint breaks the endpoint rule).
  [[nodiscard]] Result<ProfileClient> client_for_profile(const Uuid& profile_id,
                                                         const rt::CancellationToken& cancel = {});
  // The client for the bucket's region (see the header comment). A bucket
  // name that breaks validate_bucket_name is never probed nor remembered: the
  // profile's own client comes back and the caller's own name check reports
  // it. Errors: those of client_for_profile.
  [[nodiscard]] Result<ProfileClient> client_for_bucket(const Uuid& profile_id, std::string_view bucket,
                                                        const rt::CancellationToken& cancel = {});
  // The profile's client for `region`, whatever region the profile names
  // (creating a bucket in another region must be sent to that region's
  // endpoint). A profile with a custom endpoint keeps its endpoint; only the
  // signing region changes. Errors: those of client_for_profile, and
  // InvalidInput when the client refuses the region.
  [[nodiscard]] Result<ProfileClient> client_for_region(const Uuid& profile_id, const std::string& region,
                                                        const rt::CancellationToken& cancel = {});
  // Drops the profile's configuration, clients and bucket regions, and makes
  // sure nothing built before this call is stored afterwards. Never fails.
  void evict_profile_clients(const Uuid& profile_id);
  // Forgets one remembered bucket region; the next request probes again.
  // Every client of the cache calls it when the service refuses a request as
  // sent to the wrong region (a bucket deleted and created anew elsewhere).
  void forget_bucket_region(const Uuid& profile_id, std::string_view bucket);
  // The ids of the profiles with a cached configuration, in no defined order.
  std::vector<Uuid> active_profile_ids();

  const std::shared_ptr<Database>& db() const { return db_; }
  const std::shared_ptr<CredentialStore>& secret_store() const { return secret_store_; }

  // For tests: how many HeadBucket probes this cache has sent, and how many
  // times the profile was evicted.
  std::uint64_t probe_count() const;
  std::uint64_t eviction_count(const Uuid& profile_id) { return generation_of(profile_id); }

 private:
  using Generation = std::uint64_t;
  struct Snapshot {
    std::shared_ptr<const Profile> profile;
    Generation generation = 0;
  };
  // A decoded profile row and the database's profiles_version() read with it.
  struct CachedProfile {
    std::shared_ptr<const Profile> profile;
    std::uint64_t version = 0;
  };

  Result<Snapshot> read_profile(const Uuid& profile_id);
  Result<ProfileClient> base_client(const Snapshot& snapshot);
  Result<ResolvedProfileConfig> cached_profile_config(const Snapshot& snapshot);
  Result<sdk::S3Client> cached_client_for_region(const Snapshot& snapshot, const ResolvedProfileConfig& config,
                                                 const std::string& region);
  Generation generation_of(const Uuid& profile_id);
  bool is_current(const Uuid& profile_id, Generation generation);

  std::shared_ptr<Database> db_;
  std::shared_ptr<CredentialStore> secret_store_;
  CredentialContext context_;

  std::mutex profiles_mutex_;
  std::unordered_map<Uuid, CachedProfile> profiles_;  // guarded by profiles_mutex_

  std::mutex configs_mutex_;
  std::unordered_map<Uuid, ResolvedProfileConfig> configs_;  // guarded by configs_mutex_

  std::mutex clients_mutex_;
  std::map<std::pair<Uuid, std::string>, sdk::S3Client> clients_;  // guarded by clients_mutex_

  std::mutex bucket_regions_mutex_;
  std::map<std::pair<Uuid, std::string>, std::string> bucket_regions_;  // guarded by bucket_regions_mutex_

  // A leaf lock: taken alone, or briefly inside one of the map locks to
  // check a generation before an insertion, never the other way round.
  mutable std::mutex generations_mutex_;
  std::unordered_map<Uuid, Generation> generations_;  // guarded by generations_mutex_
  std::uint64_t probes_ = 0;                           // guarded by generations_mutex_
};

// The one cache of the process (AppState::clients); cannot fail.
std::shared_ptr<ClientCache> new_client_cache(std::shared_ptr<Database> db,
                                              std::shared_ptr<CredentialStore> secret_store);

// An S3 client for `region` from a configuration and the profile's
// connection options: its endpoint (checked again with validate_endpoint_url)
// else an S3 endpoint that the configuration names, path style, checksum
// mode, standard retries (1 s to 20 s backoff, `maxAttempts` attempts, 0
// raised to 1; a timed-out attempt is tried again only when the
// configuration's retry_timeouts is set) and the connect timeout (0 raised
// to 1 s). Errors: InvalidInput from the endpoint rule; InvalidInput when the
// client refuses the region. `on_wrong_region` sees every bucket whose request the service
// refused as sent to the wrong region.
[[nodiscard]] Result<sdk::S3Client> build_s3_client(
    const ResolvedProfileConfig& config, const Profile& profile, std::string_view region,
    std::function<void(const std::string& bucket)> on_wrong_region = {});
// The client configuration build_s3_client uses (for inspection).
sdk::S3ClientConfig s3_client_config(const ResolvedProfileConfig& config, const Profile& profile,
                                     std::string_view region);

// The outcome of a HeadBucket probe: whether the service answered at all
// (a success or an error response), the region it named in
// "x-amz-bucket-region", and, when no answer came, why.
struct BucketRegionProbe {
  bool answered = false;
  std::optional<std::string> region;
  std::optional<sdk::S3Error> failure;
};
// Sends HeadBucket through `client`; never fails.
BucketRegionProbe probe_bucket_region(const sdk::S3Client& client, std::string_view bucket,
                                      const rt::CancellationToken& cancel = {});

// The connection test's client: resolved with the typed keys, built for the
// configuration's region, touching none of the cache's maps.
[[nodiscard]] Result<UncachedClient> build_uncached_client(CredentialStore& store, const Profile& profile,
                                                           const SecretMaterial* typed_secret,
                                                           const CredentialContext& context = {});

}  // namespace orvane

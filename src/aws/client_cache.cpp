/*
 * Builds S3 clients for stored profiles and keeps them, together with the profile rows, resolved
 * settings and bucket regions they depend on. A request starts in read_profile, whose Snapshot
 * ties a row to the profile's generation; settings and client are then looked up or built from
 * that snapshot. evict_profile_clients raises the generation, and each store into a map checks it
 * under that map's mutex, so work begun before an eviction cannot refill the cache.
 * generations_mutex_ may be taken while a map's mutex is held, so code holding it must not take
 * one of the others.
 */
#include "aws/client_cache.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "lib/utf8.hpp"
#include "profiles/validation.hpp"
#include "storage/repository.hpp"

namespace orvane {
namespace {

// An empty value or one that is not UTF-8 counts as no region, so callers need not test for
// either.
std::optional<std::string> region_header(const sdk::HttpHeaders& headers) {
  auto value = headers.get("x-amz-bucket-region");
  if (!value || value->empty() || !valid_utf8(*value)) return std::nullopt;
  return value;
}

// Works only on an ordered map keyed by profile and text. The empty string sorts before every
// other, so lower_bound lands on the profile's first entry, and its entries lie side by side until
// the id changes.
template <class Map>
void erase_profile(Map& map, const Uuid& profile_id) {
  for (auto it = map.lower_bound({profile_id, std::string()}); it != map.end() && it->first.first == profile_id;) {
    it = map.erase(it);
  }
}

}  // namespace

ClientCache::ClientCache(std::shared_ptr<Database> db, std::shared_ptr<CredentialStore> secret_store,
                         CredentialContext context)
    : db_(std::move(db)), secret_store_(std::move(secret_store)), context_(std::move(context)) {}

// The cache has to be owned by a shared_ptr: the clients' callback uses weak_from_this, which
// would otherwise find no cache and forget nothing.
std::shared_ptr<ClientCache> new_client_cache(std::shared_ptr<Database> db,
                                              std::shared_ptr<CredentialStore> secret_store) {
  return std::make_shared<ClientCache>(std::move(db), std::move(secret_store));
}

// A profile that was never evicted has no entry and counts as generation 0; its first eviction
// makes it 1.
ClientCache::Generation ClientCache::generation_of(const Uuid& profile_id) {
  std::lock_guard lock(generations_mutex_);
  auto it = generations_.find(profile_id);
  return it == generations_.end() ? 0 : it->second;
}

bool ClientCache::is_current(const Uuid& profile_id, Generation generation) {
  return generation_of(profile_id) == generation;
}

// The counter has no mutex of its own and shares the one of the generations.
std::uint64_t ClientCache::probe_count() const {
  std::lock_guard lock(generations_mutex_);
  return probes_;
}

Result<ClientCache::Snapshot> ClientCache::read_profile(const Uuid& profile_id) {
  // The generation is taken before the row is read: whatever is built from
  // this row is stored only if no eviction came in between.
  Snapshot snapshot;
  snapshot.generation = generation_of(profile_id);
  {
    // A write to a profile row moves the version before its statement
    // returns, so an equal version means the kept row is the stored one.
    std::uint64_t now = db_->profiles_version();
    std::lock_guard lock(profiles_mutex_);
    if (auto it = profiles_.find(profile_id); it != profiles_.end() && it->second.version == now) {
      snapshot.profile = it->second.profile;
      return snapshot;
    }
  }
  std::uint64_t version = 0;
  Result<Profile> loaded = [&] {
    // The database lock ends with this lambda, before profiles_mutex_ is taken, so the two are not
    // held together here.
    auto db = db_->lock();
    // Read under the lock, which every writer holds for its whole
    // transaction: the version and the row belong together.
    version = db_->profiles_version();
    return load_profile<ProfileJsonCodec>(db, profile_id);
  }();
  // A row that can no longer be read, for instance because it was deleted, must not stay in the
  // map.
  if (!loaded) {
    std::lock_guard lock(profiles_mutex_);
    profiles_.erase(profile_id);
    return fail(std::move(loaded).error());
  }
  snapshot.profile = std::make_shared<const Profile>(std::move(*loaded));
  {
    std::lock_guard lock(profiles_mutex_);
    // Suppose one thread read version 4 and another has since stored version 5: 5 <= 4 is false,
    // so the newer row stays. The slower thread still returns its own snapshot.
    auto it = profiles_.find(profile_id);
    // Never replaces a newer read with an older one, nor keeps a row read
    // before an eviction.
    if ((it == profiles_.end() || it->second.version <= version) && is_current(profile_id, snapshot.generation)) {
      profiles_.insert_or_assign(profile_id, CachedProfile{snapshot.profile, version});
    }
  }
  return snapshot;
}

Result<ResolvedProfileConfig> ClientCache::cached_profile_config(const Snapshot& snapshot) {
  const Uuid& id = snapshot.profile->id;
  // Held while the settings are resolved, so two callers do not resolve the same profile twice; in
  // return, other profiles and an eviction wait here. The lookup goes by id alone, without the
  // row's version, so after a change to a profile only evict_profile_clients makes the settings be
  // resolved anew.
  std::lock_guard lock(configs_mutex_);
  if (auto it = configs_.find(id); it != configs_.end()) return it->second;
  auto config = TRY(resolve_profile_config(*secret_store_, *snapshot.profile, nullptr, context_));
  // With an outdated snapshot the caller still gets its settings, but they are not kept.
  if (is_current(id, snapshot.generation)) configs_.insert_or_assign(id, config);
  return config;
}

Result<sdk::S3Client> ClientCache::cached_client_for_region(const Snapshot& snapshot,
                                                            const ResolvedProfileConfig& config,
                                                            const std::string& region) {
  auto key = std::make_pair(snapshot.profile->id, region);
  {
    std::lock_guard lock(clients_mutex_);
    if (auto it = clients_.find(key); it != clients_.end()) return it->second;
  }
  // A wrong-region refusal makes the next request for that bucket probe
  // again. The cache may be gone when a caller still holds the client.
  auto forget = [cache = weak_from_this(), id = key.first](const std::string& bucket) {
    if (auto alive = cache.lock()) alive->forget_bucket_region(id, bucket);
  };
  // Built without the mutex, so two threads may each build a client for the same key. Both work,
  // and the one stored last is kept.
  auto client = TRY(build_s3_client(config, *snapshot.profile, region, std::move(forget)));
  {
    std::lock_guard lock(clients_mutex_);
    if (is_current(key.first, snapshot.generation)) clients_.insert_or_assign(key, client);
  }
  return client;
}

Result<ProfileClient> ClientCache::base_client(const Snapshot& snapshot) {
  auto config = TRY(cached_profile_config(snapshot));
  std::string region = config.region.value_or(std::string(kFallbackRegion));
  auto client = TRY(cached_client_for_region(snapshot, config, region));
  return ProfileClient{std::move(client), std::move(region), snapshot.profile};
}

Result<ProfileClient> ClientCache::client_for_profile(const Uuid& profile_id, const rt::CancellationToken&) {
  auto snapshot = TRY(read_profile(profile_id));
  return base_client(snapshot);
}

Result<ProfileClient> ClientCache::client_for_bucket(const Uuid& profile_id, std::string_view bucket,
                                                     const rt::CancellationToken& cancel) {
  auto snapshot = TRY(read_profile(profile_id));
  auto base = TRY(base_client(snapshot));
  const Profile& profile = *snapshot.profile;
  // With a custom endpoint or a fixed region the bucket's own region does not matter, so no probe
  // is sent.
  if (profile.endpoint || profile.options.fixed_region) return base;
  // A name that could not be a bucket never reaches a request or the map.
  if (!validate_bucket_name(bucket)) return base;

  auto key = std::make_pair(profile_id, std::string(bucket));
  std::optional<std::string> remembered;
  {
    std::lock_guard lock(bucket_regions_mutex_);
    if (auto it = bucket_regions_.find(key); it != bucket_regions_.end()) remembered = it->second;
  }
  std::string region;
  if (remembered) {
    region = *remembered;
  } else {
    {
      // Counted before the request, so probes that fail are included.
      std::lock_guard lock(generations_mutex_);
      ++probes_;
    }
    // No mutex is held during the request, so a slow server does not block other users of the
    // cache.
    BucketRegionProbe probe = probe_bucket_region(base.client, bucket, cancel);
    region = probe.region.value_or(base.region);
    // Only an answer is remembered; after a connection failure the next call probes again. An
    // answer without a region stores the base region. For example, with base us-east-1 and the
    // answer eu-west-1, later calls go straight to the eu-west-1 client until the entry is
    // forgotten.
    if (probe.answered) {
      std::lock_guard lock(bucket_regions_mutex_);
      if (is_current(profile_id, snapshot.generation)) bucket_regions_.insert_or_assign(key, region);
    }
  }
  if (region == base.region) return base;
  auto config = TRY(cached_profile_config(snapshot));
  auto client = TRY(cached_client_for_region(snapshot, config, region));
  return ProfileClient{std::move(client), std::move(region), snapshot.profile};
}

// The region comes from the caller and is checked by build_s3_client when no client is kept for
// it; a refused one leaves nothing in the map.
Result<ProfileClient> ClientCache::client_for_region(const Uuid& profile_id, const std::string& region,
                                                     const rt::CancellationToken&) {
  auto snapshot = TRY(read_profile(profile_id));
  auto config = TRY(cached_profile_config(snapshot));
  auto client = TRY(cached_client_for_region(snapshot, config, region));
  return ProfileClient{std::move(client), region, snapshot.profile};
}

void ClientCache::evict_profile_clients(const Uuid& profile_id) {
  {
    std::lock_guard lock(generations_mutex_);
    // This must come before the maps are emptied. A store that passed its check before this step
    // is removed by the erase below, and one that checks later sees the new number and keeps
    // nothing. Erasing first would let an old result slip in between.
    ++generations_[profile_id];
  }
  {
    std::lock_guard lock(profiles_mutex_);
    profiles_.erase(profile_id);
  }
  {
    std::lock_guard lock(configs_mutex_);
    configs_.erase(profile_id);
  }
  {
    std::lock_guard lock(clients_mutex_);
    erase_profile(clients_, profile_id);
  }
  {
    std::lock_guard lock(bucket_regions_mutex_);
    erase_profile(bucket_regions_, profile_id);
  }
}

// Drops only the remembered region, not the clients. A bucket without an entry is no error.
void ClientCache::forget_bucket_region(const Uuid& profile_id, std::string_view bucket) {
  std::lock_guard lock(bucket_regions_mutex_);
  bucket_regions_.erase(std::make_pair(profile_id, std::string(bucket)));
}

// A profile counts as active while its resolved settings are kept, that is from its first
// successful use until its eviction.
std::vector<Uuid> ClientCache::active_profile_ids() {
  std::lock_guard lock(configs_mutex_);
  std::vector<Uuid> ids;
  ids.reserve(configs_.size());
  for (const auto& [id, config] : configs_) ids.push_back(id);
  return ids;
}

sdk::S3ClientConfig s3_client_config(const ResolvedProfileConfig& config, const Profile& profile,
                                     std::string_view region) {
  sdk::S3ClientConfig out;
  out.region = std::string(region);
  // The profile's own endpoint goes before one from the AWS configuration, and only the profile's
  // endpoint follows its allow_insecure_http option.
  if (profile.endpoint) {
    out.endpoint_url = *profile.endpoint;
    out.allow_insecure_http = profile.options.allow_insecure_http;
  } else if (auto configured = config.endpoint_url(sdk::kS3Endpoint)) {
    // An S3 endpoint the user set in the AWS configuration or environment.
    out.endpoint_url = *configured;
    out.allow_insecure_http = true;
  }
  out.force_path_style = profile.path_style;
  bool when_supported = false;
  switch (profile.options.checksum_mode) {
    case ChecksumMode::Auto:
      // Auto depends on the profile's endpoint alone: without one checksums are sent when
      // supported, with one only when required. An endpoint from the AWS configuration does not
      // change this.
      when_supported = !profile.endpoint;
      break;
    case ChecksumMode::WhenSupported:
      when_supported = true;
      break;
    case ChecksumMode::WhenRequired:
      when_supported = false;
      break;
  }
  out.checksum_mode = when_supported ? sdk::ChecksumMode::WhenSupported : sdk::ChecksumMode::WhenRequired;
  // Clamped before the cast, so a huge stored number cannot turn negative: 0 becomes 1 and 5000
  // becomes 1000.
  out.retry.max_attempts = static_cast<int>(std::clamp<std::uint32_t>(profile.options.max_attempts, 1, 1000));
  out.retry.initial_backoff = std::chrono::seconds(1);
  out.retry.max_backoff = std::chrono::seconds(20);
  // A stored 0 becomes one second.
  out.http.connect_timeout = std::chrono::seconds(std::max<std::uint32_t>(profile.options.connect_timeout_secs, 1));
  return out;
}

Result<sdk::S3Client> build_s3_client(const ResolvedProfileConfig& config, const Profile& profile,
                                      std::string_view region,
                                      std::function<void(const std::string& bucket)> on_wrong_region) {
  if (profile.endpoint) TRY_VOID(validate_endpoint_url(*profile.endpoint, profile.options.allow_insecure_http));
  // The region may come from the AWS configuration or a bucket's answer too.
  if (!sdk::is_valid_region(region)) {
    return fail(AppError::make(
        ErrorCode::InvalidInput,
        fmt::format("\"{}\" is not a valid region. Use lowercase letters, digits and dashes.", region)));
  }
  sdk::S3ClientConfig client_config = s3_client_config(config, profile, region);
  // These two settings are added here because s3_client_config does not fill them; code that calls
  // it directly goes without them.
  client_config.on_wrong_region = std::move(on_wrong_region);
  client_config.retry.retry_timeouts = config.retry_timeouts;
  auto client = sdk::S3Client::create(std::move(client_config), config.credentials);
  if (!client) {
    return fail(AppError::full(ErrorCode::InvalidInput, "The S3 client could not be configured.",
                               client.error().message, false));
  }
  return std::move(*client);
}

BucketRegionProbe probe_bucket_region(const sdk::S3Client& client, std::string_view bucket,
                                      const rt::CancellationToken& cancel) {
  auto result = client.head_bucket(std::string(bucket), cancel);
  if (result) {
    // The region parsed from the reply is preferred, and the raw header is used when that is
    // missing or unusable.
    BucketRegionProbe probe{true, std::nullopt};
    if (result->bucket_region && !result->bucket_region->empty() && valid_utf8(*result->bucket_region)) {
      probe.region = result->bucket_region;
    } else {
      probe.region = region_header(result->headers);
    }
    return probe;
  }
  // A refusal by the service is an answer too: a 403 whose header names eu-west-1 gives the region
  // although the request failed. Other failures leave answered false and keep the error for the
  // caller.
  if (result.error().kind == sdk::S3ErrorKind::Service) return {true, region_header(result.error().headers), {}};
  return {false, std::nullopt, std::move(result).error()};
}

// Takes the same steps as the cached path but stores nothing and passes no callback for a wrong
// region. typed_secret lets the caller hand in a secret directly, where the cache passes nullptr.
Result<UncachedClient> build_uncached_client(CredentialStore& store, const Profile& profile,
                                             const SecretMaterial* typed_secret, const CredentialContext& context) {
  auto config = TRY(resolve_profile_config(store, profile, typed_secret, context));
  std::string region = config.region.value_or(std::string(kFallbackRegion));
  auto client = TRY(build_s3_client(config, profile, region));
  return UncachedClient{std::move(config), std::move(client), std::move(region)};
}

}  // namespace orvane

// The signed-update installer: checks the update feed for a newer version,
// downloads its package, verifies the package's signature and replaces the
// program's installation folder with it.
//
// Feed: an HTTPS manifest (update_manifest.hpp) at the configured endpoint.
// Package: a gzip-compressed tar archive of the whole installation folder
// (package_installer.hpp), signed as update_signature.hpp describes; the
// signature must name the offered version.
//
// Network limits: connecting may take at most `timeouts.connect`; the
// manifest request as a whole at most `timeouts.manifest`; the package
// download has no overall limit but fails when no data arrives for
// `timeouts.stall`, so a large package on a slow link still installs.
//
// Thread-safety: an Updater and an UpdateOffer are immutable after creation
// and may be shared; download_and_install may run on any thread, one
// installation at a time (the caller's update_installing flag ensures that).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/updater/update_manifest.hpp"

namespace orvane {

struct UpdaterTimeouts {
  std::chrono::seconds connect{30};
  std::chrono::seconds manifest{30};
  std::chrono::seconds stall{30};
};

// The updater section of the built-in configuration, plus what the running
// program knows about itself.
struct UpdaterConfig {
  // HTTPS address of the manifest, "https://<server>/releases/update.json".
  std::string endpoint;
  // Base64 public-key file (update_signature.hpp).
  std::string pubkey_base64;
  // The running program's semantic version.
  std::string current_version;
  // The installation folder; empty: the folder of the running program.
  std::filesystem::path install_dir;
  // The program file inside it; empty: the running program's file name.
  std::string executable_name;
  UpdaterTimeouts timeouts;
  // Test-only: the CA bundle to trust instead of the system's roots.
  std::string ca_file;
  // Test-only: see InstallTarget::fault_for_testing.
  std::function<bool(std::string_view step)> fault_for_testing;
};

// An update the feed offers, with everything its installation needs.
struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<updater::OffsetDateTime> date;
  std::string package_url;
  std::string signature;
  // The configuration the offer was found with (key, limits, target).
  UpdaterConfig config;
};

class Updater {
 public:
  // Fails with a text when the configuration cannot be used: no endpoint, an
  // endpoint that is not an HTTPS URL, an unreadable key or a current
  // version that is not a semantic version.
  static std::expected<Updater, std::string> create(UpdaterConfig config);

  // Fetches the manifest. Answers the offer when the feed's version is
  // newer than the current one and has a package for this platform,
  // nullptr when not; a failure text for network, server and manifest faults.
  std::expected<std::shared_ptr<UpdateOffer>, std::string> check() const;

  const UpdaterConfig& config() const { return config_; }

 private:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

// Called once per received chunk with its length and the length the response
// announced (none without one).
using UpdateChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once when the download has ended successfully, before verification.
using UpdateDownloadedCallback = std::function<void()>;

// Checks that the installation can be replaced, downloads the package into a
// staging folder beside the installation folder, verifies its signature and
// swaps the new installation in. Any failure leaves the installed files as
// they were; a signature failure's text contains "signature". On success
// installed_update_program() names the new program file; the caller restarts.
std::expected<void, std::string> download_and_install(const UpdateOffer& offer, const UpdateChunkCallback& on_chunk,
                                                      const UpdateDownloadedCallback& on_downloaded);

// The program file that a successful install in this process put in place;
// none before. A restart must start this file: after the swap the running
// program's own path (/proc/self/exe) points into the removed old folder.
std::optional<std::filesystem::path> installed_update_program();

// The running program's file as it was when first asked (before any swap).
std::optional<std::filesystem::path> running_program_path();

// The file a restart must execute: the newly installed program after a
// successful install in this process, otherwise "/proc/self/exe".
std::filesystem::path restart_program_path();

}  // namespace orvane

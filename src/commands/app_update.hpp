// The update commands: check_for_update asks the configured feed for a newer
// version and remembers the offer; install_update downloads, verifies and
// installs the remembered offer, reporting progress on the page's channel,
// after making sure no transfer is running (or cancelling the running ones
// when the user agreed). Neither restarts the program: restart_app does.
//
// Thread-safety: both may run concurrently on task threads. The offer slot's
// mutex is held only to read, take or replace the slot, never across a
// request or a wait; the installing flag lets one installation run at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.hpp"
#include "platform/updater/updater.hpp"

namespace orvane {

struct AppState;
struct BuiltinConfiguration;
class Channel;
class TransferManager;

// What install_update needs of the transfer queue.
struct ActiveTransfers {
  // Queued plus running plus folder plannings in progress.
  std::function<std::uint64_t()> count;
  std::function<void()> cancel_all;
  // True once idle, false when the limit passed first.
  std::function<bool(std::chrono::milliseconds limit)> wait_idle;
};

// The AppState fields the update commands own.
struct UpdateSlot {
  std::mutex& mutex;
  std::shared_ptr<UpdateOffer>& pending;  // guarded by mutex
  std::atomic<bool>& installing;
};

// How long install_update waits for cancelled transfers before it goes on.
inline constexpr std::chrono::seconds kUpdateTransferWait{20};

// The updater section of the built-in configuration with the running
// version. Fails when there is no configuration or it names no endpoint.
std::expected<UpdaterConfig, std::string> updater_config_from(const BuiltinConfiguration* config);

// The queue's view for install_update.
ActiveTransfers active_transfers_of(std::shared_ptr<TransferManager> manager);

// `check_for_update`: the UpdateInfo {version, currentVersion, notes, date}
// of a newer version, or null. Errors: `update` "The updater is not
// configured." (config unusable), `update` "Could not check for updates.
// Check your connection and try again." (retryable; network, server or
// manifest). A failed check leaves the remembered offer alone.
Result<nlohmann::ordered_json> check_for_update(UpdateSlot slot,
                                                const std::expected<UpdaterConfig, std::string>& config);
Result<nlohmann::ordered_json> check_for_update(AppState& state);

// `install_update`: answers nothing on success (the new version is in place;
// restart_app starts it). Errors: `conflict` for active transfers without
// `cancel_active_transfers` and for an installation already running,
// `invalid_input` "Check for updates first.", `update` for a download,
// signature or installation failure (the installed files are unchanged).
Result<void> install_update(UpdateSlot slot, const ActiveTransfers& transfers, bool cancel_active_transfers,
                            const std::shared_ptr<Channel>& on_event);
Result<void> install_update(AppState& state, bool cancel_active_transfers, std::shared_ptr<Channel> on_event);

// The active-transfers refusal: "1 transfer is still running. ..." /
// "3 transfers are still running. ...".
std::string active_transfers_message(std::uint64_t count);

// The message of a failed installation: the signature refusal when the
// updater's text mentions "signature" in any case, otherwise the generic one.
std::string_view update_failure_message(const std::string& failure_text);

}  // namespace orvane

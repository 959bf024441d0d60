/*
 * Checking for an update and installing it are two separate commands joined by a slot in the
 * application state. A check stores the offer it finds in the slot; an installation takes it out,
 * so each stored offer is used for one attempt at most. A mutex guards the offer and an atomic
 * flag admits one installation at a time. Running transfers either block the installation or are
 * cancelled first, and progress goes to the page over a channel. The core functions take the slot
 * and the transfer operations as arguments, and the AppState overloads fill them in.
 */
#include "commands/app_update.hpp"

#include <algorithm>
#include <cctype>

#include "commands/command_table.hpp"
#include "config/builtin_configuration.hpp"
#include "lib/app_handle.hpp"
#include "lib/log.hpp"
#include "state/app_state.hpp"
#include "transfers/transfer_manager.hpp"

namespace orvane {
namespace {

constexpr std::string_view kLogTarget = "orvane_lib::commands::app_update";

// Missing notes or date become explicit nulls, so the page finds the same keys in every answer.
nlohmann::ordered_json update_info(const UpdateOffer& offer) {
  nlohmann::ordered_json info;
  info["version"] = offer.version;
  info["currentVersion"] = offer.current_version;
  info["notes"] = offer.notes ? nlohmann::ordered_json(*offer.notes) : nlohmann::ordered_json(nullptr);
  info["date"] = offer.date ? nlohmann::ordered_json(updater::format_update_date(*offer.date))
                            : nlohmann::ordered_json(nullptr);
  return info;
}

// Sends one progress message; a page that went away loses it, and the
// installation goes on regardless.
void send_progress(const std::shared_ptr<Channel>& channel, const nlohmann::ordered_json& message) {
  if (channel) (void)channel->send(message);
}

}  // namespace

// Picks the user's message by searching the failure text for "signature" in any letter case, so
// "Invalid Signature" gives the first message. The choice depends on the wording of the updater's
// errors: rewording them can change what the user sees.
std::string_view update_failure_message(const std::string& failure_text) {
  std::string lower = failure_text;
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("signature") != std::string::npos) {
    return "The update was rejected because its signature could not be verified. It was not installed.";
  }
  return "The update could not be downloaded or installed. Your current version is unchanged.";
}

// A count of 1 gives "1 transfer is still running", 2 gives "2 transfers are still running".
std::string active_transfers_message(std::uint64_t count) {
  return std::to_string(count) + " transfer" + (count == 1 ? " is" : "s are") +
         " still running. Wait for them to finish or cancel them before updating.";
}

// Only the first endpoint is used; any others in the configuration are ignored. Errors are plain
// text that check_for_update passes on as the detail of its own error.
std::expected<UpdaterConfig, std::string> updater_config_from(const BuiltinConfiguration* config) {
  if (config == nullptr) return std::unexpected(std::string("the built-in configuration is missing"));
  const UpdaterSettings& settings = config->plugins.updater;
  if (settings.endpoints.empty()) return std::unexpected(std::string("no update endpoint is configured"));
  UpdaterConfig out;
  out.endpoint = settings.endpoints.front();
  out.pubkey_base64 = settings.pubkey;
  out.current_version = config->package.version;
  return out;
}

// Without a manager the operations report zero transfers and an idle queue, so callers need no
// special case. Otherwise each function holds a share of the manager, which keeps it alive as long
// as the functions are.
ActiveTransfers active_transfers_of(std::shared_ptr<TransferManager> manager) {
  if (!manager) {
    return ActiveTransfers{[] { return std::uint64_t{0}; }, [] {}, [](std::chrono::milliseconds) { return true; }};
  }
  return ActiveTransfers{
      [manager] { return manager->summary().active(); },
      [manager] { manager->cancel_all(); },
      [manager](std::chrono::milliseconds limit) { return manager->wait_idle(limit); },
  };
}

// Has three outcomes: an error leaves an offer from an earlier check in place, "no update" removes
// it and answers null, and a new offer replaces it. The check itself runs without the mutex, which
// is held just for the change to the slot.
Result<nlohmann::ordered_json> check_for_update(UpdateSlot slot,
                                                const std::expected<UpdaterConfig, std::string>& config) {
  // Carries a configuration error over into the updater's result, so both kinds of failure are
  // reported by the one branch below.
  std::expected<Updater, std::string> updater =
      config ? Updater::create(*config) : std::expected<Updater, std::string>(std::unexpected(config.error()));
  if (!updater) {
    return fail(AppError::full(ErrorCode::Update, "The updater is not configured.", updater.error(),
                               /*retryable=*/false));
  }
  auto offer = updater->check();
  if (!offer) {
    return fail(AppError::full(ErrorCode::Update, "Could not check for updates. Check your connection and try again.",
                               offer.error(), /*retryable=*/true));
  }
  if (!*offer) {
    std::lock_guard lock(slot.mutex);
    slot.pending.reset();
    return nlohmann::ordered_json(nullptr);
  }
  // Built before the offer is moved into the slot, since `offer` no longer holds it afterwards.
  nlohmann::ordered_json info = update_info(**offer);
  {
    std::lock_guard lock(slot.mutex);
    slot.pending = std::move(*offer);
  }
  return info;
}

// The order of the steps matters: the refusal for running transfers comes before the flag and the
// offer are taken, so the user can confirm and call again with the same offer. Transfers are
// cancelled only once an offer is in hand, so a call without one does not stop them.
Result<void> install_update(UpdateSlot slot, const ActiveTransfers& transfers, bool cancel_active_transfers,
                            const std::shared_ptr<Channel>& on_event) {
  const std::uint64_t active = transfers.count ? transfers.count() : 0;
  if (active > 0 && !cancel_active_transfers) {
    return fail(AppError::make(ErrorCode::Conflict, active_transfers_message(active)));
  }
  // exchange sets the flag and returns its earlier value in one step, so of two simultaneous calls
  // just one sees false. The loser returns before the release guard exists and so cannot drop the
  // winner's flag.
  if (slot.installing.exchange(true)) {
    return fail(AppError::make(ErrorCode::Conflict, "An update is already being installed."));
  }
  // From here on the flag is ours; it drops on every way out, exceptions too.
  struct FlagRelease {
    std::atomic<bool>& flag;
    ~FlagRelease() { flag.store(false); }
  } release{slot.installing};

  std::shared_ptr<UpdateOffer> offer;
  {
    std::lock_guard lock(slot.mutex);
    // Takes the offer out of the slot, so after a failed installation a new check is needed. The
    // local pointer keeps the offer alive during the download, while the mutex is free for other
    // checks.
    offer = std::move(slot.pending);
    slot.pending.reset();
  }
  if (!offer) return fail(AppError::make(ErrorCode::InvalidInput, "Check for updates first."));

  if (active > 0) {
    if (transfers.cancel_all) transfers.cancel_all();
    // The wait is bounded by kUpdateTransferWait; running out is logged and does not stop the
    // installation.
    bool idle = transfers.wait_idle ? transfers.wait_idle(kUpdateTransferWait) : true;
    if (!idle) log::warn(kLogTarget, "transfers still active after cancellation; installing the update anyway");
  }

  bool started = false;
  std::uint64_t downloaded = 0;
  // Turns chunk lengths into a running total: chunks of 1000 and 500 bytes send "started" once,
  // then "progress" with 1000 and 1500. The lambda refers to locals of this call, so it may be
  // used only until download_and_install returns.
  auto on_chunk = [&](std::size_t length, std::optional<std::uint64_t> content_length) {
    if (!started) {
      started = true;
      nlohmann::ordered_json message;
      message["event"] = "started";
      // Null tells the page that the total size is unknown.
      message["contentLength"] =
          content_length ? nlohmann::ordered_json(*content_length) : nlohmann::ordered_json(nullptr);
      send_progress(on_event, message);
    }
    downloaded += length;
    nlohmann::ordered_json message;
    message["event"] = "progress";
    message["downloaded"] = downloaded;
    send_progress(on_event, message);
  };
  auto on_downloaded = [&] { send_progress(on_event, nlohmann::ordered_json{{"event", "installing"}}); };

  auto installed = download_and_install(*offer, on_chunk, on_downloaded);
  if (!installed) {
    const std::string& text = installed.error();
    log::warn(kLogTarget, "update installation failed", {{"version", offer->version}, {"error", text}});
    // The page gets a general message, with the updater's own text as the detail.
    return fail(AppError::full(ErrorCode::Update, update_failure_message(text), text, /*retryable=*/false));
  }
  log::info(kLogTarget, "update installed", {{"version", offer->version}});
  return {};
}

Result<nlohmann::ordered_json> check_for_update(AppState& state) {
  // The mutex and the flag cannot be copied, so the slot refers to those in the state, and both
  // commands work on the same ones.
  return check_for_update(UpdateSlot{state.pending_update_mutex, state.pending_update, state.update_installing},
                          updater_config_from(state.config.get()));
}

Result<void> install_update(AppState& state, bool cancel_active_transfers, std::shared_ptr<Channel> on_event) {
  return install_update(UpdateSlot{state.pending_update_mutex, state.pending_update, state.update_installing},
                        active_transfers_of(state.transfer_manager), cancel_active_transfers, on_event);
}

namespace {

Outcome check_for_update_entry(AppState& state, CommandContext& ctx) { return reply(check_for_update(state)); }

Outcome install_update_entry(AppState& state, CommandContext& ctx) {
  auto cancel = ARG(bool, "cancelActiveTransfers");
  auto channel = ARG(ChannelArg, "onEvent");
  return reply(install_update(state, cancel, channel.channel));
}

}  // namespace

std::span<const Command> app_update_commands() {
  static const Command entries[] = {
      {"check_for_update", check_for_update_entry},
      {"install_update", install_update_entry},
  };
  return entries;
}

}  // namespace orvane

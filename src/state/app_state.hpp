// AppState: the one application state object of the process. Built once by
// setup_app when the event loop starts and reached by reference from every
// command and handler for the rest of the process.
//
// Thread-safety: the shared parts are reference-counted and internally
// synchronized; each map and the update slot has its own mutex, held only for
// a short lookup or update; the flags are atomics.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "exchange/pending_imports.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/token_registry.hpp"

namespace orvane {

class Database;
class CredentialStore;
class ClientCache;
class TransferManager;
class PathGrants;
class AppHandle;
struct UpdateOffer;
struct BuiltinConfiguration;

struct AppState {
  std::filesystem::path data_dir;
  std::filesystem::path local_data_dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<CredentialStore> secret_store;
  std::shared_ptr<ClientCache> clients;
  std::shared_ptr<TransferManager> transfer_manager;
  std::unique_ptr<PathGrants> grants;

  // Import files between pick, preview and apply, by their tokens.
  PendingImports pending_imports;

  // Running key searches and prefix summaries, by the page's ids.
  rt::TokenRegistry searches;
  rt::TokenRegistry scans;

  std::mutex pending_update_mutex;
  std::shared_ptr<UpdateOffer> pending_update;  // guarded by pending_update_mutex

  std::atomic<bool> update_installing{false};
  std::atomic<bool> quit_confirmed{false};

  // The built-in shell configuration (identity, updater section); set once
  // by setup before registration.
  std::shared_ptr<const BuiltinConfiguration> config;
  // The shell, for events and platform services; set once by setup.
  std::shared_ptr<AppHandle> app;

  AppState();
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// The one registered AppState; REQUIRES: setup_app has registered it.
AppState& app_state();
bool app_state_registered();
void register_app_state(std::unique_ptr<AppState> state);
// Tests only: takes the registered state back out of the registry.
std::unique_ptr<AppState> unregister_app_state_for_testing();

}  // namespace orvane

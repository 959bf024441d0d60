#include "state/app_state.hpp"

#include <cassert>

#include "security/path_grants.hpp"

namespace orvane {

namespace {
// Written once on the main thread by setup before any command can run, then
// only read; the shell's event loop orders the write before every read.
AppState* g_state = nullptr;
}  // namespace

AppState::AppState() = default;
AppState::~AppState() = default;

AppState& app_state() {
  assert(g_state != nullptr);
  return *g_state;
}

bool app_state_registered() { return g_state != nullptr; }

void register_app_state(std::unique_ptr<AppState> state) {
  assert(g_state == nullptr);
  // The state lives for the rest of the process; tasks may still hold
  // references to it while the process exits.
  g_state = state.release();
}

std::unique_ptr<AppState> unregister_app_state_for_testing() {
  std::unique_ptr<AppState> state(g_state);
  g_state = nullptr;
  return state;
}

}  // namespace orvane

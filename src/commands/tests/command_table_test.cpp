/*
 * Looks commands up in the command table by name and calls their run functions against a fake app.
 * One test walks the table itself for repeated names and null handlers. Another drives the three
 * pickers through run_command with dialog results scripted on the fake, and the last pins the
 * code, text and retry flag of the two dialog errors. The picker test compares with the same
 * functions that build those errors, so a changed wording fails only in the last test.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lib/tests/fake_app.hpp"
#include "security/path_grants.hpp"
#include "state/app_state.hpp"

namespace orvane {
namespace {

TEST(CommandTableTest, EveryAreaIsListedOnceWithUniqueNames) {
  std::set<std::string> names;
  for (const auto& entry : command_table()) {
    // insert() reports false in second when the name is already in the set, so a repeated entry
    // fails here under its own name.
    EXPECT_TRUE(names.insert(std::string(entry.name)).second) << entry.name;
    EXPECT_NE(entry.run, nullptr) << entry.name;
  }
  for (const char* name : {"get_settings", "update_settings", "clear_recent_activity", "app_info", "open_external",
                           "check_for_update", "install_update", "restart_app", "request_quit", "copy_sensitive"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

// Runs the first entry whose name matches. An unknown name records a test failure but still
// returns an Internal error, so the caller gets an Outcome to examine instead of a crash.
Outcome run_command(std::string_view name, AppState& state, AppHandle& app, nlohmann::json payload) {
  for (const auto& entry : command_table()) {
    if (entry.name != name) continue;
    InvokeCall call{std::string(name), std::move(payload), false, nullptr};
    CommandContext ctx{app, call};
    return entry.run(state, ctx);
  }
  ADD_FAILURE() << "no command " << name;
  return std::unexpected(Failure(AppError::make(ErrorCode::Internal, "missing")));
}

// A picker whose dialog fails answers the dialog's error; only a cancel
// answers the empty choice.
TEST(CommandTableTest, PickersReportAFailedDialogAndNotACancel) {
  AppState state;
  state.grants = std::make_unique<PathGrants>();
  const std::pair<const char*, nlohmann::json> pickers[] = {
      {"pick_upload_files", nlohmann::json::object()},
      {"pick_upload_folders", nlohmann::json::object()},
      {"pick_download_folder", {{"makeDefault", true}}},
  };
  for (const auto& failure : {dialog_closed_unexpectedly(), dialog_item_not_local()}) {
    for (const auto& [name, payload] : pickers) {
      testing::FakeApp app;
      // A usable pick is set beside the failure, so a picker that ignored the failure would
      // succeed with /tmp and be caught below.
      app.dialogs_.next_pick = std::vector<std::filesystem::path>{"/tmp"};
      app.dialogs_.next_failure = failure;
      auto outcome = run_command(name, state, app, payload);
      ASSERT_FALSE(outcome.has_value()) << name;
      // The error side is a variant, and std::get would throw if it held another alternative.
      ASSERT_TRUE(std::holds_alternative<AppError>(outcome.error())) << name;
      EXPECT_EQ(std::get<AppError>(outcome.error()), failure) << name;
    }
  }
  for (const auto& [name, payload] : pickers) {
    testing::FakeApp app;
    // Neither a pick nor a failure is scripted here, which is how the fake plays a cancelled
    // dialog.
    auto cancelled = run_command(name, state, app, payload);
    ASSERT_TRUE(cancelled.has_value()) << name;
    const auto& json = std::get<nlohmann::ordered_json>(*cancelled);
    EXPECT_TRUE(json.is_null() || json == nlohmann::ordered_json::array()) << name << json.dump();
  }
}

TEST(CommandTableTest, DialogFailuresCarryTheirTexts) {
  EXPECT_EQ(dialog_closed_unexpectedly().code, ErrorCode::Internal);
  EXPECT_EQ(dialog_closed_unexpectedly().message, "The dialog closed unexpectedly.");
  EXPECT_EQ(dialog_item_not_local().code, ErrorCode::InvalidInput);
  EXPECT_EQ(dialog_item_not_local().message, "The selected item is not a local file.");
  EXPECT_FALSE(dialog_closed_unexpectedly().retryable || dialog_item_not_local().retryable);
}

}  // namespace
}  // namespace orvane

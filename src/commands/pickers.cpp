// The file and folder pickers: native dialogs (shown by the desktop shell on
// its main thread while the command's task waits) whose choices are granted
// before they are returned, so the paths they give back are exactly those the
// transfer commands accept later. A cancelled dialog grants nothing.

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "lib/app_handle.hpp"
#include "lib/command_args.hpp"
#include "security/path_grants.hpp"
#include "state/app_state.hpp"
#include "storage/settings.hpp"

namespace orvane {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

ojson string_array(const std::vector<std::string>& items) {
  ojson out = ojson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// A failed dialog is the command's failure, never an empty choice.
Result<ojson> grant_chosen(AppState& state, const Result<std::optional<std::vector<fs::path>>>& answer) {
  if (!answer) return fail(answer.error());
  const auto& chosen = *answer;
  if (!chosen || chosen->empty()) return ojson::array();
  return string_array(TRY(state.grants->grant_upload_paths(*chosen)));
}

Result<ojson> pick_download_folder(AppState& state, AppHandle& app, bool make_default) {
  auto chosen = TRY(app.dialogs().pick_folders("Choose a download folder", /*multiple=*/false));
  if (!chosen || chosen->empty()) return ojson(nullptr);
  const fs::path folder = TRY(state.grants->grant_download_folder(chosen->front()));
  const std::string text = path_display_text(folder);
  if (make_default) {
    auto guard = state.db->lock();
    AppSettings settings = TRY(load_settings(guard));
    settings.download_dir = text;
    TRY_VOID(save_settings(guard, settings));
  }
  return ojson(text);
}

Outcome pick_upload_files_entry(AppState& state, CommandContext& ctx) {
  return reply(grant_chosen(state, ctx.app.dialogs().pick_files("Choose files to upload", /*multiple=*/true, {})));
}

Outcome pick_upload_folders_entry(AppState& state, CommandContext& ctx) {
  return reply(grant_chosen(state, ctx.app.dialogs().pick_folders("Choose folders to upload", /*multiple=*/true)));
}

Outcome pick_download_folder_entry(AppState& state, CommandContext& ctx) {
  auto make_default = ARG(bool, "makeDefault");
  return reply(pick_download_folder(state, ctx.app, make_default));
}

}  // namespace

std::span<const Command> pickers_commands() {
  static const Command entries[] = {
      {"pick_upload_files", pick_upload_files_entry},
      {"pick_upload_folders", pick_upload_folders_entry},
      {"pick_download_folder", pick_download_folder_entry},
  };
  return entries;
}

}  // namespace orvane

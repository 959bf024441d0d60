// The export and import commands: each decodes its arguments and calls the
// profile exchange (exchange/) with the shared AppState's database,
// credential store, dialogs and pending imports; an applied import evicts
// the cached clients of the profiles it wrote.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "aws/client_cache.hpp"
#include "commands/command_table.hpp"
#include "exchange/profile_export.hpp"
#include "exchange/profile_import.hpp"
#include "lib/app_handle.hpp"
#include "lib/command_args.hpp"
#include "lib/secret_wipe.hpp"
#include "state/app_state.hpp"

namespace orvane {

namespace {

Outcome export_profiles_entry(AppState& state, CommandContext& ctx) {
  auto args = ARG(ExportArgs, "args");
  return reply(export_profiles(*state.db, ctx.app.dialogs(), args));
}

// The arguments hold both passwords, so they are moved into export_backup instead of copied.
Outcome export_backup_entry(AppState& state, CommandContext& ctx) {
  auto args = ARG(BackupArgs, "args");
  return reply(export_backup(*state.db, *state.secret_store, ctx.app.dialogs(), std::move(args)));
}

Outcome pick_import_file_entry(AppState& state, CommandContext& ctx) {
  // The current time is passed in, and the pick uses it to remove pending imports that have
  // expired.
  return reply(pick_import_file(state.pending_imports, ctx.app.dialogs(), std::chrono::steady_clock::now()));
}

Outcome cancel_import_entry(AppState& state, CommandContext& ctx) {
  auto token = ARG(Uuid, "token");
  // Gives no result to check, so the page gets an empty success whatever became of the token.
  cancel_import(state.pending_imports, token);
  return reply(Result<void>{});
}

Outcome preview_import_entry(AppState& state, CommandContext& ctx) {
  auto token = ARG(Uuid, "token");
  auto password_text = OPT_ARG(std::string, "password");
  // Stays empty when the page sent no password, which leaves it to preview_import to decide
  // whether one is needed.
  std::optional<SecretString> password;
  if (password_text) {
    password = SecretString(*password_text);
    // Must follow the construction of the SecretString, which reads this text; wiping keeps the
    // plain password from lingering in the decoded argument.
    wipe_string(*password_text);
  }
  return reply(preview_import(state.pending_imports, *state.db, token, std::move(password)));
}

Outcome apply_import_entry(AppState& state, CommandContext& ctx) {
  auto token = ARG(Uuid, "token");
  auto decisions = ARG(std::vector<ImportDecision>, "decisions");
  auto options = ARG(ImportOptions, "options");
  auto applied = apply_import(state.pending_imports, *state.db, *state.secret_store, token, decisions, options);
  // The error is rewrapped because applied carries a different value type from the JSON reply.
  // Returning here also means a failed import evicts no clients.
  if (!applied) return reply(Result<nlohmann::ordered_json>(fail(std::move(applied).error())));
  // The written profiles' cached clients hold their old settings.
  if (state.clients) {
    // Runs after apply_import has returned, so a client built from now on sees the stored new
    // settings.
    for (const auto& id : applied->written_ids) state.clients->evict_profile_clients(id);
  }
  // Only the summary goes to the page; written_ids serves the eviction above and is not sent.
  return reply(Result<nlohmann::ordered_json>(std::move(applied->summary)));
}

}  // namespace

// Pairs the names the page calls with their entry functions; static storage keeps the returned
// span valid.
std::span<const Command> import_export_commands() {
  static const Command entries[] = {
      {"export_profiles", export_profiles_entry},   {"export_backup", export_backup_entry},
      {"pick_import_file", pick_import_file_entry}, {"cancel_import", cancel_import_entry},
      {"preview_import", preview_import_entry},     {"apply_import", apply_import_entry},
  };
  return entries;
}

}  // namespace orvane

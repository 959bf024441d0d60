/*
 * Binds each profile and group command name to an entry function. An entry reads its arguments
 * from the context, passes them with the database, and where needed the secret store, to a
 * function that does the work, and wraps the result with reply. Entries that change or remove a
 * profile also drop its cached clients, but not until the change has succeeded. The table at the
 * end is what the rest of the program gets to see.
 */
#include "aws/client_cache.hpp"
#include "aws/connection_test.hpp"
#include "commands/command_table.hpp"
#include "lib/app_handle.hpp"
#include "lib/command_args.hpp"
#include "profiles/profile_creation.hpp"
#include "profiles/profile_records.hpp"
#include "state/app_state.hpp"

namespace orvane {

// --- Command entries --------------------------------------------------------------------

namespace {

using ojson = nlohmann::ordered_json;

// A changed or removed profile's cached clients hold its old settings.
void evict(AppState& state, const Uuid& id) {
  // The client cache may be absent, and then there is nothing to evict.
  if (state.clients) state.clients->evict_profile_clients(id);
}

Outcome list_profiles_entry(AppState& state, CommandContext&) {
  // Without a client cache the list is still answered, with no profile counted as active.
  std::vector<Uuid> active = state.clients ? state.clients->active_profile_ids() : std::vector<Uuid>{};
  return reply(list_profiles(*state.db, *state.secret_store, active));
}

Outcome create_profile_entry(AppState& state, CommandContext& ctx) {
  auto input = ARG(ProfileInput, "input");
  auto credentials = OPT_ARG(SecretArg, "credentials");
  // Stays empty when no credentials were given, so create_profile can tell a profile without keys
  // from one with them.
  std::optional<SecretMaterial> keys;
  if (credentials) keys = std::move(credentials->value);
  return reply(create_profile(*state.db, *state.secret_store, std::move(input), std::move(keys)));
}

Outcome update_profile_entry(AppState& state, CommandContext& ctx) {
  auto id = ARG(Uuid, "id");
  auto input = ARG(ProfileInput, "input");
  auto credentials = OPT_ARG(CredentialUpdate, "credentials");
  // An absent credentials argument is passed on as a default-constructed CredentialUpdate.
  auto updated = update_profile(*state.db, *state.secret_store, id, std::move(input),
                                credentials ? std::move(*credentials) : CredentialUpdate{});
  // A failed update leaves the cached clients in place. This has to come before the reply, which
  // moves the result away.
  if (updated) evict(state, id);
  return reply(std::move(updated));
}

Outcome delete_profile_entry(AppState& state, CommandContext& ctx) {
  auto id = ARG(Uuid, "id");
  auto deleted = delete_profile(*state.db, *state.secret_store, id);
  // As with an update, clients are dropped after a successful delete and kept after a failed one.
  if (deleted) evict(state, id);
  return reply(std::move(deleted));
}

Outcome duplicate_profile_entry(AppState& state, CommandContext& ctx) {
  auto id = ARG(Uuid, "id");
  return reply(duplicate_profile(*state.db, *state.secret_store, id));
}

Outcome reorder_profiles_entry(AppState& state, CommandContext& ctx) {
  auto ids = ARG(std::vector<Uuid>, "ids");
  return reply(reorder_profiles(*state.db, ids));
}

Outcome set_default_profile_entry(AppState& state, CommandContext& ctx) {
  // The id is optional, and a call without one passes the empty value on to set_default_profile.
  auto id = OPT_ARG(Uuid, "id");
  return reply(set_default_profile(*state.db, id));
}

Outcome reveal_credentials_entry(AppState& state, CommandContext& ctx) {
  auto id = ARG(Uuid, "id");
  return reply(reveal_credentials(*state.db, *state.secret_store, ctx.app.dialogs(), id));
}

Outcome test_connection_entry(AppState& state, CommandContext& ctx) {
  auto args = ARG(TestConnectionArgs, "args");
  return reply(test_connection(*state.db, *state.secret_store, std::move(args)));
}

Outcome discover_aws_cli_profiles_entry(AppState&, CommandContext&) { return reply(discover_aws_cli_profiles()); }

Outcome import_aws_cli_profiles_entry(AppState& state, CommandContext& ctx) {
  auto items = ARG(std::vector<CliImportItem>, "items");
  auto created = import_aws_cli_profiles(*state.db, *state.secret_store, items);
  // The import yields profile records while the reply carries JSON, so an error has to be moved
  // into a result of the other type.
  if (!created) return reply(Result<ojson>(fail(created.error())));
  // Starting from an explicit array makes an import of no items answer [] instead of null.
  ojson out = ojson::array();
  for (const auto& profile : *created) out.push_back(profile_to_value(profile));
  return reply(Result<ojson>(std::move(out)));
}

Outcome save_group_entry(AppState& state, CommandContext& ctx) {
  auto group = ARG(GroupInput, "group");
  return reply(save_group(*state.db, std::move(group)));
}

Outcome delete_group_entry(AppState& state, CommandContext& ctx) {
  auto id = ARG(Uuid, "id");
  return reply(delete_group(*state.db, id));
}

}  // namespace

std::span<const Command> profiles_commands() {
  // Static, because the returned span points into this array and must stay valid after the call.
  static const Command entries[] = {
      {"list_profiles", list_profiles_entry},
      {"create_profile", create_profile_entry},
      {"update_profile", update_profile_entry},
      {"delete_profile", delete_profile_entry},
      {"duplicate_profile", duplicate_profile_entry},
      {"reorder_profiles", reorder_profiles_entry},
      {"set_default_profile", set_default_profile_entry},
      {"reveal_credentials", reveal_credentials_entry},
      {"test_connection", test_connection_entry},
      {"discover_aws_cli_profiles", discover_aws_cli_profiles_entry},
      {"import_aws_cli_profiles", import_aws_cli_profiles_entry},
      {"save_group", save_group_entry},
      {"delete_group", delete_group_entry},
  };
  return entries;
}

}  // namespace orvane

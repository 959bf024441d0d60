/*
 * Turns profile forms and chosen AWS CLI profiles into stored records, and renumbers the list
 * after a reorder. An import matches each chosen name against the discovery result, builds a form
 * from the match and hands it to create_profile_record without keys, so both ways in share the
 * same checks and numbering. Creation depends on its order: checks first, then the credential
 * store, then the row. Reordering stands apart and works under its caller's lock.
 */
#include "profiles/profile_creation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "lib/command_args.hpp"
#include "runtime/runtime.hpp"
#include "storage/repository.hpp"

namespace orvane {

// A null `name` counts as present and fails as a type mismatch, while a null `displayName` reads
// as absent. A blank display name is kept here; cli_import_input replaces it.
std::expected<CliImportItem, std::string> CliImportItem::from_arg(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct CliImportItem"));
  CliImportItem item;
  auto name = value.find("name");
  if (name == value.end()) return std::unexpected("missing field `name`");
  if (!name->is_string()) return std::unexpected(json_type_mismatch(*name, "a string"));
  item.name = name->get<std::string>();
  if (auto display = value.find("displayName"); display != value.end() && !display->is_null()) {
    if (!display->is_string()) return std::unexpected(json_type_mismatch(*display, "a string"));
    item.display_name = display->get<std::string>();
  }
  return item;
}

SecretMaterial trim_secret_material(const SecretMaterial& secret) {
  SecretMaterial out;
  out.access_key_id = SecretString(trim_unicode(secret.access_key_id.view()));
  out.secret_access_key = SecretString(trim_unicode(secret.secret_access_key.view()));
  if (secret.session_token) {
    // `token` only views the bytes of `secret`, so they must stay alive until the SecretString is
    // built from it.
    std::string_view token = trim_unicode(secret.session_token->view());
    if (!token.empty()) out.session_token = SecretString(token);
  }
  return out;
}

Result<Profile> create_profile_record(Database& db, CredentialStore& store, ProfileInput input,
                                      std::optional<SecretMaterial> secret) {
  auto normalized = TRY(normalize_profile_input(std::move(input)));

  Profile profile;
  profile.id = Uuid::new_v4();
  profile.created_at = profile.updated_at = now_utc();
  apply_profile_input(profile, normalized, profile.updated_at);

  std::optional<SecretMaterial> keys;
  if (secret) {
    keys = trim_secret_material(*secret);
    secret.reset();  // SecretStrings wipe themselves when released
  }
  // Runs before the store is touched, so a refusal here leaves nothing to undo.
  TRY_VOID(require_profile_credentials(profile, keys ? &*keys : nullptr));

  bool saved = false;
  if (keys && uses_stored_keys(profile.auth)) {
    StoredSecret stored = stored_keys_for(profile, std::move(*keys));
    TRY_VOID(store.save_profile_secret(profile.id, stored));
    saved = true;
    // Read from `stored.keys` because `*keys` has been moved from, and set before the insert so
    // that the row carries the hint.
    profile.credential_hint = credential_hint_of(stored.keys);
  }
  keys.reset();

  auto guard = db.lock();
  auto stored = load_profiles<ProfileJsonCodec>(guard);
  Result<void> inserted;
  if (stored) {
    std::int64_t next = 0;
    if (!stored->empty()) {
      // Deletions leave gaps, so the highest value counts, not the number of profiles: with sort
      // orders 0 and 5 the new one follows 5.
      auto highest = std::max_element(stored->begin(), stored->end(), [](const Profile& a, const Profile& b) {
        return a.sort_order < b.sort_order;
      });
      next = next_sort_order(highest->sort_order);
    }
    profile.sort_order = next;
    inserted = insert_profile_row<ProfileJsonCodec>(guard, profile);
    if (inserted) return profile;
  } else {
    // A failed load takes the same way out as a failed insert, so keys already saved are removed
    // in both cases.
    inserted = fail(stored.error());
  }
  // The row is missing: take the keys back out so none are left without it.
  if (saved) (void)store.delete_profile_secret(profile.id);
  return fail(inserted.error());
}

Result<void> apply_profile_order(Database::Guard& guard, const std::vector<Uuid>& ids) {
  auto profiles = TRY(load_profiles<ProfileJsonCodec>(guard));
  order_profiles_by_ids(profiles, ids);
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    auto position = static_cast<std::int64_t>(i);
    // With A, B, C at 0, 1, 2 and `ids` naming only B, the order becomes B, A, C: B and A are
    // rewritten, C keeps 2 and is skipped.
    if (profiles[i].sort_order == position) continue;
    profiles[i].sort_order = position;
    TRY_VOID(update_profile_row<ProfileJsonCodec>(guard, profiles[i]));
  }
  return {};
}

ProfileInput cli_import_input(const CliImportItem& item, const CliProfileInfo& discovered) {
  ProfileInput input;
  if (item.display_name && !trim_unicode(*item.display_name).empty()) {
    input.name = *item.display_name;
  } else {
    input.name = "AWS \u00b7 " + discovered.name;
  }
  if (discovered.kind == CliProfileKind::Sso) {
    input.auth = auth::Sso{discovered.name};
  } else {
    input.auth = auth::AwsCliProfile{discovered.name};
  }
  // An endpoint with another scheme is left out, so the profile has none and means AWS.
  if (discovered.endpoint_url && !discovered.endpoint_url->empty() &&
      (discovered.endpoint_url->starts_with("https://") || discovered.endpoint_url->starts_with("http://"))) {
    input.endpoint = *discovered.endpoint_url;
    input.path_style = true;
    input.options.allow_insecure_http = discovered.endpoint_url->starts_with("http://");
  }
  return input;
}

Result<std::vector<Profile>> import_cli_profiles(Database& db, CredentialStore& store,
                                                 const std::vector<CliImportItem>& items,
                                                 const CliDiscovery& discovery) {
  std::vector<Profile> created;
  for (const auto& item : items) {
    auto found = std::find_if(discovery.profiles.begin(), discovery.profiles.end(),
                              [&](const CliProfileInfo& p) { return p.name == item.name; });
    if (found == discovery.profiles.end()) {
      return fail(AppError::make(ErrorCode::NotFound, fmt::format("AWS CLI profile \"{}\" was not found.", item.name)));
    }
    // No keys are passed because the two auth kinds an import produces never read stored ones.
    // Each call takes the database lock anew and sees the rows before it, so sort positions follow
    // item order.
    created.push_back(TRY(create_profile_record(db, store, cli_import_input(item, *found), std::nullopt)));
  }
  return created;
}

Result<std::vector<Profile>> import_aws_cli_profiles(Database& db, CredentialStore& store,
                                                     const std::vector<CliImportItem>& items,
                                                     const sdk::Environment& env) {
  // Result needs a value before the try block; this one is overwritten once discovery returns.
  Result<CliDiscovery> discovery = fail(AppError::make(ErrorCode::Internal, "discovery did not run"));
  try {
    discovery = rt::run_blocking([&env] { return read_cli_profiles(env); });
  } catch (const std::exception& e) {
    return fail(AppError::with_message(ErrorCode::Internal, e.what()));
  }
  if (!discovery) return fail(discovery.error());
  return import_cli_profiles(db, store, items, *discovery);
}

}  // namespace orvane

#include "profiles/profile_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "credentials/system_credential_store.hpp"
#include "lib/app_handle.hpp"
#include "lib/command_args.hpp"
#include "lib/log.hpp"
#include "lib/secret_wipe.hpp"
#include "profiles/cli_discovery.hpp"
#include "profiles/profile_creation.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"
#include "storage/repository.hpp"
#include "storage/settings.hpp"

namespace orvane {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "orvane_lib::commands::profiles";  // the log filter's name for these lines
constexpr std::size_t kMaxNameChars = 120;
// The store's own texts for a value that can no longer be read; the user is
// told to re-enter the keys, so such a value must not block replacing them.
constexpr std::string_view kReenterKeys = "Re-enter the keys for this profile.";

std::expected<std::string, std::string> required_text(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(json_type_mismatch(*it, "a string"));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(json_type_mismatch(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::optional<Uuid>, std::string> optional_uuid(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<Uuid>{};
  auto id = ArgDecoder<Uuid>::decode(*it);
  if (!id) return std::unexpected(std::move(id).error());
  return std::optional<Uuid>(*id);
}

bool unreadable_value(const AppError& error) {
  return error.code == ErrorCode::CredentialStore && error.message.find(kReenterKeys) != std::string::npos;
}

// The first `max_chars` Unicode scalar values of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

ojson secret_to_value(const SecretMaterial& secret) {
  ojson out;
  out["accessKeyId"] = std::string(secret.access_key_id.view());
  out["secretAccessKey"] = std::string(secret.secret_access_key.view());
  if (secret.session_token) out["sessionToken"] = std::string(secret.session_token->view());
  return out;
}

bool is_temporary(const AuthConfig& auth) { return std::holds_alternative<auth::Temporary>(auth); }

// Puts `previous` back as the profile's keys (none: removes the entry).
// Best effort: the caller is already reporting a failure.
void restore_keys(CredentialStore& store, const Uuid& id, const std::optional<StoredSecret>& previous) {
  if (previous) {
    (void)store.save_profile_secret(id, *previous);
  } else {
    (void)store.delete_profile_secret(id);
  }
}

// Runs `work` inside one transaction: all its writes or none.
template <class F>
Result<void> in_transaction(Database::Guard& guard, F&& work) {
  TRY_VOID(guard.begin());
  auto done = work();
  if (!done) {
    (void)guard.rollback();
    return done;
  }
  return guard.commit();
}

}  // namespace

// --- Argument readers --------------------------------------------------------

std::expected<SecretArg, std::string> SecretArg::from_arg(const json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct SecretMaterial"));
  SecretArg out;
  auto id = required_text(value, "accessKeyId");
  if (!id) return std::unexpected(id.error());
  auto secret = required_text(value, "secretAccessKey");
  if (!secret) return std::unexpected(secret.error());
  auto token = optional_text(value, "sessionToken");
  if (!token) return std::unexpected(token.error());
  out.value.access_key_id = SecretString(*id);
  out.value.secret_access_key = SecretString(*secret);
  if (*token) out.value.session_token = SecretString(**token);
  // The std::string copies hold key bytes: wipe them before they are freed.
  for (std::string* s : {&*id, &*secret}) wipe_bytes(s->data(), s->size());
  if (*token) wipe_bytes((*token)->data(), (*token)->size());
  return out;
}

std::expected<CredentialUpdate, std::string> CredentialUpdate::from_arg(const json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "internally tagged enum CredentialUpdate"));
  auto tag = value.find("action");
  if (tag == value.end()) return std::unexpected("missing field `action`");
  if (!tag->is_string()) return std::unexpected(json_type_mismatch(*tag, "variant identifier"));
  const auto& action = tag->get_ref<const std::string&>();
  CredentialUpdate out;
  if (action == "keep") {
    out.action = Action::Keep;
  } else if (action == "clear") {
    out.action = Action::Clear;
  } else if (action == "replace") {
    out.action = Action::Replace;
    auto keys = value.find("credentials");
    if (keys == value.end()) return std::unexpected("missing field `credentials`");
    auto secret = SecretArg::from_arg(*keys);
    if (!secret) return std::unexpected(secret.error());
    out.credentials = std::move(secret->value);
  } else {
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `keep`, `replace`, `clear`", action));
  }
  return out;
}

std::expected<TestConnectionArgs, std::string> TestConnectionArgs::from_arg(const json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct TestConnectionArgs"));
  TestConnectionArgs out;
  auto id = optional_uuid(value, "profileId");
  if (!id) return std::unexpected(id.error());
  out.profile_id = *id;
  if (auto it = value.find("input"); it != value.end() && !it->is_null()) {
    auto input = ProfileInput::from_arg(*it);
    if (!input) return std::unexpected(input.error());
    out.input = std::move(*input);
  }
  if (auto it = value.find("credentials"); it != value.end() && !it->is_null()) {
    auto secret = SecretArg::from_arg(*it);
    if (!secret) return std::unexpected(secret.error());
    out.credentials = std::move(secret->value);
  }
  auto bucket = optional_text(value, "bucket");
  if (!bucket) return std::unexpected(bucket.error());
  out.bucket = *bucket;
  return out;
}

std::expected<GroupInput, std::string> GroupInput::from_arg(const json& value) {
  if (!value.is_object()) return std::unexpected(json_type_mismatch(value, "struct GroupInput"));
  GroupInput out;
  auto id = optional_uuid(value, "id");
  if (!id) return std::unexpected(id.error());
  out.id = *id;
  auto name = required_text(value, "name");
  if (!name) return std::unexpected(name.error());
  out.name = std::move(*name);
  if (auto it = value.find("collapsed"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected(json_type_mismatch(*it, "a boolean"));
    out.collapsed = it->get<bool>();
  }
  return out;
}

// --- Listing -------------------------------------------------------------------

Result<ojson> list_profiles(Database& db, const CredentialStore& store, const std::vector<Uuid>& active_ids) {
  std::vector<Profile> profiles;
  std::vector<ProfileGroup> groups;
  AppSettings settings;
  {
    auto guard = db.lock();
    profiles = TRY(load_profiles<ProfileJsonCodec>(guard));
    groups = TRY(load_groups(guard));
    settings = TRY(load_settings(guard));
  }
  ojson out;
  out["profiles"] = ojson::array();
  for (const auto& profile : profiles) {
    auto value = profile_to_value(profile);
    value["isDefault"] = settings.default_profile_id == std::optional<Uuid>(profile.id);
    out["profiles"].push_back(std::move(value));
  }
  out["groups"] = ojson::array();
  for (const auto& group : groups) out["groups"].push_back(group_to_json(group));
  out["activeIds"] = ojson::array();
  for (const auto& id : active_ids) out["activeIds"].push_back(id.to_string());
  out["credentialStore"] = std::string(store.credential_store_name());
  return out;
}

// --- Creation and update -------------------------------------------------------

Result<ojson> create_profile(Database& db, CredentialStore& store, ProfileInput input,
                             std::optional<SecretMaterial> credentials) {
  auto profile = TRY(create_profile_record(db, store, std::move(input), std::move(credentials)));
  return profile_to_value(profile);
}

Result<ojson> update_profile(Database& db, CredentialStore& store, const Uuid& id, ProfileInput input,
                             CredentialUpdate credentials) {
  auto normalized = TRY(normalize_profile_input(std::move(input)));
  Profile updated;
  {
    auto guard = db.lock();
    updated = TRY(load_profile<ProfileJsonCodec>(guard, id));
    const std::string old_binding = endpoint_binding(updated.endpoint);
    apply_profile_input(updated, normalized, now_utc());
    const bool keeps_keys = uses_stored_keys(updated.auth);
    const std::string new_binding = endpoint_binding(updated.endpoint);

    // New keys are checked before the store is touched.
    std::optional<SecretMaterial> new_keys;
    if (credentials.action == CredentialUpdate::Action::Replace && keeps_keys) {
      new_keys = trim_secret_material(*credentials.credentials);
      TRY_VOID(validate_secret_material(*new_keys, is_temporary(updated.auth)));
    }
    credentials.credentials.reset();

    // Kept keys are rewritten when the user moves the connection to another
    // endpoint (they follow it) or when it is no longer temporary (its
    // session token goes).
    const bool rewrites_kept =
        credentials.action == CredentialUpdate::Action::Keep && keeps_keys && updated.credential_hint &&
        (old_binding != new_binding || (!is_temporary(updated.auth) && updated.credential_hint->has_session_token));

    // The keys stored before, read whenever the store is about to change so
    // that any later failure can put them back.
    const bool changes_store = credentials.action != CredentialUpdate::Action::Keep ||
                               (!keeps_keys && updated.credential_hint.has_value()) || rewrites_kept;
    std::optional<StoredSecret> previous;
    if (changes_store) {
      auto read = store.load_profile_secret(id);
      if (read) {
        previous = std::move(*read);
      } else if (!unreadable_value(read.error()) || credentials.action == CredentialUpdate::Action::Keep) {
        return fail(read.error());
      }
      // An unreadable value holds nothing to keep: replacing or clearing it
      // is how the user repairs it.
    }
    bool store_changed = false;
    auto undo = [&](AppError error) -> Result<ojson> {
      if (store_changed) restore_keys(store, id, previous);
      return fail(std::move(error));
    };

    if (credentials.action == CredentialUpdate::Action::Clear) {
      store_changed = true;
      if (auto removed = store.delete_profile_secret(id); !removed) return undo(removed.error());
      updated.credential_hint.reset();
    } else if (new_keys) {
      store_changed = true;
      // A split value that fails partway leaves a mix of parts behind;
      // undo writes the previous value back whole.
      StoredSecret stored = stored_keys_for(updated, std::move(*new_keys));
      new_keys.reset();
      if (auto saved = store.save_profile_secret(id, stored); !saved) return undo(saved.error());
      updated.credential_hint = credential_hint_of(stored.keys);
    } else if (rewrites_kept && previous) {
      StoredSecret kept = *previous;
      // The binding moves only with keys that were bound to where the
      // connection pointed: keys an import left behind for another endpoint
      // stay bound there.
      if (kept.endpoint == old_binding) kept.endpoint = new_binding;
      if (!is_temporary(updated.auth)) kept.keys.session_token.reset();
      if (kept != *previous) {
        store_changed = true;
        if (auto saved = store.save_profile_secret(id, kept); !saved) return undo(saved.error());
      }
      updated.credential_hint = credential_hint_of(kept.keys);
    }
    if (!keeps_keys && updated.credential_hint) {
      store_changed = true;
      if (auto removed = store.delete_profile_secret(id); !removed) return undo(removed.error());
      updated.credential_hint.reset();
    }

    if (auto present = require_profile_credentials(updated, nullptr); !present) return undo(present.error());
    if (auto written = update_profile_row<ProfileJsonCodec>(guard, updated); !written) return undo(written.error());
  }
  return profile_to_value(updated);
}

// --- Deletion, duplication, order, default --------------------------------------

Result<void> delete_profile(Database& db, CredentialStore& store, const Uuid& id) {
  {
    auto guard = db.lock();
    auto profile = TRY(load_profile<ProfileJsonCodec>(guard, id));
    std::optional<StoredSecret> previous;
    // Keys may be stored whatever the kind and hint say (an import's replace
    // clears the hint and leaves them), so they are always deleted; a missing
    // entry deletes as success. Kept first so that a row delete that fails
    // does not leave the profile without its keys; an unreadable value has
    // nothing to keep.
    Result<void> removed;
    if (auto read = store.load_profile_secret(id)) {
      previous = std::move(*read);
    } else if (!unreadable_value(read.error())) {
      // A store that could not be read (a keyring whose unlock prompt was
      // dismissed) is not asked again: each ask would show the prompt again.
      removed = fail(read.error());
    }
    // The entry an earlier version stored under this id holds the full
    // secret too (adoption copies it and leaves it): it goes with the
    // profile, first, since it is never put back.
    if (removed) removed = store.delete_unbound_profile_secret(id);
    if (removed) removed = store.delete_profile_secret(id);
    if (!removed) {
      // A profile with no reason to hold keys stays deletable without a
      // reachable credential store.
      const bool has_keys =
          uses_stored_keys(profile.auth) || profile.credential_hint.has_value() || previous.has_value();
      if (has_keys) return fail(removed.error());
      log::warn(kLogTarget, "the credential store could not be reached to delete a profile's keys",
                {{"profile", id.to_string()}, {"error", removed.error().message}});
    }
    auto deleted = [&]() -> Result<void> {
      auto statement = TRY(guard.prepare("DELETE FROM profiles WHERE id = ?1"));
      TRY_VOID(statement.bind_text(1, id.to_string()));
      return statement.run();
    }();
    if (!deleted) {
      if (previous) (void)store.save_profile_secret(id, *previous);
      return fail(deleted.error());
    }
    auto settings = TRY(load_settings(guard));
    bool changed = false;
    if (settings.default_profile_id == std::optional<Uuid>(id)) {
      settings.default_profile_id.reset();
      changed = true;
    }
    if (settings.last_location && settings.last_location->profile_id == id) {
      settings.last_location.reset();
      changed = true;
    }
    if (changed) TRY_VOID(save_settings(guard, settings));
  }
  return {};
}

Result<ojson> duplicate_profile(Database& db, CredentialStore& store, const Uuid& id) {
  Profile source;
  {
    auto guard = db.lock();
    source = TRY(load_profile<ProfileJsonCodec>(guard, id));
  }
  ProfileInput input;
  input.name = cut_chars(source.name + " copy", kMaxNameChars);
  input.region = source.region;
  input.endpoint = source.endpoint;
  input.auth = source.auth;
  input.default_bucket = source.default_bucket;
  input.default_prefix = source.default_prefix;
  input.path_style = source.path_style;
  input.group_id = source.group_id;
  input.color = source.color;
  input.options = source.options;

  // The copy's keys keep the source's binding: keys bound to another
  // endpoint stay unusable in the copy too.
  std::optional<StoredSecret> keys;
  if (uses_stored_keys(source.auth)) keys = TRY(store.load_profile_secret(id));
  auto normalized = TRY(normalize_profile_input(std::move(input)));

  Profile copy;
  copy.id = Uuid::new_v4();
  copy.created_at = copy.updated_at = now_utc();
  apply_profile_input(copy, normalized, copy.updated_at);
  copy.sort_order = source.sort_order;
  if (keys) {
    TRY_VOID(store.save_profile_secret(copy.id, *keys));
    copy.credential_hint = credential_hint_of(keys->keys);
    keys.reset();
  }

  auto guard = db.lock();
  if (auto inserted = insert_profile_row<ProfileJsonCodec>(guard, copy); !inserted) {
    if (copy.credential_hint) (void)store.delete_profile_secret(copy.id);
    return fail(inserted.error());
  }
  auto profiles = TRY(load_profiles<ProfileJsonCodec>(guard));
  std::vector<Uuid> order;
  order.reserve(profiles.size());
  for (const auto& p : profiles) {
    if (p.id != copy.id) order.push_back(p.id);
  }
  auto after = std::find(order.begin(), order.end(), id);
  order.insert(after == order.end() ? order.end() : after + 1, copy.id);
  TRY_VOID(in_transaction(guard, [&] { return apply_profile_order(guard, order); }));
  auto stored = TRY(load_profile<ProfileJsonCodec>(guard, copy.id));
  return profile_to_value(stored);
}

Result<void> reorder_profiles(Database& db, const std::vector<Uuid>& ids) {
  auto guard = db.lock();
  return in_transaction(guard, [&] { return apply_profile_order(guard, ids); });
}

Result<void> set_default_profile(Database& db, const std::optional<Uuid>& id) {
  auto guard = db.lock();
  if (id) TRY_VOID(load_profile<ProfileJsonCodec>(guard, *id));
  auto settings = TRY(load_settings(guard));
  settings.default_profile_id = id;
  return save_settings(guard, settings);
}

// --- Keys stored before data folders were bound -----------------------------------

namespace {

constexpr std::string_view kAdopted = "unboundKeysAdopted";

// The profiles whose keys may wait for adoption, or none when the folder
// has adopted them already.
Result<std::optional<std::vector<Profile>>> profiles_to_adopt(Database& db) {
  auto guard = db.lock();
  if (TRY(load_setting_flag(guard, kAdopted))) return std::optional<std::vector<Profile>>();
  return std::optional<std::vector<Profile>>(TRY(load_profiles<ProfileJsonCodec>(guard)));
}

// The keyring's part of the adoption; takes no database lock.
Result<void> adopt_keys_of(const std::vector<Profile>& profiles, SystemCredentialStore& store) {
  for (const auto& profile : profiles) {
    if (!uses_stored_keys(profile.auth) || !profile.credential_hint) continue;
    // A value that cannot be read is left for the user to re-enter; it
    // must not hold up the others at every start.
    auto skip_unreadable = [&](const AppError& error) -> Result<void> {
      if (!unreadable_value(error)) return fail(error);
      log::warn(kLogTarget, "stored keys unreadable; not adopted", {{"profile", profile.id.to_string()}});
      return {};
    };
    auto bound = store.load_profile_secret(profile.id);
    if (!bound) {
      TRY_VOID(skip_unreadable(bound.error()));
      continue;
    }
    if (*bound) continue;
    auto unbound = store.read_unbound_profile_secret(profile.id);
    if (!unbound) {
      TRY_VOID(skip_unreadable(unbound.error()));
      continue;
    }
    // Keys that do not match what the profile shows are not its own (an
    // import left them behind): they are not adopted.
    if (!*unbound ||
        access_key_id_hint((*unbound)->access_key_id.view()) != profile.credential_hint->access_key_id_hint) {
      continue;
    }
    StoredSecret adopted{std::move(**unbound), endpoint_binding(profile.endpoint)};
    TRY_VOID(store.save_profile_secret(profile.id, adopted));
  }
  return {};
}

Result<void> mark_adopted(Database& db) {
  auto guard = db.lock();
  return set_setting_flag(guard, kAdopted);
}

}  // namespace

Result<void> adopt_unbound_keys(Database& db, SystemCredentialStore& store) {
  auto profiles = TRY(profiles_to_adopt(db));
  if (!profiles) return {};
  TRY_VOID(adopt_keys_of(*profiles, store));
  return mark_adopted(db);
}

namespace {

// The store while the keys of an earlier version are adopted: every entry
// operation waits until the adoption has ended, so that none reads "no
// keys" for keys about to be adopted or races the adoption's writes.
class AdoptionGate final : public CredentialStore {
 public:
  explicit AdoptionGate(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {}

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  Result<std::optional<StoredSecret>> load_profile_secret(const Uuid& id) override {
    wait();
    return store_->load_profile_secret(id);
  }
  Result<void> save_profile_secret(const Uuid& id, const StoredSecret& secret) override {
    wait();
    return store_->save_profile_secret(id, secret);
  }
  Result<void> delete_profile_secret(const Uuid& id) override {
    wait();
    return store_->delete_profile_secret(id);
  }
  Result<void> delete_unbound_profile_secret(const Uuid& id) override {
    wait();
    return store_->delete_unbound_profile_secret(id);
  }
  std::string_view credential_store_name() const override { return store_->credential_store_name(); }

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
  }

  std::shared_ptr<CredentialStore> store_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;  // guarded by mutex_
};

}  // namespace

std::shared_ptr<CredentialStore> adopt_unbound_keys_in_background(std::shared_ptr<Database> db,
                                                                 std::shared_ptr<SystemCredentialStore> store) {
  auto not_adopted = [](const AppError& error) {
    log::warn(kLogTarget, "stored keys of an earlier version not adopted; tried again at the next start",
              {{"error", std::string_view(error.message)}});
  };
  // The database is read here, before any command can run: a command holds
  // the database lock while it waits at the gate, so the task must not take
  // that lock until the gate is open.
  auto profiles = profiles_to_adopt(*db);
  if (!profiles) not_adopted(profiles.error());
  if (!profiles || !*profiles) return store;
  auto gate = std::make_shared<AdoptionGate>(store);
  rt::spawn([db = std::move(db), store = std::move(store), gate, profiles = std::move(**profiles), not_adopted] {
    auto adopted = adopt_keys_of(profiles, *store);
    gate->open();
    if (adopted) adopted = mark_adopted(*db);
    if (!adopted) not_adopted(adopted.error());
  });
  return gate;
}

// --- Reveal ----------------------------------------------------------------------

Result<ojson> reveal_credentials(Database& db, CredentialStore& store, Dialogs& dialogs, const Uuid& id) {
  Profile profile;
  {
    auto guard = db.lock();
    profile = TRY(load_profile<ProfileJsonCodec>(guard, id));
  }
  std::string message = fmt::format(
      "Orvane will show the secret access key for \"{}\". Make sure nobody can see your screen.", profile.name);
  if (!dialogs.confirm_warning("Reveal credentials?", message, "Reveal", "Cancel")) {
    return fail(AppError::make(ErrorCode::Cancelled, "The operation was cancelled."));
  }
  log::info(kLogTarget, "credentials revealed by user request", {{"profile", id.to_string()}});
  auto keys = TRY(store.load_profile_secret(id));
  if (!keys) return ojson(nullptr);
  return secret_to_value(keys->keys);
}

// --- Groups ---------------------------------------------------------------------------

Result<ojson> save_group(Database& db, GroupInput input) {
  std::string name(trim_unicode(input.name));
  if (name.empty() || !validate_profile_name(name)) {
    return fail(AppError::make(ErrorCode::InvalidInput, "Enter a group name (up to 120 characters)."));
  }
  auto guard = db.lock();
  auto groups = TRY(load_groups(guard));
  ProfileGroup group;
  auto existing = input.id ? std::find_if(groups.begin(), groups.end(),
                                          [&](const ProfileGroup& g) { return g.id == *input.id; })
                           : groups.end();
  if (existing != groups.end()) {
    group = *existing;
  } else {
    group.id = Uuid::new_v4();
    group.sort_order = 0;
    if (!groups.empty()) {
      auto highest = std::max_element(groups.begin(), groups.end(),
                                      [](const auto& a, const auto& b) { return a.sort_order < b.sort_order; });
      group.sort_order = next_sort_order(highest->sort_order);
    }
  }
  group.name = std::move(name);
  group.collapsed = input.collapsed;
  TRY_VOID(upsert_group(guard, group));
  return group_to_json(group);
}

Result<void> delete_group(Database& db, const Uuid& id) {
  auto guard = db.lock();
  return in_transaction(guard, [&] { return remove_group<ProfileJsonCodec>(guard, id); });
}

// --- AWS CLI ------------------------------------------------------------------------

Result<ojson> discover_aws_cli_profiles(const sdk::Environment& env) {
  Result<CliDiscovery> discovery = fail(AppError::make(ErrorCode::Internal, "discovery did not run"));
  try {
    discovery = rt::run_blocking([&env] { return read_cli_profiles(env); });
  } catch (const std::exception& e) {
    return fail(AppError::with_message(ErrorCode::Internal, e.what()));
  }
  if (!discovery) return fail(discovery.error());
  return cli_discovery_to_json(*discovery);
}

}  // namespace orvane

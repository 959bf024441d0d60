#include "credentials/system_credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <mutex>
#include <utility>

namespace orvane {
namespace {

// The one schema of every entry operation. Items carry the schema name as
// their "xdg:schema" attribute, but no lookup may match on it: gnome-keyring
// keeps that name inside the encrypted part of a keyring file, so in a
// keyring loaded locked from disk no item matches it, and a lookup that asks
// for it finds nothing and never prompts to unlock ("no keys" while the
// keys are there). Service, account and folder identify an entry alone.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.holvern.orvane.Credential",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

// What the user can do about a failure, by its cause. The store's own
// message names the cause in the store's words; this says it in the user's
// and names the fix. Linux keeps keys in the Secret Service (gnome-keyring,
// KeePassXC and others serve it on the session bus).
constexpr std::string_view kNoServiceHint =
    "No Secret Service answers on the D-Bus session bus, and Orvane keeps keys only there. "
    "Install and start gnome-keyring (or another Secret Service provider, such as KeePassXC with its "
    "Secret Service integration) in your desktop session, then restart Orvane";
constexpr std::string_view kNoKeyringHint =
    "The Secret Service has no default keyring to keep keys in: creating one was cancelled, or its "
    "password prompt could not be shown (no display). Create or unlock a default keyring (for example "
    "\"Login\" in Passwords and Keys) in your desktop session and try again";
constexpr std::string_view kLockedHint =
    "The keyring is locked and its unlock prompt was dismissed or could not be shown. Unlock the keyring "
    "(in Passwords and Keys, or by logging in to the desktop session) and try again";
constexpr std::string_view kRefusedHint =
    "The Secret Service refused Orvane access. Allow access in your keyring provider and try again";

std::string with_hint(std::string text, std::string_view hint) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return std::string(hint) + ".";
  return fmt::format("{}. {}.", text, hint);
}

// Sorts a libsecret or D-Bus failure into the store's failure kinds; the text
// is the store's message followed by the cause and the fix in plain words.
CredentialStoreError classify(const GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  CredentialStoreFailure kind = CredentialStoreFailure::PlatformFailure;
  std::string_view hint;
  if (error != nullptr) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
      kind = CredentialStoreFailure::NoStorageAccess;
      hint = kLockedHint;
    } else if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT) {
      // No default collection to keep entries in.
      kind = CredentialStoreFailure::NoDefaultStore;
      hint = kNoKeyringHint;
    } else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
      // The user dismissed the unlock prompt.
      kind = CredentialStoreFailure::NoStorageAccess;
      hint = kLockedHint;
    } else if (error->domain == G_DBUS_ERROR) {
      switch (error->code) {
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED:
          kind = CredentialStoreFailure::NoStorageAccess;
          hint = kRefusedHint;
          break;
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
          kind = CredentialStoreFailure::NoDefaultStore;
          hint = kNoServiceHint;
          break;
        case G_DBUS_ERROR_UNKNOWN_METHOD:
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
          // gnome-keyring's answer when the default collection ("login")
          // does not exist: its creation prompt was dismissed or could not
          // be shown.
          kind = CredentialStoreFailure::NoDefaultStore;
          hint = kNoKeyringHint;
          break;
        default:
          break;
      }
    } else if (error->domain == G_IO_ERROR) {
      // No session bus to reach a Secret Service on.
      hint = kNoServiceHint;
    }
  }
  CredentialStoreError failure;
  failure.kind = kind;
  failure.text = hint.empty() ? std::move(text) : with_hint(std::move(text), hint);
  return failure;
}

struct InitOutcome {
  std::once_flag once;
  std::optional<AppError> error;
  // The failure's text (the store's message, cause and fix) for the entry
  // operations that the failed initialisation blocks.
  std::string reason;
};

InitOutcome& init_outcome() {
  static InitOutcome outcome;
  return outcome;
}

// Runs the initialisation when needed; after a failed one, every entry
// operation fails here ("open the credential entry").
Result<void> open_entry() {
  if (init_system_credential_store()) return {};
  CredentialStoreError failure;
  failure.kind = CredentialStoreFailure::NoDefaultStore;
  failure.text = fmt::format("the Secret Service could not be reached when Orvane started: {}", init_outcome().reason);
  return fail(app_error_from_credential_store("open the credential entry", failure));
}

AppError locked_error(std::string_view action) {
  CredentialStoreError failure;
  failure.kind = CredentialStoreFailure::NoStorageAccess;
  // libsecret reports nothing here: the hint alone names the cause and the
  // fix, continuing the store's "Couldn't access platform storage: ".
  failure.text = std::string(kLockedHint) + ".";
  failure.text[0] = 't';
  return app_error_from_credential_store(action, failure);
}

// The items of one entry: those with this service and account and, when
// `folder` is given, that folder (without it, bound and unbound items both
// match). With `unlock`, locked items are unlocked first, which shows the
// keyring's unlock prompt; items the prompt did not unlock (dismissed, or no
// display to show it on) come back still locked. With `load_secrets`, the
// secrets of unlocked items are loaded too.
class EntryItems {
 public:
  static Result<EntryItems> find(const std::string& service, const std::string& account,
                                 const std::optional<std::string>& folder, bool unlock, bool load_secrets,
                                 std::string_view action) {
    GHashTable* attributes =
        folder ? secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), "folder",
                                         folder->c_str(), nullptr)
               : secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    int flags = SECRET_SEARCH_ALL;
    if (unlock) flags |= SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* raw = nullptr;
    EntryItems found;
    found.items_ = secret_service_search_sync(nullptr, schema(), attributes, static_cast<SecretSearchFlags>(flags),
                                              nullptr, &raw);
    g_hash_table_unref(attributes);
    ErrorPtr error(raw);
    if (error) return fail(app_error_from_credential_store(action, classify(error.get())));
    return found;
  }

  // As find, every item unlocked, or the locked-store error. An item that
  // was locked when it was found shows only hashed attributes ("folder"
  // among them only as "gkr:compat:hashed:folder"). libsecret 0.20 reads
  // them again after its unlock, but nothing promises that, and a bound item
  // taken for an unbound one would hand another folder its keys: the items
  // are found again once unlocked.
  static Result<EntryItems> find_unlocked(const std::string& service, const std::string& account,
                                          const std::optional<std::string>& folder, bool load_secrets,
                                          std::string_view action) {
    auto items = TRY(find(service, account, folder, /*unlock=*/false, load_secrets, action));
    if (!items.any_locked()) return items;
    if (TRY(find(service, account, folder, /*unlock=*/true, /*load_secrets=*/false, action)).any_locked()) {
      return fail(locked_error(action));
    }
    items = TRY(find(service, account, folder, /*unlock=*/false, load_secrets, action));
    if (items.any_locked()) return fail(locked_error(action));
    return items;
  }

  EntryItems(EntryItems&& other) noexcept : items_(std::exchange(other.items_, nullptr)) {}
  EntryItems& operator=(EntryItems&& other) noexcept {
    std::swap(items_, other.items_);
    return *this;
  }
  ~EntryItems() { g_list_free_full(items_, g_object_unref); }

  template <class F>
  void each(F&& visit) const {
    for (GList* it = items_; it != nullptr; it = it->next) visit(SECRET_ITEM(it->data));
  }
  bool any_locked() const {
    bool locked = false;
    each([&](SecretItem* item) { locked = locked || secret_item_get_locked(item); });
    return locked;
  }

 private:
  EntryItems() = default;
  GList* items_ = nullptr;
};

// Whether an unlocked item carries a data folder. A locked item shows only
// hashed attributes, so it must be unlocked before this is asked.
bool bound_item(SecretItem* item) {
  GHashTable* found = secret_item_get_attributes(item);
  const bool bound = found != nullptr && g_hash_table_contains(found, "folder");
  if (found != nullptr) g_hash_table_unref(found);
  return bound;
}

// The item label shown by keyring managers: "<account>.<service>".
std::string label_for(std::string_view account, std::string_view service) {
  return fmt::format("{}.{}", account, service);
}

// Removes the entry's items: those of `folder`, or with none the items that
// carry no folder. True when one was removed, false when there was none.
// libsecret's own clear skips locked items and reports them as nothing
// found, so the items are unlocked (the prompt) and removed one by one; one
// that stays locked fails the delete rather than staying behind unseen.
Result<bool> delete_items(const std::string& service, const std::string& account,
                          const std::optional<std::string>& folder) {
  auto items = TRY(EntryItems::find_unlocked(service, account, folder, /*load_secrets=*/false, "delete the credential"));
  bool removed = false;
  std::optional<AppError> failed;
  items.each([&](SecretItem* item) {
    if (failed || (!folder && bound_item(item))) return;
    GError* raw = nullptr;
    if (secret_item_delete_sync(item, nullptr, &raw)) {
      removed = true;
    } else {
      ErrorPtr error(raw);
      failed = app_error_from_credential_store("delete the credential", classify(error.get()));
    }
  });
  if (failed) return fail(std::move(*failed));
  return removed;
}

}  // namespace

Result<void> init_system_credential_store() {
  InitOutcome& outcome = init_outcome();
  std::call_once(outcome.once, [&] {
    GError* raw = nullptr;
    // Opening a session proves that a provider answers on the session bus;
    // the service object stays cached by libsecret for the process.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (service == nullptr) {
      CredentialStoreError failure = classify(error.get());
      if (failure.kind == CredentialStoreFailure::PlatformFailure && failure.text.find(kNoServiceHint) == std::string::npos) {
        failure.text = with_hint(std::move(failure.text), kNoServiceHint);
      }
      outcome.reason = failure.text;
      outcome.error = app_error_from_credential_store("initialize the system credential store", failure);
      return;
    }
    // Keep one reference for the life of the process, so that libsecret
    // does not reconnect for every operation.
    (void)service;
  });
  if (outcome.error) return fail(*outcome.error);
  return {};
}

Result<std::optional<SecretString>> SystemCredentialStore::read_store_entry(
    std::string_view account) {
  TRY_VOID(open_entry());
  std::string account_text(account);
  GError* raw = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", service_.c_str(),
                                         "account", account_text.c_str(), "folder", folder_.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error)
    return fail(app_error_from_credential_store("read the credential", classify(error.get())));
  if (value == nullptr) {
    // libsecret answers an item that stayed locked (its unlock prompt was
    // dismissed or could not be shown) as no item at all: that is the
    // keyring refusing access, not a missing entry.
    auto items = TRY(EntryItems::find(service_, account_text, folder_, /*unlock=*/false, /*load_secrets=*/false,
                                      "read the credential"));
    if (items.any_locked()) return fail(locked_error("read the credential"));
    return std::optional<SecretString>();
  }
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  SecretString out(std::string_view(bytes, length));
  // libsecret keeps values in its secure memory, which it wipes on release.
  secret_value_unref(value);
  return std::optional<SecretString>(std::move(out));
}

Result<void> SystemCredentialStore::write_store_entry(std::string_view account,
                                                      std::string_view bytes) {
  TRY_VOID(open_entry());
  std::string account_text(account);
  std::string label = label_for(account, service_);
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* raw = nullptr;
  gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &raw, "service",
      service_.c_str(), "account", account_text.c_str(), "folder", folder_.c_str(), nullptr);
  secret_value_unref(value);
  ErrorPtr error(raw);
  if (!stored || error) {
    CredentialStoreError failure = error ? classify(error.get()) : CredentialStoreError{};
    if (!error) {
      failure.kind = CredentialStoreFailure::PlatformFailure;
      failure.text = "the Secret Service did not store the item";
    }
    return fail(app_error_from_credential_store("save the credential", failure));
  }
  return {};
}

Result<bool> SystemCredentialStore::delete_store_entry(std::string_view account) {
  TRY_VOID(open_entry());
  return delete_items(service_, std::string(account), folder_);
}

Result<std::optional<StoredSecret>> SystemCredentialStore::load_profile_secret(
    const Uuid& profile_id) {
  return load_profile_secret_from(*this, profile_id);
}

namespace {

// The entries of the service that carry no "folder" attribute, read only.
// A lookup by service and account alone would also match bound entries, so
// the matching items are searched and those with a folder left out.
class UnboundEntries final : public EntryStore {
 public:
  explicit UnboundEntries(const std::string& service) : service_(service) {}

  Result<std::optional<SecretString>> read_store_entry(std::string_view account) override {
    TRY_VOID(open_entry());
    auto items = TRY(EntryItems::find_unlocked(service_, std::string(account), std::nullopt, /*load_secrets=*/true,
                                               "read the credential"));
    std::optional<SecretString> out;
    items.each([&](SecretItem* item) {
      if (out || bound_item(item)) return;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) return;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      out.emplace(std::string_view(bytes, length));
      secret_value_unref(value);
    });
    return out;
  }
  Result<void> write_store_entry(std::string_view, std::string_view) override {
    return fail(AppError::make(ErrorCode::Internal, "unbound credential entries are never written"));
  }
  Result<bool> delete_store_entry(std::string_view account) override {
    TRY_VOID(open_entry());
    return delete_items(service_, std::string(account), std::nullopt);
  }

 private:
  const std::string& service_;
};

}  // namespace

Result<std::optional<SecretMaterial>> SystemCredentialStore::read_unbound_profile_secret(const Uuid& profile_id) {
  UnboundEntries entries(service_);
  auto secret = TRY(load_profile_secret_from(entries, profile_id));
  if (!secret) return std::optional<SecretMaterial>();
  return std::optional<SecretMaterial>(std::move(secret->keys));
}

Result<void> SystemCredentialStore::delete_unbound_profile_secret(const Uuid& profile_id) {
  UnboundEntries entries(service_);
  return delete_profile_secret_from(entries, profile_id);
}

Result<void> SystemCredentialStore::save_profile_secret(const Uuid& profile_id,
                                                        const StoredSecret& secret) {
  return save_profile_secret_to(*this, profile_id, secret);
}

Result<void> SystemCredentialStore::delete_profile_secret(const Uuid& profile_id) {
  return delete_profile_secret_from(*this, profile_id);
}

}  // namespace orvane

#include "credentials/system_credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <mutex>

namespace orvane {
namespace {

// Items carry the schema name as their "xdg:schema" attribute; lookups match
// on it together with service and account.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.holvern.orvane.Credential",
                                       SECRET_SCHEMA_NONE,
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

// Whether an item of the entry exists but is locked. libsecret answers such
// an item as no item at all when the unlock prompt is dismissed or cannot be
// shown; that is the keyring refusing access, not a missing entry.
Result<bool> locked_item_exists(const std::string& service, const std::string& account,
                                const std::string& folder) {
  GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(), "account",
                                                   account.c_str(), "folder", folder.c_str(), nullptr);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(nullptr, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &raw);
  g_hash_table_unref(attributes);
  ErrorPtr error(raw);
  bool locked = false;
  for (GList* it = items; it != nullptr; it = it->next) {
    if (secret_item_get_locked(SECRET_ITEM(it->data))) locked = true;
  }
  g_list_free_full(items, g_object_unref);
  if (error) return fail(app_error_from_credential_store("read the credential", classify(error.get())));
  return locked;
}

AppError locked_error(std::string_view action) {
  CredentialStoreError failure;
  failure.kind = CredentialStoreFailure::NoStorageAccess;
  failure.text = with_hint("the keyring is locked", kLockedHint);
  return app_error_from_credential_store(action, failure);
}

// The item label shown by keyring managers: "<account>.<service>".
std::string label_for(std::string_view account, std::string_view service) {
  return fmt::format("{}.{}", account, service);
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
    if (TRY(locked_item_exists(service_, account_text, folder_))) return fail(locked_error("read the credential"));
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
  std::string account_text(account);
  GError* raw = nullptr;
  // FALSE without an error means nothing matched: that counts as removed.
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &raw, "service", service_.c_str(),
                                                "account", account_text.c_str(), "folder", folder_.c_str(),
                                                nullptr);
  ErrorPtr error(raw);
  if (error)
    return fail(app_error_from_credential_store("delete the credential", classify(error.get())));
  return removed != FALSE;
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
    std::string account_text(account);
    GHashTable* attributes = secret_attributes_build(schema(), "service", service_.c_str(), "account",
                                                     account_text.c_str(), nullptr);
    GError* raw = nullptr;
    GList* items = secret_service_search_sync(
        nullptr, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &raw);
    g_hash_table_unref(attributes);
    ErrorPtr error(raw);
    std::optional<SecretString> out;
    bool locked = false;
    for (GList* it = items; it != nullptr && !out; it = it->next) {
      SecretItem* item = SECRET_ITEM(it->data);
      GHashTable* found = secret_item_get_attributes(item);
      const bool bound = g_hash_table_contains(found, "folder");
      g_hash_table_unref(found);
      if (bound) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (value == nullptr) {
        locked = locked || secret_item_get_locked(item);
        continue;
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      out.emplace(std::string_view(bytes, length));
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (error) return fail(app_error_from_credential_store("read the credential", classify(error.get())));
    if (!out && locked) return fail(locked_error("read the credential"));
    return out;
  }
  Result<void> write_store_entry(std::string_view, std::string_view) override {
    return fail(AppError::make(ErrorCode::Internal, "unbound credential entries are read only"));
  }
  Result<bool> delete_store_entry(std::string_view) override {
    return fail(AppError::make(ErrorCode::Internal, "unbound credential entries are read only"));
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

Result<void> SystemCredentialStore::save_profile_secret(const Uuid& profile_id,
                                                        const StoredSecret& secret) {
  return save_profile_secret_to(*this, profile_id, secret);
}

Result<void> SystemCredentialStore::delete_profile_secret(const Uuid& profile_id) {
  return delete_profile_secret_from(*this, profile_id);
}

}  // namespace orvane

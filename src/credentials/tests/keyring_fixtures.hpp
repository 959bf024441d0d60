// Test support for the tests that run against the real Secret Service
// (gnome-keyring in a private session, see scripts/with-keyring.sh): the
// phase a two-phase shell test asks for, an entry as older versions wrote
// it, and an unlock from outside.
#pragma once

// Unlocking gnome-keyring from outside, as its own tools do, needs
// libsecret's D-Bus level (declared unstable).
#ifndef SECRET_API_SUBJECT_TO_CHANGE
#define SECRET_API_SUBJECT_TO_CHANGE 1
#endif

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "credentials/credential_store.hpp"
#include "credentials/secret_material.hpp"

namespace orvane::testing {

// The phase the driving shell script runs (ORVANE_KEYRING_PHASE), if any.
inline std::optional<std::string> keyring_phase() {
  const char* phase = ::getenv("ORVANE_KEYRING_PHASE");
  if (phase == nullptr) return std::nullopt;
  return std::string(phase);
}

// Writes an entry as versions before data folders were bound did: service
// and account only.
inline void write_unbound_entry(const Uuid& profile_id, const SecretMaterial& keys) {
  static const SecretSchema kOldSchema = {"com.holvern.orvane.Credential",
                                          SECRET_SCHEMA_NONE,
                                          {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                          0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  SecretString json = secret_material_to_json(keys);
  std::string account = profile_account(profile_id);
  SecretValue* value = secret_value_new(json.data(), static_cast<gssize>(json.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(&kOldSchema, SECRET_COLLECTION_DEFAULT, "old entry", value,
                                                      nullptr, &error, "service", "com.holvern.orvane", "account",
                                                      account.c_str(), nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(stored) << (error ? error->message : "not stored");
}

// Unlocks the login keyring with its password through gnome-keyring's own
// interface, as the desktop's login does: no prompt.
inline void unlock_login_keyring(const char* password) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretValue* value = secret_value_new(password, -1, "text/plain");
  GVariant* secret = secret_service_encode_dbus_secret(service, value);
  secret_value_unref(value);
  GVariant* reply = g_dbus_proxy_call_sync(
      G_DBUS_PROXY(service), "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface.UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &error);
  g_object_unref(service);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_unref(reply);
}

}  // namespace orvane::testing

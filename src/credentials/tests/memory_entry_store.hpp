// Test support: an EntryStore in memory that records every operation and
// can be told to fail one of them. Past 10,000 operations every one fails,
// so that a runaway loop ends the test instead of hanging it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "credentials/credential_store.hpp"

namespace orvane::testing {

class MemoryEntryStore : public EntryStore {
 public:
  std::map<std::string, std::string> entries;
  std::vector<std::string> log;  // "read A", "write A (N bytes)", "delete A"
  std::string fail_on;           // an operation text as in `log` without the size

  Result<std::optional<SecretString>> read_store_entry(std::string_view account) override {
    TRY_VOID(record("read " + std::string(account), "read the credential"));
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return std::optional<SecretString>();
    return std::optional<SecretString>(SecretString(it->second));
  }
  Result<void> write_store_entry(std::string_view account, std::string_view bytes) override {
    TRY_VOID(record("write " + std::string(account), "save the credential", bytes.size()));
    entries[std::string(account)] = std::string(bytes);
    return {};
  }
  Result<bool> delete_store_entry(std::string_view account) override {
    TRY_VOID(record("delete " + std::string(account), "delete the credential"));
    return entries.erase(std::string(account)) > 0;
  }

 private:
  Result<void> record(std::string op, std::string_view action,
                      std::optional<std::size_t> size = std::nullopt) {
    bool failing = op == fail_on || log.size() >= 10000;
    log.push_back(size ? op + " (" + std::to_string(*size) + ")" : op);
    if (failing) {
      CredentialStoreError failure;
      failure.kind = CredentialStoreFailure::PlatformFailure;
      failure.text = "injected";
      return fail(app_error_from_credential_store(action, failure));
    }
    return {};
  }
};

}  // namespace orvane::testing

#include "sdk/credentials_types.hpp"

#include <openssl/crypto.h>

#include <atomic>

namespace orvane::sdk {

namespace {
std::atomic<SecretObserver> secret_observer{nullptr};
}  // namespace

void set_secret_observer(SecretObserver observer) { secret_observer.store(observer, std::memory_order_release); }

void observe_secret(const SecretString& secret) {
  if (secret.empty()) return;
  if (SecretObserver observer = secret_observer.load(std::memory_order_acquire)) observer(secret.reveal());
}

void SecretString::wipe() noexcept {
  if (value_.capacity() > 0) OPENSSL_cleanse(value_.data(), value_.capacity());
}

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    wipe();
    value_.clear();
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_.clear();
    // Copy then wipe the source: a moved std::string could leave the secret
    // in the source's small-string buffer.
    value_ = other.value_;
    other.clear();
  }
  return *this;
}

}  // namespace orvane::sdk

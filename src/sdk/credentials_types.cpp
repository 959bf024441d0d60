#include "sdk/credentials_types.hpp"

#include <openssl/crypto.h>

namespace orvane::sdk {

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

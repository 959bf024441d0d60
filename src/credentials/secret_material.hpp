// Secret key material and the buffer that holds it: every byte of a secret
// lives in a SecretString, whose memory (its whole allocation, spare capacity
// included) is overwritten with zeros before it is released.
//
// Thread-safety: plain values; no shared state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/secret_wipe.hpp"

namespace orvane {

namespace detail {
// Frees through wipe_bytes first, so a reallocation or destruction never
// leaves secret bytes behind in freed memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};
template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  wipe_bytes(p, n * sizeof(T));
  std::allocator<T>().deallocate(p, n);
}
}  // namespace detail

// A byte string for secrets. Unlike std::string it keeps no bytes inside the
// object (no small-string buffer), so moving it moves only the pointer and
// nothing is left behind to wipe.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view bytes) { append(bytes); }
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      clear();
      append(other.view());
    }
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_.swap(other.bytes_);
    }
    return *this;
  }
  ~SecretString() { clear(); }

  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  const char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  void append(std::string_view bytes) {
    // Grow by hand so the old buffer goes back through the wiping allocator.
    if (bytes_.size() + bytes.size() > bytes_.capacity()) {
      bytes_.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + bytes.size()));
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // Overwrites the content with zeros and empties the string (capacity kept).
  void clear() noexcept {
    wipe_bytes(bytes_.data(), bytes_.capacity());
    bytes_.clear();
  }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.view() == b.view();
  }

 private:
  std::vector<char, detail::WipingAllocator<char>> bytes_;
};

// A profile's access keys. Kept only in the OS credential store; every copy
// in memory is wiped when it is released (its members are SecretStrings).
struct SecretMaterial {
  SecretString access_key_id;
  SecretString secret_access_key;
  std::optional<SecretString> session_token;

  friend bool operator==(const SecretMaterial&, const SecretMaterial&) = default;
};

// The stored JSON form: compact, members "accessKeyId", "secretAccessKey",
// "sessionToken" in that order, "sessionToken" left out when absent.
SecretString secret_material_to_json(const SecretMaterial& secret);

// Reads the stored JSON form: an object with the required strings
// "accessKeyId" and "secretAccessKey" and an optional "sessionToken" (absent
// or null: none); other members are skipped; a member given twice, anything
// but whitespace around the object, or text that is not valid JSON makes it
// unreadable (none). Works on the bytes in place: no copy of the secret is
// made outside SecretStrings.
std::optional<SecretMaterial> secret_material_from_json(std::string_view bytes);

// Keys as the credential store keeps them: the keys and the endpoint they
// were stored for (endpoint_binding of the profile's endpoint at that time).
// Stored keys sign only requests to that endpoint; an empty binding, as a
// value written without one reads, matches no endpoint.
struct StoredSecret {
  SecretMaterial keys;
  std::string endpoint;

  friend bool operator==(const StoredSecret&, const StoredSecret&) = default;
};

// "aws" for no endpoint (the AWS endpoints), otherwise the endpoint without
// trailing "/" and with the ASCII letters of its scheme and host (up to the
// first "/", "?" or "#" after "://") lower-cased: two spellings of one
// endpoint bind alike, and a path in another case is another endpoint.
std::string endpoint_binding(const std::optional<std::string>& endpoint);

// The stored form of a StoredSecret: the stored JSON form of its keys with
// the member "orvaneEndpoint" last. Readers of the plain form skip it.
SecretString stored_secret_to_json(const StoredSecret& secret);
// Reads the stored form; a value without "orvaneEndpoint" reads with an
// empty binding. Unreadable as for secret_material_from_json, and when
// "orvaneEndpoint" is not a string.
std::optional<StoredSecret> stored_secret_from_json(std::string_view bytes);

// The part count N when `bytes` is a chunk header {"orvaneChunks": N} (other
// members ignored, whitespace allowed around it), otherwise none. Text
// without the 12 bytes "orvaneChunks" is never parsed.
std::optional<std::uint64_t> parse_chunk_header(std::string_view bytes);

}  // namespace orvane

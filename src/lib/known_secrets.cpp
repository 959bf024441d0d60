#include "lib/known_secrets.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "lib/secret_wipe.hpp"
#include "lib/utf8.hpp"

namespace orvane {
namespace {

// One remembered value; its bytes are overwritten when it is dropped. Held
// by pointer so that reordering the registry never copies or moves the
// bytes (a moved short string would leave a copy behind).
class Secret {
 public:
  explicit Secret(std::string_view value) : value_(value) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe_string(value_); }
  std::string_view view() const { return value_; }

 private:
  std::string value_;
};

// The texts redaction writes in place of secrets. A value that fits inside
// one would be found again in the text that masked it.
bool inside_a_mask(std::string_view value) {
  if (std::string_view("[redacted]").find(value) != std::string_view::npos) return true;
  static constexpr std::array<std::string_view, 8> kPrefixes{"AKIA", "ASIA", "AIDA", "AROA",
                                                             "AGPA", "ANPA", "ANVA", "APKA"};
  for (auto prefix : kPrefixes) {
    std::string key_mask(prefix);
    key_mask.append(16, '*');
    if (key_mask.find(value) != std::string::npos) return true;
  }
  return false;
}

// A byte that may be part of a word: an ASCII letter or digit, or any byte
// of a character outside ASCII.
bool word_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b >= 0x80;
}

class Registry {
 public:
  void remember(std::string_view value) {
    if (value.size() < kMinKnownSecretBytes || value.size() > kMaxKnownSecretBytes || !valid_utf8(value) ||
        inside_a_mask(value)) {
      return;
    }
    {
      // Credentials are remembered at every request they sign: a value that
      // is among the newest already needs no reordering.
      std::shared_lock lock(mutex_);
      const std::size_t newest = std::min<std::size_t>(values_.size(), kMaxKnownSecrets / 4);
      for (std::size_t k = values_.size() - newest; k < values_.size(); ++k) {
        if (values_[k]->view() == value) return;
      }
    }
    std::unique_lock lock(mutex_);
    auto found = std::find_if(values_.begin(), values_.end(), [&](const auto& s) { return s->view() == value; });
    if (found != values_.end()) {
      std::unique_ptr<Secret> again = std::move(*found);
      values_.erase(found);
      values_.push_back(std::move(again));
      return;
    }
    if (values_.size() >= kMaxKnownSecrets) values_.pop_front();
    values_.push_back(std::make_unique<Secret>(value));
    count_.store(values_.size(), std::memory_order_release);
    std::size_t with_mask_characters = 0, short_values = 0;
    for (const auto& secret : values_) {
      with_mask_characters += secret->view().find_first_of("[]*") != std::string_view::npos;
      short_values += secret->view().size() < kWholeWordSecretBytes;
    }
    with_mask_characters_.store(with_mask_characters, std::memory_order_release);
    short_count_.store(short_values, std::memory_order_release);
  }

  bool any() const { return count_.load(std::memory_order_acquire) > 0; }
  bool any_short() const { return short_count_.load(std::memory_order_acquire) > 0; }
  bool any_with_mask_characters() const { return with_mask_characters_.load(std::memory_order_acquire) > 0; }

  std::string mask(std::string_view text, KnownSecretLengths lengths) const {
    std::vector<std::pair<std::size_t, std::size_t>> covered;
    std::vector<std::pair<std::size_t, std::size_t>> short_copies;
    const bool long_values = lengths != KnownSecretLengths::Short;
    const bool short_values = lengths != KnownSecretLengths::Long;
    {
      std::shared_lock lock(mutex_);
      for (const auto& secret : values_) {
        const std::string_view value = secret->view();
        const bool is_short = value.size() < kWholeWordSecretBytes;
        if (is_short ? !short_values : !long_values) continue;
        auto& copies = is_short ? short_copies : covered;
        for (auto at = text.find(value); at != std::string_view::npos; at = text.find(value, at + 1)) {
          copies.emplace_back(at, at + value.size());
        }
      }
    }
    if (!short_copies.empty()) {
      // Whole words only; a byte that a longer value's copy covers is masked
      // and joins no word. Short copies are judged against the long ones
      // only, so the result is the same in whatever order they are found.
      std::sort(covered.begin(), covered.end());
      auto masked = [&](std::size_t at) {
        auto next = std::upper_bound(covered.begin(), covered.end(), std::make_pair(at, SIZE_MAX));
        for (auto it = covered.begin(); it != next; ++it) {
          if (at < it->second) return true;
        }
        return false;
      };
      // Whether the byte at `at`, beside a copy's end `edge`, makes the
      // copy part of a longer word, name, path or base64 run.
      auto joins = [&](std::size_t at, std::size_t beyond, char edge) {
        if (!word_byte(edge) || masked(at)) return false;
        const char c = text[at];
        if (word_byte(c) || c == '_' || c == '+' || c == '/') return true;
        // "abcd-efgh", "abcd.txt": joined; "abcd." at a sentence's end: not.
        return (c == '-' || c == '.') && beyond < text.size() && word_byte(text[beyond]);
      };
      for (const auto& [begin, end] : short_copies) {
        if (begin > 0 && joins(begin - 1, begin >= 2 ? begin - 2 : text.size(), text[begin])) continue;
        if (end < text.size() && joins(end, end + 1, text[end - 1])) continue;
        covered.emplace_back(begin, end);
      }
    }
    if (covered.empty()) return std::string(text);
    std::sort(covered.begin(), covered.end());
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t copied = 0;
    for (std::size_t k = 0; k < covered.size();) {
      const std::size_t begin = covered[k].first;
      std::size_t end = covered[k].second;
      for (++k; k < covered.size() && covered[k].first <= end; ++k) end = std::max(end, covered[k].second);
      out.append(text.substr(copied, begin - copied));
      out.append("[redacted]");
      copied = end;
    }
    out.append(text.substr(copied));
    return out;
  }

  void forget() {
    std::unique_lock lock(mutex_);
    values_.clear();
    count_.store(0, std::memory_order_release);
    with_mask_characters_.store(0, std::memory_order_release);
    short_count_.store(0, std::memory_order_release);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::deque<std::unique_ptr<Secret>> values_;  // oldest first
  std::atomic<std::size_t> count_{0};
  std::atomic<std::size_t> with_mask_characters_{0};
  std::atomic<std::size_t> short_count_{0};
};

// Never destroyed: a log line written while the process exits still finds
// it. A value is overwritten when it is dropped or forgotten.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

void remember_secret(std::string_view value) { registry().remember(value); }

bool has_known_secrets() { return registry().any(); }

std::string mask_known_secrets(std::string_view text, KnownSecretLengths lengths) {
  if (!registry().any()) return std::string(text);
  return registry().mask(text, lengths);
}

bool has_short_known_secrets() { return registry().any_short(); }

bool known_secrets_hold_mask_characters() { return registry().any_with_mask_characters(); }

void forget_known_secrets() { registry().forget(); }

}  // namespace orvane

#pragma once
// One-use tokens: a random token handed out once names something waiting (a question put to
// the client, a send waiting for the person's click) until its deadline. A token is taken at
// most once, the table keeps at most CAP entries, and each entry carries the digest of what
// it was issued for, so that the taker can tell whether it still stands for the same thing.
#include <algorithm>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace sys {

// 16 bytes from the kernel: 128 bits, as 32 hexadecimal digits.
inline constexpr std::size_t ONE_USE_TOKEN_BYTES = 16;

// A new token; throws std::runtime_error when the kernel gives no random bytes.
std::string _draw_one_use_token();
// What an entry is kept under: the token's digest, so that finding it compares digests and
// a caller timing refusals learns nothing of the tokens kept.
std::string _one_use_key(const std::string& token);
// Whether the digest an entry was issued with is `digest`, in constant time.
bool _same_digest(const std::string& issued, const std::string& digest);

template <typename T, std::size_t CAP>
class OneUseTokens {
 public:
  struct Entry {
    T value;
    std::string digest;   // of what the token was issued for
    double deadline = 0;  // on the monotonic clock
  };

  // Keeps `entry` under a new token and gives the token. Entries past their deadline at `now`
  // are forgotten first; past CAP, the one nearest its deadline goes.
  std::string issue(Entry entry, double now) {
    std::string token = _draw_one_use_token();
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(by_key_, [&](const auto& kept) { return kept.second.deadline <= now; });
    while (by_key_.size() >= CAP) {
      by_key_.erase(std::min_element(
          by_key_.begin(), by_key_.end(),
          [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; }));
    }
    by_key_[_one_use_key(token)] = std::move(entry);
    return token;
  }

  bool knows(const std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_key_.count(_one_use_key(token)) > 0;
  }

  enum class Status { taken, unknown, expired };
  struct Taken {
    Status status = Status::unknown;
    std::optional<Entry> entry;  // set when taken or expired
    // Whether the token was issued for what `digest` describes now.
    bool matches(const std::string& digest) const {
      return entry && _same_digest(entry->digest, digest);
    }
  };
  // Removes the token, whatever follows: a token is used at most once. One never handed out,
  // already taken or forgotten is unknown; one at or past its deadline is expired.
  Taken take(const std::string& token, double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = by_key_.find(_one_use_key(token));
    if (it == by_key_.end()) return {};
    Taken taken{now >= it->second.deadline ? Status::expired : Status::taken,
                std::move(it->second)};
    by_key_.erase(it);
    return taken;
  }

  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return by_key_.size();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Entry> by_key_;
};

}  // namespace sys

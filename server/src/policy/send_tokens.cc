#include "policy/send_tokens.h"

#include <algorithm>
#include <stdexcept>

#include "sys/digest.h"
#include "sys/random_hex.h"

namespace policy {

std::string send_digest(const std::string& tool, const mcp::json& args,
                        const std::string& question) {
  return sys::sha256_hex(tool + '\0' + args.dump() + '\0' + question);
}

std::string SendTokens::issue(PendingSend send, double now) {
  // The kernel's source, as for the confirmation states of elicitation: nothing to seed and
  // nothing kept per thread.
  auto token = sys::random_hex(SEND_TOKEN_BYTES);
  if (!token) throw std::runtime_error("Could not draw random bytes for the confirmation");
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(by_token_, [&](const auto& entry) { return entry.second.deadline <= now; });
  while (by_token_.size() >= MAX_PENDING_SENDS) {
    by_token_.erase(std::min_element(
        by_token_.begin(), by_token_.end(),
        [](const auto& a, const auto& b) { return a.second.deadline < b.second.deadline; }));
  }
  by_token_[*token] = std::move(send);
  return std::move(*token);
}

SendTokens::Taken SendTokens::take(const std::string& token, double now) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_token_.find(token);
  if (it == by_token_.end()) return {};
  PendingSend send = std::move(it->second);
  by_token_.erase(it);
  if (now >= send.deadline) return {Status::expired, std::nullopt};
  return {Status::taken, std::move(send)};
}

std::size_t SendTokens::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_token_.size();
}

}  // namespace policy

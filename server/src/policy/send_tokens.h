#pragma once
// Sends waiting for the person's click in a confirmation view. Each is named by a random
// token handed out once, in the result of the send the assistant asked for, and is bound to
// the tool, its checked arguments and the question shown: the view can only say yes or no to
// that one send, once, within the confirmation time. The store is shared by the sends and
// the view's tools for the life of the process.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/tool.h"

namespace policy {

// At most this many sends wait for a click; past it the one nearest its end is forgotten.
// A person decides one send at a time, so 64 is far above real use and bounds what an
// assistant sending in a loop can pile up.
inline constexpr std::size_t MAX_PENDING_SENDS = 64;

// 16 bytes from the kernel: 128 bits, as hex.
inline constexpr std::size_t SEND_TOKEN_BYTES = 16;

struct PendingSend {
  std::string tool;
  mcp::json args;       // the arguments as checked
  std::string digest;   // of the tool, the arguments and the question shown
  double deadline = 0;  // on the monotonic clock
};

// The digest a pending send is bound to.
std::string send_digest(const std::string& tool, const mcp::json& args,
                        const std::string& question);

class SendTokens {
 public:
  // Keeps `send` under a new token and gives the token; throws when the kernel gives no
  // random bytes. Sends past their deadline at `now` are forgotten first.
  std::string issue(PendingSend send, double now);

  enum class Status { taken, unknown, expired };
  struct Taken {
    Status status = Status::unknown;
    std::optional<PendingSend> send;  // set when taken
  };
  // Removes the token, whatever follows: a token is used at most once. An unknown token (never
  // handed out, used, declined or forgotten) and one past its deadline give nothing.
  Taken take(const std::string& token, double now);

  std::size_t size();

 private:
  std::mutex mutex_;
  std::map<std::string, PendingSend> by_token_;
};

}  // namespace policy

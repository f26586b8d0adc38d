#pragma once
// Sends waiting for the person's click in a confirmation view. Each is named by a one-use
// token handed out in the result of the send the assistant asked for, and is bound to the
// tool, its checked arguments and the question shown: the view can only say yes or no to
// that one send, once, within the confirmation time. The store is shared by the sends and
// the view's tools for the life of the process.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "sys/one_use.h"

namespace policy {

// At most this many sends wait for a click; past it the one nearest its end is forgotten.
// A person decides one send at a time, so 64 is far above real use and bounds what an
// assistant sending in a loop can pile up.
inline constexpr std::size_t MAX_PENDING_SENDS = 64;

struct PendingSend {
  std::string tool;
  nlohmann::ordered_json args;  // the arguments as checked
};

// Each entry's digest is send_digest of its send and the question shown.
using SendTokens = sys::OneUseTokens<PendingSend, MAX_PENDING_SENDS>;

// The digest a pending send is bound to.
std::string send_digest(const std::string& tool, const nlohmann::ordered_json& args,
                        const std::string& question);

}  // namespace policy

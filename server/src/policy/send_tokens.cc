#include "policy/send_tokens.h"

#include "sys/digest.h"

namespace policy {

std::string send_digest(const std::string& tool, const nlohmann::ordered_json& args,
                        const std::string& question) {
  return sys::sha256_hex(tool + '\0' + args.dump() + '\0' + question);
}

}  // namespace policy

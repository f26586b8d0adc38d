#pragma once
// "tandrel-link receive": makes a message arrive on the simulated account, as if a contact
// wrote it, whether the bridge runs or not.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace receive_command {

// The part of --help that describes the command.
std::string usage();

// Runs the command with `args` (after "receive"), the store found as the bridge finds it
// (WHATSAPP_DB_DIR through `get_env`, else `fallback_store`). Prints the stored message's ID
// and chat on standard output, a refusal on standard error; 0 when stored, 1 when refused,
// 2 for a usage error.
int run(const std::vector<std::string>& args,
        const std::function<std::optional<std::string>(const std::string&)>& get_env,
        const std::filesystem::path& fallback_store);

}  // namespace receive_command

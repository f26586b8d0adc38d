#pragma once
// "tandrel-link import": the command line of the importer.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "import/importer.h"

namespace import_command {

// The store of `store_dir` as the import writes it for this bridge: its schema made as the
// bridge makes it, attached files kept where the bridge's downloads find them, and no
// number of the person's own: the simulated account's is made up, and the person's real
// history must not carry it.
importer::Store store_for(const std::filesystem::path& store_dir);

// importer::remove_imports, and the copies the bridge made of the removed messages' files
// for the server (its downloads) with them.
sys::Expected<import_store::Removed> remove_with_copies(const importer::Store& store,
                                                        const std::vector<std::int64_t>& ids);

// The part of --help that describes the command.
std::string usage();

// Runs the command with `args` (after "import"), the store found as the bridge finds it
// (WHATSAPP_DB_DIR through `get_env`, else `fallback_store`). Prints one line per imported
// file on standard output and each refusal on standard error; 0 when every file was
// imported, 1 when any was refused, 2 for a usage error.
int run(const std::vector<std::string>& args,
        const std::function<std::optional<std::string>(const std::string&)>& get_env,
        const std::filesystem::path& fallback_store);

}  // namespace import_command

#pragma once
// Where the store directory is: resolved once at start-up, read-only afterwards.
#include <string>

#include "sys/sys.h"

namespace store {

// Resolves the store directory: WHATSAPP_DB_DIR when set and not empty, else `fallback`.
// The development build passes `<server dir>/../tandrel-relay/store` of the source tree it
// was built from; the packaged build, which must not know that tree, the installed store.
void init_store_dir(const sys::Sys& s, const std::string& fallback);

// The development fallback: `server_dir`, "..", "tandrel-relay", "store".
std::string development_store(const std::string& server_dir);

// Replaces the resolved store directory (tests, and code that resolved it elsewhere).
void set_store_dir(const std::string& dir);

const std::string& STORE_DIR();
std::string MESSAGES_DB_PATH();

}  // namespace store

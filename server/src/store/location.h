#pragma once
// Where the store directory is: resolved once at start-up, read-only afterwards.
#include <string>

#include "sys/sys.h"

namespace store {

// Resolves the store directory: WHATSAPP_DB_DIR when set and not empty, else the
// development fallback `<server dir>/../tandrel-relay/store`, where the server's directory
// is the `server` directory of the source tree this program was built from.
void init_store_dir(const sys::Sys& s);

// Replaces the resolved store directory (tests, and code that resolved it elsewhere).
void set_store_dir(const std::string& dir);

const std::string& STORE_DIR();
std::string MESSAGES_DB_PATH();

}  // namespace store

#pragma once
// The bridge's event log: one line per event on standard output, which the service
// manager appends to bridge.log. Secrets (the access token, pairing codes) never go here.
#include <string>

namespace event_log {

// Writes "<UTC time> <line>" and flushes, so a crash loses nothing already logged.
// Safe to call from any thread.
void write(const std::string& line);

}  // namespace event_log

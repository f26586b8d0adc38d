#pragma once
// Ends the server once the host that started it has gone. A server adopted by process 1
// has lost its host and nothing else would end it; one adopted by a subreaper, or one
// started by process 1 in the first place, is left alone.
#include <functional>

#include "sys/sys.h"

namespace startup {

inline constexpr double WATCHDOG_INTERVAL_SECONDS = 5.0;

// True when the process was adopted by process 1 since the parent `recorded_parent` was seen.
bool _orphaned(int recorded_parent, int current_parent);

// Polls the parent every 5 seconds, starting with an immediate check, for ever;
// calls `on_orphaned` (which should end the process) when orphaned. Runs on the calling
// thread: `_start_orphan_watchdog` gives it a detached thread of its own.
void _watch_parent(const sys::Sys& s, int recorded_parent,
                   const std::function<void()>& on_orphaned);

// Records the current parent and starts the watchdog thread; on orphaning it ends the
// process at once with status 0, without clean-up.
void _start_orphan_watchdog(const sys::Sys& s);

}  // namespace startup

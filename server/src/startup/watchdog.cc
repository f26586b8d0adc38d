/*
 * Polls the parent pid on a detached thread and ends the process with _exit(0) once process 1 has
 * adopted it.
 */
#include "startup/watchdog.h"

#include <unistd.h>

#include <thread>

namespace startup {

bool _orphaned(int recorded_parent, int current_parent) {
  return recorded_parent != 1 && current_parent == 1;
}

void _watch_parent(const sys::Sys& s, int recorded_parent,
                   const std::function<void()>& on_orphaned) {
  for (;;) {
    if (_orphaned(recorded_parent, s.parent_pid())) {
      on_orphaned();
      return;
    }
    s.sleep(WATCHDOG_INTERVAL_SECONDS);
  }
}

void _start_orphan_watchdog(const sys::Sys& s) {
  int recorded = s.parent_pid();
  // The thread captures s by reference, so s must outlive the detached thread.
  std::thread([&s, recorded] { _watch_parent(s, recorded, [] { _exit(0); }); }).detach();
}

}  // namespace startup

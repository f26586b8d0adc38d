#include "bridge/listener.h"

namespace bridge {

// macOS has no socket table with owners that a program may read without privileges or
// a helper program (lsof, netstat -v) whose output would have to be trusted. Our bridge
// publishes runtime.json on macOS as everywhere, so the fallback only serves a bridge
// that does not; not sending to a port that anyone could hold is the safe answer.
bool _listener_belongs_to(int, unsigned) { return false; }

}  // namespace bridge

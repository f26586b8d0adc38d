#pragma once
// Times as the bridge stores them: the local wall-clock time as it was lived, six
// fractional digits and the UTC offset in force at that moment,
// "2024-03-31 12:00:00.000000+02:00". The zone is the process's own (TZ honoured, else the
// machine's), read by the C library from the system's zone files. (The import reads times of
// a zone given as a value: import/zone.h.)
//
// Text order of these stamps is time order, except inside the hour a year when clocks go
// back, where the same wall-clock times come twice.
#include <cstdint>
#include <string>

#include "import/zone.h"
#include "sys/expected.h"

namespace local_time {

// A wall-clock date and time; no zone.
using Civil = zone::Civil;
using zone::offset_text;
using zone::stamp;
using zone::valid;

// The UTC offset, in seconds east, in force at wall-clock time `c` in the process's zone.
// A time inside a gap (clocks going forward) gets the offset after the gap; a time that
// comes twice, the earlier offset. Consecutive calls for the same minute are cheap.
int utc_offset_at(const Civil& c);

// `c` in the stored layout with its own offset and no fraction.
std::string stamp(const Civil& c);

// The current local time in the stored layout.
std::string now_stamp();

// The current local wall-clock time as seconds since 1970 of that wall-clock time (what
// the demo history's end is given as), and the civil fields of such a value.
std::int64_t now_wall_seconds();
Civil civil_from_wall_seconds(std::int64_t wall_seconds);

}  // namespace local_time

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
#include <optional>
#include <string>

#include "import/zone.h"
#include "sys/expected.h"
#include "sys/sys.h"

namespace local_time {

// A wall-clock date and time; no zone.
using Civil = zone::Civil;
using zone::offset_text;
using zone::stamp;
using zone::valid;

// Makes `zone` (an IANA name such as "Europe/Berlin") the process's zone. Refuses a name
// that is not one (absolute, with "..", or without a zone file under TZDIR or the system's
// zone directory), since the C library would silently take UTC for it; "UTC" is taken without
// a zone file. Sets TZ: call it
// only while the process has one thread.
sys::Expected<void> use_zone(const std::string& zone);

// The zone this machine's processes live in, as an IANA name: `tz` (the value of TZ, a
// leading ":" dropped, or a path into the zone directory) when it names one, else the zone
// /etc/localtime links to, else "UTC". Only names use_zone accepts are given.
std::string machine_zone(const std::optional<std::string>& tz);

// The UTC offset, in seconds east, in force at wall-clock time `c` in the process's zone.
// A time inside a gap (clocks going forward) gets the offset after the gap; a time that
// comes twice, the earlier offset. Consecutive calls for the same minute are cheap.
int utc_offset_at(const Civil& c);

// `c` in the stored layout with its own offset and no fraction.
std::string stamp(const Civil& c);

// The current local time, on the wall clock of `s`, in the stored layout.
std::string now_stamp(const sys::Sys& s = sys::real());

// The current local wall-clock time as seconds since 1970 of that wall-clock time (what
// the demo history's end is given as), and the civil fields of such a value.
std::int64_t now_wall_seconds(const sys::Sys& s = sys::real());
Civil civil_from_wall_seconds(std::int64_t wall_seconds);

}  // namespace local_time

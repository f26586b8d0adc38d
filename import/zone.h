#pragma once
// Local times of a named zone as the store keeps them: the wall-clock time as it was lived,
// six fractional digits and the UTC offset in force at that moment,
// "2024-03-31 12:00:00.000000+02:00". The zone is a value, never the process's TZ, so one
// process may write rows of several zones; the rules come from the system's zone files
// (through the date library's reading of them: the C++ library of our compilers has no zone
// database of its own).
//
// Text order of these stamps is time order, except inside the hour a year when clocks go
// back, where the same wall-clock times come twice.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sys/expected.h"

namespace date {
class time_zone;
}

namespace zone {

// A wall-clock date and time; no zone.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  friend bool operator==(const Civil&, const Civil&) = default;
};

// Whether the calendar has this date and the clock this time (seconds 0 to 59).
bool valid(const Civil& c);

// A zone of the system's zone files. Cheap to copy; valid for the life of the process.
class Zone {
 public:
  const std::string& name() const { return name_; }
  const date::time_zone* rules() const { return tz_; }

 private:
  friend sys::Expected<Zone> find(const std::string& name);
  const date::time_zone* tz_ = nullptr;
  std::string name_;
};

// The zone named `name` (an IANA name such as "Europe/Berlin"). Refuses, saying so, a name
// that is not one: absolute, with "..", or without a zone file. "UTC" is found without a zone
// file, so that a machine without any (a bare container) still has it.
sys::Expected<Zone> find(const std::string& name);

// The machine's zone: `tz` (a value of TZ: a name, a leading ":" dropped, or a path into the
// zone directory) when it names a zone, else the one /etc/localtime links to, else UTC.
Zone machine(const std::optional<std::string>& tz);
// machine() with the process's TZ.
Zone machine();

// How wall-clock time `c` reads in a zone. `first` is the offset of its earlier instant,
// `second` of its later one when the time comes twice; in a gap (clocks going forward) no
// instant shows it and both are the offset after the gap.
struct Offsets {
  enum Kind { unique, gap, repeated } kind = unique;
  int first = 0;   // seconds east of UTC
  int second = 0;  // == first unless repeated
};
Offsets offsets_at(const Zone& z, const Civil& c);

// The offset in force in `z` at instant `t`: unambiguous, unlike a wall-clock time's.
int offset_at(const Zone& z, std::chrono::system_clock::time_point t);

// A wall-clock time as seconds since 1970 of that wall-clock time (as if it were UTC), and back.
std::int64_t wall_seconds(const Civil& c);
Civil civil_of(std::int64_t wall_seconds);

// "+02:00", "-03:30", "+00:00" (seconds only for the local mean times of old).
std::string offset_text(int offset_seconds);

// The stored layout: "YYYY-MM-DD HH:MM:SS.ffffff+HH:MM".
std::string stamp(const Civil& c, int microseconds, int offset_seconds);

// Wall-clock time `c` of zone `z` in the stored layout: a time inside a gap gets the offset
// after it, a time that comes twice the earlier one (Sequence decides that by order).
std::string local_stamp(const Zone& z, const Civil& c, int microseconds = 0);

// Instant `t` as lived in zone `z`, in the stored layout (what a row written now carries).
std::string instant_stamp(const Zone& z, std::chrono::system_clock::time_point t);

// Stamps for wall-clock times in the order a file gives them: in the hour that comes twice,
// a time earlier on the clock than the one before it is taken as the second reading, since
// what was written later happened later.
class Sequence {
 public:
  explicit Sequence(Zone z) : zone_(std::move(z)) {}
  std::string stamp(const Civil& c);
  // The same stamp into `out`, whose capacity is reused: made for every message of a file.
  void stamp_into(std::string& out, const Civil& c);

 private:
  Offsets offsets(const Civil& c, std::int64_t wall);

  Zone zone_;
  bool any_ = false;
  std::int64_t last_ = 0;  // seconds since 1970 of the previous time's instant
  // Wall-clock seconds [from_, to_) that all read with offset `offset_` and only with it: the
  // stretch between two changes of the rules, two days clear of either, so that a file's times
  // (mostly close together) rarely need the rules at all.
  std::int64_t from_ = 0, to_ = 0;
  int offset_ = 0;
};

}  // namespace zone

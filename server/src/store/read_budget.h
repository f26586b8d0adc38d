#pragma once
// What the store calls running at the same time may read together. Each call's own limit
// (MAX_CALL_READ_BYTES) bounds one call, but nothing bounded them together: 32 calls that
// each read up to their limit held about 1 GiB at once. So every call also reserves what it
// reads from one shared budget, row by row, and gives it all back when it ends; a call that
// cannot get its share stops as it stops at its own limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace store {

// Eight calls at their own limit (32 MiB each), or any number of the calls that read what a
// page of results needs (a default list_messages reads a few hundred KiB): the server's
// memory stays a few hundred MiB however many maximal calls run at once.
inline constexpr std::size_t SHARED_READ_BYTES = 256 * 1024 * 1024;

struct ReadBudget {
  explicit ReadBudget(std::size_t total_bytes) : total(total_bytes) {}
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Takes `bytes` when they fit beside what is taken; otherwise takes nothing and answers
  // false. Lock-free: the calls of many threads reserve at every row.
  bool reserve(std::size_t bytes);
  // Gives back bytes that reserve() took.
  void release(std::size_t bytes);
  std::size_t in_use() const { return used.load(std::memory_order_relaxed); }

  const std::size_t total;

 private:
  std::atomic<std::size_t> used{0};
};

// The budget of SHARED_READ_BYTES that every call scope of the process draws from unless it
// is given another one.
ReadBudget& shared_read_budget();

// A call that has read HEAVY_CALL_BYTES reads on only while it holds one of MAX_HEAVY_CALLS
// places; the others wait for a place rather than fail. The budget bounds what calls read,
// not what they hold: a row costs more in its record than it is counted (each string's
// share of the allocator, a growing list's slack), and an answer's text and JSON, built
// after the rows, count nowhere. Under the budget alone 32 maximal calls peaked at 282 to
// 388 MiB. With three heavy calls at their limit and 29 at this mark, the calls count at
// most 3 * 32 + 29 * 2 = 154 MiB (bench/README.md has the peaks). A default list_messages
// reads a few hundred KiB and never waits.
inline constexpr std::size_t HEAVY_CALL_BYTES = 2 * 1024 * 1024;
inline constexpr int MAX_HEAVY_CALLS = 3;

class HeavyCalls {
 public:
  HeavyCalls(int places, std::size_t after_bytes) : after_bytes(after_bytes), free_(places) {}
  HeavyCalls(const HeavyCalls&) = delete;
  HeavyCalls& operator=(const HeavyCalls&) = delete;

  // Takes a place, waiting while every place is held; false, with no place taken, once
  // `cancelled` answers true (it is asked at least every WAIT_SLICE while waiting).
  bool enter(const std::function<bool()>& cancelled);
  // Gives back a place that enter() took.
  void leave();
  // How many calls wait for a place now.
  int waiting() const;

  // What a call reads before it needs a place.
  const std::size_t after_bytes;
  // Cancellation has no signal of its own, so a waiting call looks at it this often.
  static constexpr std::chrono::milliseconds WAIT_SLICE{50};

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
  int waiting_ = 0;
};

// The MAX_HEAVY_CALLS places, past HEAVY_CALL_BYTES, that every call scope of the process
// takes unless it is given others.
HeavyCalls& heavy_calls();

// A call that read at least this much gives the memory it freed back to the system when it
// ends (see return_freed_memory); a default list_messages reads a few hundred KiB.
inline constexpr std::size_t RETURN_MEMORY_AFTER_BYTES = 4 * 1024 * 1024;

// Hands the pages the allocator holds free back to the system, where it can (glibc's
// malloc_trim; elsewhere nothing). The budget bounds what the running calls hold, but glibc
// keeps what a call freed in the arena of its thread, where calls on other threads cannot
// use it: 32 maximal calls at once then peaked at about 560 MiB under a budget of 256 MiB,
// and at about 355 MiB with this after each large call (bench/README.md).
void return_freed_memory();

// How many arenas the allocator may keep: with glibc's default (eight per core) each of 32
// calls on its own thread may get an arena of its own, and what one call freed stays in its
// arena where others do not reuse it, so the peak grew with the machine's cores. Two arenas
// keep the peak of 32 maximal calls near the shared budget on any core count, at the price
// of calls taking turns at the allocator's lock (bench/README.md has both figures).
inline constexpr int MAX_ALLOCATOR_ARENAS = 2;

// Bounds the allocator's arenas to MAX_ALLOCATOR_ARENAS (glibc; elsewhere nothing). Called
// once at start, before any thread runs.
void bound_allocator_arenas();

}  // namespace store

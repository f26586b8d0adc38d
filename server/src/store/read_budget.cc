/*
 * Keeps the shared read budget as a lock-free counter and the heavy-call places as a mutex-guarded
 * count whose waiters poll for cancellation; the allocator hooks act only under glibc. Both limits
 * are process-wide objects built on first use.
 */
#include "store/read_budget.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace store {

bool ReadBudget::reserve(std::size_t bytes) {
  std::size_t taken = used.load(std::memory_order_relaxed);
  // A failed exchange reloads `taken` with the current count, so the fit check repeats against it
  // before retrying.
  do {
    // `taken` never exceeds `total`, so the difference cannot wrap.
    if (bytes > total - taken) return false;
  } while (!used.compare_exchange_weak(taken, taken + bytes, std::memory_order_relaxed));
  return true;
}

void ReadBudget::release(std::size_t bytes) { used.fetch_sub(bytes, std::memory_order_relaxed); }

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void bound_allocator_arenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, MAX_ALLOCATOR_ARENAS);
#endif
}

bool HeavyCalls::enter(const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiting_;
  // A loop, not one wait: wakeups can be spurious or another caller may take the freed place
  // first, and each timed slice rechecks cancellation.
  while (free_ == 0) {
    if (cancelled()) {
      --waiting_;
      return false;
    }
    freed_.wait_for(lock, WAIT_SLICE);
  }
  --waiting_;
  --free_;
  return true;
}

void HeavyCalls::leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
  }
  // Notifying after unlocking lets the woken waiter take the mutex at once; one freed place wakes
  // one waiter.
  freed_.notify_one();
}

int HeavyCalls::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

HeavyCalls& heavy_calls() {
  // A function-local static, so it is constructed once, thread-safely, on the first call.
  static HeavyCalls places(MAX_HEAVY_CALLS, HEAVY_CALL_BYTES);
  return places;
}

ReadBudget& shared_read_budget() {
  static ReadBudget budget(SHARED_READ_BYTES);
  return budget;
}

}  // namespace store

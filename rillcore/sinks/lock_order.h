// The library's locks and their one order: the library's own lock is taken before a sink's lock,
// never after it. A sink's thread therefore asks the library for anything (a status write) only
// with its sink's lock released. Each thread keeps the ranks it holds, and taking a lock of a rank
// at or below one it holds ends the process at once: a lock order broken in the field would
// otherwise show only as a rare hang.
#pragma once

#include <windows.h>

namespace jotrelay {

enum class LockRank : unsigned { kLibrary = 1, kSink = 2 };

// The ranks the calling thread holds, one bit each: in a slot of the platform's thread-local
// storage, which costs a fraction of what the compiler's emulated thread_local does per lock.
unsigned HeldLockRanks();
void SetHeldLockRanks(unsigned ranks);

template <LockRank kRank>
class RankedLock {
 public:
  RankedLock() { InitializeCriticalSection(&section_); }
  ~RankedLock() { DeleteCriticalSection(&section_); }
  RankedLock(const RankedLock&) = delete;
  RankedLock& operator=(const RankedLock&) = delete;

  void Enter() {
    const unsigned held = CheckOrder();
    EnterCriticalSection(&section_);
    if (kRecorded) SetHeldLockRanks(held | kBit);
  }
  [[nodiscard]] bool TryEnter() {
    const unsigned held = CheckOrder();
    if (!TryEnterCriticalSection(&section_)) return false;
    if (kRecorded) SetHeldLockRanks(held | kBit);
    return true;
  }
  void Leave() {
    if (kRecorded) SetHeldLockRanks(HeldLockRanks() & ~kBit);
    LeaveCriticalSection(&section_);
  }
  // Held on entry: leaves the lock while asleep on `condition` (at most timeoutMs) and holds it
  // again on return. A condition variable wakes without a trip to the platform's server.
  bool SleepOn(CONDITION_VARIABLE* condition, DWORD timeoutMs) {
    return SleepConditionVariableCS(condition, &section_, timeoutMs) != FALSE;
  }

 private:
  static constexpr unsigned kBit = 1u << static_cast<unsigned>(kRank);
  // The first rank is never taken after another lock, so no later one needs to know it is held:
  // the library's lock, taken for every entry, costs one look at the thread's ranks.
  static constexpr bool kRecorded = kRank != LockRank::kLibrary;
  // The ranks held; any at or above this one means this lock would come after it.
  static unsigned CheckOrder() {
    const unsigned held = HeldLockRanks();
    if ((held & ~(kBit - 1)) != 0) RaiseFailFastException(nullptr, nullptr, 0);
    return held;
  }
  CRITICAL_SECTION section_;
};

using LibraryLock = RankedLock<LockRank::kLibrary>;
using SinkLock = RankedLock<LockRank::kSink>;

// Holds a ranked lock for a scope.
template <typename Lock>
class Held {
 public:
  explicit Held(Lock& lock) : lock_(lock) { lock_.Enter(); }
  ~Held() { lock_.Leave(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  Lock& lock_;
};

}  // namespace jotrelay

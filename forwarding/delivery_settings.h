// What the server hands to delivery before its first object: the record that keeps it alive and
// the settings it read for delivery. Delivery reads none of the server's settings itself.
#pragma once

#include <windows.h>

#include <cstdint>

#include "forwarding/server_lock_owner.h"

namespace jotrelay {

inline constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;

// The journal that every accepted entry is written to before its call returns.
struct JournalSettings {
  wchar_t folder[MAX_PATH] = L"";        // with its trailing backslash; empty: no journal
  uint64_t limitBytes = 64 * kBytesPerMegabyte;  // the file never grows past it
  DWORD flushMs = 1000;                  // how often it goes to the disk; 0: before every answer
};

struct DeliverySettings {
  // Borrowed: it must outlive every lock call (the server's module record is in static
  // storage). Null: the delivery thread keeps nothing alive.
  ServerLockOwner* keepAlive = nullptr;
  uint64_t queueLimitBytes = 64 * kBytesPerMegabyte;  // queued text held at most
  JournalSettings journal;
};

// Taken at the process's first join of delivery (the first object); a later call changes
// nothing that has already started. Call on the thread that makes the objects.
void ConfigureDelivery(const DeliverySettings& settings);

}  // namespace jotrelay

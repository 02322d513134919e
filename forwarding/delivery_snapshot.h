// What tests and benchmarks may look at in the delivery state: a copy of its fields, taken under
// the delivery lock. Product code never reads it.
#pragma once

#include <windows.h>

#include <cstdint>

namespace jotrelay {

struct DeliverySnapshot {
  bool accepting;
  bool hasWorker;
  LONG workerReferences;
  bool stopRequested;
  uint32_t queued;
  int32_t pages;
  uint32_t wakes;             // wakes of an idle worker by a submission since the process began
  uint64_t queuedTextBytes;   // text the queue holds now (LogEntry::textBytes summed)
  uint64_t queueLimitBytes;   // the bound, from QueueLimitMB at first use
  ULONG refusedSubmissions;   // refused for the bound since the process began
};
DeliverySnapshot InspectDelivery();

}  // namespace jotrelay

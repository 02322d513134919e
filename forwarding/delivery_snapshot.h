// What tests and benchmarks may look at in the delivery state: a copy of its fields, taken under
// the delivery lock. Product code never reads it.
#pragma once

#include <windows.h>

#include <cstdint>

#include "forwarding/journal.h"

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
  ULONG replayed;             // queued again from an earlier run's journal
  HRESULT journalFailure;     // why the journal could not be opened; S_OK when it was
};
DeliverySnapshot InspectDelivery();
Journal::Figures InspectJournal();

}  // namespace jotrelay

// The process-wide delivery state shared by every submission object: the delivery lock, the
// pending queue, the items semaphore and the one worker. An object joins at construction and
// leaves at destruction; the worker ends once the last object has left and the queue is empty,
// and the next object to join starts a fresh one.
#pragma once

#include <windows.h>

#include <cstdint>

#include "log_entry.h"
#include "pending_queue.h"

class DeliveryWorker;

// First use (queue, items semaphore, worker) if there is no worker, then one worker reference.
// False when first use failed: no reference was taken, and nothing of the attempt is left but
// the queue and the items semaphore, which a later attempt reuses.
bool JoinDelivery();
// Drops the reference JoinDelivery took; call only after a JoinDelivery that returned true.
void LeaveDelivery();
// Converts and queues one entry and returns at once. S_OK (also when a field was dropped for its
// length); E_OUTOFMEMORY when the record, a copy or a queue node could not be allocated;
// E_UNEXPECTED when there is no worker. On failure nothing was queued.
[[nodiscard]] HRESULT SubmitToDelivery(const wchar_t* destination, const wchar_t* detail,
                                       const wchar_t* payload);

// The worker's side, each under the delivery lock.
// The oldest entry, now the caller's; false when the queue is empty, which also marks the worker
// idle so that the next submission signals the items semaphore.
bool TakeNextEntry(LogEntry** entryOut);
enum class RetireResult { kRetired, kRejoined, kMoreQueued };
// Called by a worker whose stop was requested: it may end only with no references and an empty
// queue; it then leaves the state with no worker.
RetireResult RetireWorker(DeliveryWorker* worker);

// What a test may look at.
struct DeliverySnapshot {
  bool accepting;
  bool hasWorker;
  LONG workerReferences;
  HANDLE itemsSemaphore;
  uint32_t queued;
  int32_t pages;
  uint32_t itemSignals;  // items semaphore releases since the process began
};
DeliverySnapshot InspectDelivery();

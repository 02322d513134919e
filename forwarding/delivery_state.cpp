#include "delivery_state.h"

#include "delivery_worker.h"
#include "result_macros.h"

namespace {

constexpr uint32_t kNodesPerPage = 10;
// The worker drains the queue on every wake and is signalled only when it has found the queue
// empty, so the count stays at 0 or 1; a release can never fail for this bound.
constexpr LONG kItemsSemaphoreMaximum = 0x7FFFFFFF;

// Initialised before the entry routine and deleted at exit, after the queue's teardown (members
// are destroyed in reverse order).
class DeliveryLock {
 public:
  DeliveryLock() { InitializeCriticalSection(&section_); }
  ~DeliveryLock() { DeleteCriticalSection(&section_); }
  DeliveryLock(const DeliveryLock&) = delete;
  DeliveryLock& operator=(const DeliveryLock&) = delete;
  void Enter() { EnterCriticalSection(&section_); }
  void Leave() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

struct DeliveryState {
  DeliveryLock lock;
  PendingQueue queue;
  HANDLE itemsSemaphore = nullptr;  // made once, kept for the process
  DeliveryWorker* worker = nullptr;
  uint8_t accepting = 0;
  // Set when the worker found the queue empty and is going to wait; the next push signals it
  // and clears this, so later pushes need no kernel call until the worker has drained again.
  uint8_t workerIdle = 0;
  uint32_t itemSignals = 0;  // releases of the items semaphore so far
};

DeliveryState g_delivery;

class Held {
 public:
  Held() { g_delivery.lock.Enter(); }
  ~Held() { g_delivery.lock.Leave(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// Under the lock, with no worker.
HRESULT StartDelivery() {
  if (!g_delivery.queue.initialised()) RETURN_IF_FAILED(g_delivery.queue.Init(kNodesPerPage));
  if (g_delivery.itemsSemaphore == nullptr) {
    g_delivery.itemsSemaphore = CreateSemaphoreA(nullptr, 0, kItemsSemaphoreMaximum, nullptr);
    if (g_delivery.itemsSemaphore == nullptr) return E_UNEXPECTED;
  }
  DeliveryWorker* worker = nullptr;
  RETURN_IF_FAILED(DeliveryWorker::Start(g_delivery.itemsSemaphore, &worker));
  g_delivery.worker = worker;
  g_delivery.accepting = 1;
  g_delivery.workerIdle = 1;
  return S_OK;
}

}  // namespace

bool JoinDelivery() {
  Held held;
  if (g_delivery.worker != nullptr) {
    g_delivery.worker->AddRef();
    return true;
  }
  return SUCCEEDED(StartDelivery());
}

void LeaveDelivery() {
  Held held;
  if (g_delivery.worker != nullptr) g_delivery.worker->Release();
}

HRESULT SubmitToDelivery(const wchar_t* destination, const wchar_t* detail, const wchar_t* payload) {
  LogEntry* entry = nullptr;
  RETURN_IF_FAILED(LogEntry::CreateFromWide(destination, detail, payload, &entry));
  HRESULT hr = E_UNEXPECTED;
  {
    Held held;
    if (g_delivery.accepting != 0) {
      hr = g_delivery.queue.Push(entry);
      if (SUCCEEDED(hr) && g_delivery.workerIdle != 0) {
        g_delivery.workerIdle = 0;
        g_delivery.itemSignals += 1;
        ReleaseSemaphore(g_delivery.itemsSemaphore, 1, nullptr);
      }
    }
  }
  if (FAILED(hr)) LogEntry::Destroy(entry);
  return hr;
}

bool TakeNextEntry(LogEntry** entryOut) {
  Held held;
  if (g_delivery.queue.Pop(entryOut)) return true;
  g_delivery.workerIdle = 1;
  return false;
}

RetireResult RetireWorker(DeliveryWorker* worker) {
  Held held;
  if (worker->references() != 0) return RetireResult::kRejoined;
  if (!g_delivery.queue.empty()) return RetireResult::kMoreQueued;
  if (g_delivery.worker == worker) {
    g_delivery.worker = nullptr;
    g_delivery.accepting = 0;
  }
  return RetireResult::kRetired;
}

DeliverySnapshot InspectDelivery() {
  Held held;
  return DeliverySnapshot{g_delivery.accepting != 0,
                          g_delivery.worker != nullptr,
                          g_delivery.worker != nullptr ? g_delivery.worker->references() : 0,
                          g_delivery.itemsSemaphore,
                          g_delivery.queue.count(),
                          g_delivery.queue.pool().pageCount(),
                          g_delivery.itemSignals};
}

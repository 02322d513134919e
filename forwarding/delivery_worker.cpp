#include "delivery_worker.h"

#include "delivery_state.h"
#include "log_entry.h"
#include "memory.h"
#include "result_macros.h"
#include "rillcore.h"
#include "server_lock.h"
#include "unique_handle.h"

namespace {

// A wait can only fail on a broken handle; the pause keeps a lasting failure from spinning.
constexpr DWORD kFailedWaitPauseMs = 50;

void DeliverPending() {
  LogEntry* entry = nullptr;
  while (TakeNextEntry(&entry)) {
    (void)DeliveryWorker::Deliver(entry->destination, entry->detail, entry->payload);
    LogEntry::Destroy(entry);
  }
}

}  // namespace

HRESULT DeliveryWorker::Start(HANDLE itemsSemaphore, DeliveryWorker** workerOut) {
  DeliveryWorker* worker = NewRecord<DeliveryWorker>();
  RETURN_IF_NULL_ALLOC(worker);
  worker->itemsSemaphore_ = itemsSemaphore;
  worker->referenceCount_ = 1;
  OwnedHandle stop(CreateSemaphoreA(nullptr, 0, 1, nullptr));
  if (!stop) {
    DeleteRecord(worker);
    return E_UNEXPECTED;
  }
  worker->stopSemaphore_ = stop.get();
  OwnedHandle thread(CreateThread(nullptr, 0, ThreadEntry, worker, 0, nullptr));
  if (!thread) {
    DeleteRecord(worker);
    return E_UNEXPECTED;  // the stop semaphore closes with its owner
  }
  // The thread owns its stop semaphore from here. It cannot end before this lock is taken: it
  // ends only through RetireWorker, which needs the delivery lock our caller holds, and only
  // with no references, while we hand ours out.
  (void)stop.release();
  ServerLock();
  *workerOut = worker;
  return S_OK;  // the thread handle closes; the thread runs on
}

LONG DeliveryWorker::AddRef() { return InterlockedIncrement(&referenceCount_); }

LONG DeliveryWorker::Release() {
  const HANDLE stop = stopSemaphore_;
  const LONG count = InterlockedDecrement(&referenceCount_);
  if (count == 0) ReleaseSemaphore(stop, 1, nullptr);
  return count;
}

DWORD WINAPI DeliveryWorker::ThreadEntry(void* context) {
  DeliveryWorker* worker = static_cast<DeliveryWorker*>(context);
  worker->Run();
  CloseHandle(worker->stopSemaphore_);
  DeleteRecord(worker);
  ServerUnlock();  // the last act: after it the process may end at any moment
  return 0;
}

void DeliveryWorker::Run() {
  const HANDLE waits[2] = {itemsSemaphore_, stopSemaphore_};
  bool stopping = false;
  for (;;) {
    if (!stopping) {
      // With both signalled the items semaphore is reported first, being first in the list.
      const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (woken == WAIT_OBJECT_0) {
        DeliverPending();
        continue;
      }
      if (woken != WAIT_OBJECT_0 + 1) Sleep(kFailedWaitPauseMs);
      stopping = true;  // a failed wait counts as a stop request
    }
    DeliverPending();
    switch (RetireWorker(this)) {
      case RetireResult::kRetired: return;
      case RetireResult::kRejoined: stopping = false; break;  // a new object joined meanwhile
      case RetireResult::kMoreQueued: break;
    }
  }
}

HRESULT DeliveryWorker::Deliver(const char* destination, const char* detail, const char* payload) {
  DeliveryHelper* helper = nullptr;
  HRESULT hr = RillObtain(destination, &helper);
  // A library that claims success without a helper gets no call through a null pointer.
  if (SUCCEEDED(hr) && helper == nullptr) hr = E_POINTER;
  if (SUCCEEDED(hr)) {
    const ULONG length = payload != nullptr ? static_cast<ULONG>(lstrlenA(payload)) : 0;
    hr = helper->lpVtbl->TakePayload(helper, payload, length);
  }
  if (SUCCEEDED(hr)) hr = helper->lpVtbl->TakeDestination(helper, destination);
  if (SUCCEEDED(hr)) hr = helper->lpVtbl->TakeDetail(helper, detail);
  if (helper != nullptr) {
    (void)helper->lpVtbl->Finish(helper);
    helper->lpVtbl->Release(helper);
  }
  return hr;
}

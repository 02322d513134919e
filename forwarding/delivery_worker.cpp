#include "forwarding/delivery_worker.h"

#include "common/memory.h"
#include "common/result_macros.h"
#include "common/server_lock.h"
#include "common/unique_handle.h"
#include "forwarding/log_entry.h"

namespace jotrelay {

namespace {

// How long the library may take to send what it still holds when the worker ends.
constexpr ULONG kLibraryShutdownMs = 3000;

}  // namespace

HRESULT DeliveryWorker::Start(EntrySource* source, RillNoteRefusedSubmissionsRoutine noteRefusals) {
  OwnedRecord<DeliveryWorker> worker(NewRecord<DeliveryWorker>(source, noteRefusals));
  RETURN_IF_NULL_ALLOC(worker.get());
  // Suspended until its lock is taken, so that it cannot drop the lock before it holds one,
  // whatever the source answers; and a thread that cannot be made leaves no lock to undo (an
  // undone lock could be the last one and quit the server).
  OwnedHandle thread(CreateThread(nullptr, 0, ThreadEntry, worker.get(), CREATE_SUSPENDED, nullptr));
  if (!thread) return E_UNEXPECTED;
  (void)worker.release();  // the thread owns its record from here
  ServerLock();
  // Resuming a thread that this process has just made suspended does not fail.
  (void)ResumeThread(thread.get());
  return S_OK;  // the thread handle closes; the thread runs on
}

// The library's optional routines are looked up by name, so that a library without them (a
// stand-in) is still a valid rillcore.dll.
static void* FindLibraryRoutine(const char* name) {
  const HMODULE library = GetModuleHandleA("rillcore.dll");  // borrowed: loaded by import
  return library == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(library, name));
}

RillNoteRefusedSubmissionsRoutine DeliveryWorker::FindRefusalReport() {
  return reinterpret_cast<RillNoteRefusedSubmissionsRoutine>(FindLibraryRoutine("RillNoteRefusedSubmissions"));
}

DWORD WINAPI DeliveryWorker::ThreadEntry(void* context) {
  {
    OwnedRecord<DeliveryWorker> worker(static_cast<DeliveryWorker*>(context));
    worker->Run();
  }
  ServerUnlock();  // the last act: after it the process may end at any moment
  return 0;
}

void DeliveryWorker::Run() {
  DeliveryWork work;
  while (source_->TakeNext(&work)) {
    // Between entries and outside every lock: the library may take its own time over it.
    if (work.reportRefusals && noteRefusals_ != nullptr) {
      // The figure is for the operator's eyes only; a library that cannot take it loses nothing.
      (void)noteRefusals_(work.refusedSinceStart);
    }
    if (work.entry != nullptr) {
      const OwnedRecord<LogEntry> entry(work.entry);
      // A delivery failure is the library's to count; the worker goes on with the next entry.
      (void)Deliver(entry->destination, entry->detail, entry->payload);
    }
    work = DeliveryWork{};
  }
  // The queue has drained and the source has let the worker go: the library's own threads end
  // here, outside every lock and long before the process exit or unload.
  const auto shutdown = reinterpret_cast<RillShutdownRoutine>(FindLibraryRoutine("RillShutdown"));
  if (shutdown != nullptr) (void)shutdown(kLibraryShutdownMs);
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
    // Delivery has no retry and no report: what Finish says changes nothing here.
    (void)helper->lpVtbl->Finish(helper);
    helper->lpVtbl->Release(helper);
  }
  return hr;
}

}  // namespace jotrelay

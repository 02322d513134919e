#include "forwarding/delivery_worker.h"

#include "common/memory.h"
#include "common/result_macros.h"
#include "common/unique_handle.h"
#include "forwarding/log_entry.h"

namespace jotrelay {

namespace {

// How long the library may take to send what it still holds when the worker ends.
constexpr ULONG kLibraryShutdownMs = 3000;

}  // namespace

HRESULT DeliveryWorker::Start(EntrySource* source, ServerLockOwner* keepAlive, LibraryReports reports) {
  OwnedRecord<DeliveryWorker> worker(NewRecord<DeliveryWorker>(source, keepAlive, reports));
  RETURN_IF_NULL_ALLOC(worker.get());
  // Suspended until its lock is taken, so that it cannot drop the lock before it holds one,
  // whatever the source answers; and a thread that cannot be made leaves no lock to undo (an
  // undone lock could be the last one and quit the server).
  OwnedHandle thread(CreateThread(nullptr, 0, ThreadEntry, worker.get(), CREATE_SUSPENDED, nullptr));
  if (!thread) return E_UNEXPECTED;
  (void)worker.release();  // the thread owns its record from here
  if (keepAlive != nullptr) keepAlive->Lock();
  // Resuming a thread that this process has just made suspended does not fail.
  (void)ResumeThread(thread.get());
  return S_OK;  // the thread handle closes; the thread runs on
}

LibraryReports DeliveryWorker::FindLibraryReports() {
  LibraryReports reports;
  const HMODULE library = GetModuleHandleA("rillcore.dll");  // borrowed: loaded by import
  if (library == nullptr) return reports;
  reports.noteRefusals = reinterpret_cast<RillNoteRefusedSubmissionsRoutine>(
      reinterpret_cast<void*>(GetProcAddress(library, "RillNoteRefusedSubmissions")));
  reports.noteReplays = reinterpret_cast<RillNoteReplayedEntriesRoutine>(
      reinterpret_cast<void*>(GetProcAddress(library, "RillNoteReplayedEntries")));
  reports.shutdown = reinterpret_cast<RillShutdownRoutine>(
      reinterpret_cast<void*>(GetProcAddress(library, "RillShutdown")));
  return reports;
}

DWORD WINAPI DeliveryWorker::ThreadEntry(void* context) {
  ServerLockOwner* keepAlive = nullptr;
  {
    OwnedRecord<DeliveryWorker> worker(static_cast<DeliveryWorker*>(context));
    keepAlive = worker->keepAlive_;
    worker->Run();
  }
  // The last act: after it the process may end at any moment.
  if (keepAlive != nullptr) keepAlive->Unlock();
  return 0;
}

void DeliveryWorker::Run() {
  DeliveryWork work;
  while (source_->TakeNext(&work)) {
    // Between entries and outside every lock: the library may take its own time over it.
    // The figures are for the operator's eyes only; a library that cannot take them loses
    // nothing.
    if (work.reportRefusals && reports_.noteRefusals != nullptr) (void)reports_.noteRefusals(work.refusedSinceStart);
    if (work.reportReplays && reports_.noteReplays != nullptr) (void)reports_.noteReplays(work.replayedSinceStart);
    if (work.entry != nullptr) {
      const OwnedRecord<LogEntry> entry(work.entry);
      // A delivery failure is the library's to count; the worker goes on with the next entry.
      (void)Deliver(entry->destination, entry->detail, entry->payload);
      source_->RecordHandedOver(*entry.get());
    }
    work = DeliveryWork{};
  }
  // The queue has drained and the source has let the worker go: the library's own threads end
  // here, outside every lock and long before the process exit or unload.
  if (reports_.shutdown != nullptr) (void)reports_.shutdown(kLibraryShutdownMs);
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

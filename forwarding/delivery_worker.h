// The one delivery thread: it waits for the items semaphore (entries arrived while it was idle)
// or its own stop semaphore (the last reference went), drains the pending queue oldest first
// and hands each entry to a fresh helper of rillcore.dll. While the thread exists it holds one server
// lock, so the server stays up until everything queued is delivered.
#pragma once

#include <windows.h>

class DeliveryWorker {
 public:
  // Makes a worker with one reference for the caller: first its stop semaphore, then its
  // thread, then the thread's server lock, taken here on the creating thread so the server
  // cannot quit before the thread has run. On failure nothing is left behind: E_OUTOFMEMORY
  // (no record) or E_UNEXPECTED (no semaphore or thread). Called with the delivery lock held.
  // itemsSemaphore is borrowed and must outlive the thread.
  [[nodiscard]] static HRESULT Start(HANDLE itemsSemaphore, DeliveryWorker** workerOut);

  // Interlocked, and called with the delivery lock held, so the thread's decision to end (under
  // the same lock) never falls between a Release's decrement and its stop signal.
  LONG AddRef();
  // The decrement that reaches zero releases the stop semaphore; nothing is touched after it.
  LONG Release();
  LONG references() const { return referenceCount_; }

  // One entry through one helper: RillObtain, TakePayload, TakeDestination, TakeDetail (each
  // only after success), then Finish and Release whenever a helper was written. Returns the
  // last result obtained before Finish.
  [[nodiscard]] static HRESULT Deliver(const char* destination, const char* detail, const char* payload);

  DeliveryWorker() = default;  // for NewRecord only; Start makes usable workers

 private:
  static DWORD WINAPI ThreadEntry(void* context);
  void Run();

  HANDLE stopSemaphore_ = nullptr;   // owned; closed by the thread as it ends
  HANDLE itemsSemaphore_ = nullptr;  // borrowed from the delivery state, never closed
  volatile LONG referenceCount_ = 0;
};

// The one delivery thread. It knows nothing of the process-wide delivery state: it asks its
// EntrySource for the next piece of work, hands each entry to a fresh helper of rillcore.dll,
// tells the source once the library has taken it, and reports the source's counts of refused
// submissions and replayed entries to the library when the source says they changed. While the
// thread exists it holds one server lock, so the server stays up until the source lets the
// worker go.
#pragma once

#include <windows.h>

#include "forwarding/server_lock_owner.h"
#include "include/rillcore.h"

namespace jotrelay {

struct LogEntry;

// One turn of the worker, as its source hands it out.
struct DeliveryWork {
  LogEntry* entry = nullptr;        // the oldest queued entry, now the worker's; may be null
  bool reportRefusals = false;      // the figure below changed since it was last handed out
  ULONG refusedSinceStart = 0;      // submissions refused for a full queue since the process began
  bool reportReplays = false;       // the figure below changed since it was last handed out
  ULONG replayedSinceStart = 0;     // journaled entries of an earlier run queued again by this one
};

// The library's optional routines, looked up by name so that a library without them (a
// stand-in) is still a valid rillcore.dll; null where the library has none.
struct LibraryReports {
  RillNoteRefusedSubmissionsRoutine noteRefusals = nullptr;
  RillNoteReplayedEntriesRoutine noteReplays = nullptr;
  RillShutdownRoutine shutdown = nullptr;  // called once the worker's queue has drained
};

// Where a worker's entries come from. The delivery state implements it; tests use a fake.
class EntrySource {
 public:
  // Called on the delivery thread only. Blocks until there is work, then fills *work and
  // returns true; returns false when the worker is to end (its stop was requested and nothing
  // is queued): the source has then let go of the worker, which never calls again.
  virtual bool TakeNext(DeliveryWork* work) = 0;
  // Called on the delivery thread, outside TakeNext, once the library has taken `entry` (its
  // helper finished, whatever it answered), before the entry is destroyed.
  virtual void RecordHandedOver(const LogEntry& entry) = 0;

 protected:
  ~EntrySource() = default;
};

class DeliveryWorker {
 public:
  // Starts a worker thread that serves `source` (borrowed: it must outlive the thread's last
  // call), holds a lock on `keepAlive` (borrowed; null: none) and reports through `reports`. The thread's lock is taken here, on
  // the creating thread, so the server cannot quit before the thread has run. On failure nothing
  // is left behind and no lock is held: E_OUTOFMEMORY (no record) or E_UNEXPECTED (no thread).
  [[nodiscard]] static HRESULT Start(EntrySource* source, ServerLockOwner* keepAlive, LibraryReports reports);

  // The library's optional reports, looked up by name in the loaded rillcore.dll.
  static LibraryReports FindLibraryReports();

  // One entry through one helper: RillObtain, TakePayload, TakeDestination, TakeDetail (each
  // only after success), then Finish and Release whenever a helper was written. Returns the
  // last result obtained before Finish.
  [[nodiscard]] static HRESULT Deliver(const char* destination, const char* detail, const char* payload);

  // For NewRecord only; Start makes running workers.
  DeliveryWorker(EntrySource* source, ServerLockOwner* keepAlive, LibraryReports reports)
      : source_(source), keepAlive_(keepAlive), reports_(reports) {}

 private:
  static DWORD WINAPI ThreadEntry(void* context);
  void Run();

  EntrySource* source_;                            // borrowed
  ServerLockOwner* keepAlive_;                     // borrowed, or null
  LibraryReports reports_;                         // in the loaded library
};

}  // namespace jotrelay

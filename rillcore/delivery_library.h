// The library's state for the process: where it lives, how destinations map to sinks, the sinks
// themselves with their counters, and the status file. One instance, guarded by one lock that
// every entry point takes; no call into a sink happens without it.
#pragma once

#include <windows.h>

#include "rillcore/sink.h"

namespace jotrelay {

// A sink and its counters. A record read back from the status file starts dormant (no sink) and
// gets its sink when an entry first goes there.
struct SinkRecord {
  SinkRecord* next;
  char name[160];  // "orders"; a per-destination file of a configured sink: "files/orders"
  char type[8];    // "file", "udp", "tcp"
  char target[MAX_PATH * 2];
  SinkCounters counters;
  ULONGLONG pendingAtLoad;  // what the status file said was waiting, for dormant records
  Sink* sink;
  DWORD lastUse;  // the use clock when last routed or delivered to; 0: not used in this run
  ULONG holders;  // helpers routed to this record: it is never folded away while they hold it
  // What the configuration check found, for the status file: `problem` makes the sink refuse its
  // entries ("port \"abc\" is not a number from 1 to 65535"); `warning` only names something
  // odd, such as an unknown key. Empty when there is nothing to say.
  char problem[256];
  char warning[256];
};

namespace delivery_library {

void Attach(HMODULE module);
// processExit: the process is ending (other threads are gone, maybe mid-call): write the status
// if the lock is free and leave everything else to the platform.
void Detach(bool processExit);

void Lock();
void Unlock();

// Maps a client's destination (null means "default") to its sink record, counting a refusal.
// E_INVALIDARG for a name that is not safe, HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a name that
// the configuration does not route. Lock held.
[[nodiscard]] HRESULT Route(const char* destination, SinkRecord** record);

// Stamps the entry with the current time and hands it to the record's sink, creating the sink
// on first use. Lock held.
[[nodiscard]] HRESULT Deliver(SinkRecord* record, Entry& entry);

// A helper keeps `record` from RillObtain to its release. Lock held.
void Hold(SinkRecord* record);
void Unhold(SinkRecord* record);

// The server's count of submissions refused since it started (queue full). Takes the lock.
void NoteRefusedSubmissions(ULONG refusedSinceStart);
// The server's count of entries it queued again from an earlier run's journal. Takes the lock.
void NoteReplayedEntries(ULONG replayedSinceStart);

}  // namespace delivery_library

}  // namespace jotrelay

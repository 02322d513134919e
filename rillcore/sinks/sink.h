// A sink takes entries for one configured target (a file, a syslog receiver). Sinks are kept
// while the library runs, so files and connections are opened once, not per entry. Every call
// comes on the library's side of its lock (see rillcore/sinks/lock_order.h), unless its comment
// says otherwise.
#pragma once

#include <windows.h>

#include "rillcore/status/sink_counters.h"

namespace jotrelay {

// One entry as the helper holds it: narrow text in the ANSI code page, not terminated.
struct Entry {
  const char* detail;
  DWORD detailLength;
  bool hasDetail;  // false for a null detail
  const char* payload;
  DWORD payloadLength;
  FILETIME time;  // UTC
};

// What a sink's own thread may ask of the library. Called with none of the sink's locks held.
class SinkHost {
 public:
  // Asks for the status file to be written with the sink's new figures; false when the write
  // was put off (it is written at most once a second) and should be asked for again later.
  virtual bool RequestStatusWrite() = 0;

 protected:
  ~SinkHost() = default;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // S_OK when the entry was delivered or is safely waiting in the spool; a failure when it was
  // refused or dropped (and counted as such).
  [[nodiscard]] virtual HRESULT Deliver(const Entry& entry, SinkCounters& counters) = 0;
  // Entries waiting to be sent.
  virtual ULONGLONG Pending() const { return 0; }
  // Releases files and connections; the next Deliver opens them again.
  virtual void Close() {}
  virtual bool IsOpen() const { return false; }
  // The sink's standing problem for the status file ("certificate is for ..."), if it has one.
  // May be called from any thread.
  virtual bool Problem(char* text, size_t capacity) const { return false; }
  // Adds what the sink's own thread counted since the last call (delivered, reconnects, dropped)
  // to `counters` and forgets it. mayWait false (process exit): only when the sink's lock is free;
  // false when it was not.
  virtual bool TakeCounters(SinkCounters& counters, bool mayWait) { return true; }
  // Asks the sink's own thread to finish: what it can send by deadlineTick (a GetTickCount
  // value) it sends, then it leaves. Called without the library lock, never under the loader's.
  virtual void RequestStop(DWORD deadlineTick) {}
  // Waits at most timeoutMs for the sink's own thread to end and says whether it has; only then
  // may the sink be deleted. What it had not sent is then in its spool, or counted dropped.
  virtual bool JoinSender(DWORD timeoutMs) { return true; }
};

}  // namespace jotrelay

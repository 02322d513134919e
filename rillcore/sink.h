// A sink takes entries for one configured target (a file, a syslog receiver). Sinks are kept
// for the life of the library, so files and connections are opened once, not per entry. Every
// call comes with the library lock held, unless its comment says otherwise. A network sink sends
// from a thread of its own and guards what that thread shares with a lock of its own, taken
// after the library lock, never before it.
#pragma once

#include <windows.h>

namespace jotrelay {

// Counted per sink for operators; carried over from the status file, so they add up across
// server processes.
struct SinkCounters {
  ULONGLONG delivered = 0;   // written to the file or handed to the receiver
  ULONGLONG refused = 0;     // the sink could not take the entry at all (write error, no memory)
  ULONGLONG dropped = 0;     // lost: the spool was full or unusable, or a datagram could not go
  ULONGLONG truncated = 0;   // cut to the message size limit
  ULONGLONG reconnects = 0;  // connections made again after the receiver had been lost
  ULONGLONG skippedBytes = 0;  // damaged spool bytes passed over to reach the next whole record
  ULONGLONG tlsFailures = 0;   // connections refused because the receiver's certificate failed
  ULONGLONG resent = 0;        // sent again on a new connection, unanswered on an earlier one
};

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
  // Entries waiting in the spool.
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
  // Asks the sink's own thread to leave; WaitStopped then waits for that, at most timeoutMs, and
  // says whether it has left (only then may the sink be deleted). Called without the library lock.
  virtual void RequestStop() {}
  virtual bool WaitStopped(DWORD timeoutMs) { return true; }
};

// "2026-12-22T01:02:03.456Z": 24 characters and a terminator.
void FormatTimestamp(const FILETIME& time, char (&text)[25]);

}  // namespace jotrelay

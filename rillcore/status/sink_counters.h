// What is counted per sink for operators. Carried over from the status file, so the figures add
// up across server processes.
#pragma once

#include <windows.h>

namespace jotrelay {

struct SinkCounters {
  ULONGLONG delivered = 0;   // written to the file or handed to the receiver
  ULONGLONG refused = 0;     // the sink could not take the entry at all (write error, no memory)
  ULONGLONG dropped = 0;     // lost: the spool was full or unusable, or a datagram could not go
  ULONGLONG truncated = 0;   // cut to the message size limit
  ULONGLONG reconnects = 0;  // connections made again after the receiver had been lost
  ULONGLONG skippedBytes = 0;  // damaged spool bytes passed over to reach the next whole record
  ULONGLONG tlsFailures = 0;   // connections refused because the receiver's certificate failed
  ULONGLONG resent = 0;        // sent again on a new connection, unanswered on an earlier one
  ULONGLONG rotations = 0;       // file: active files renamed to their rotated names
  ULONGLONG rotateDeferred = 0;  // file: rotations put off by a reader without delete sharing
  ULONGLONG deletedFiles = 0;    // file: rotated files that retention deleted
  ULONGLONG cutLines = 0;        // file: a line found cut off at the file's end, ended on opening
};

// The counters of a status section, in the order they are written; read back by the same names.
struct CounterField {
  const char* key;
  ULONGLONG SinkCounters::*counter;
};
extern const CounterField kCounterFields[12];

void AddCounters(SinkCounters& into, const SinkCounters& from);
bool SameCounters(const SinkCounters& a, const SinkCounters& b);

}  // namespace jotrelay

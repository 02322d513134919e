// One kind of sink ("file", "udp", "tcp", "tls"), as the library's kind table holds it
// (rillcore/sink_kinds.cpp). A kind brings its name, its keys, how it reads them into its own
// settings, what its target is called, and how its sink is made; the library does the rest
// (routing, counting, the status file) the same way for every kind.
#pragma once

#include <windows.h>

#include <stddef.h>

#include "rillcore/config/key_reader.h"
#include "rillcore/config/library_paths.h"
#include "rillcore/sinks/sink.h"

namespace jotrelay {

// A kind's checked settings, read once from its [sink:NAME] section when a destination is first
// routed to the sink. Each kind derives its own.
class SinkSettings {
 public:
  virtual ~SinkSettings() = default;
};

// Where a sink of one destination stands: what it may need beside its settings.
struct SinkPlace {
  const LibraryPaths* paths;  // relative paths and spool files are in paths->folder()
  const char* recordName;     // "orders"; a per-destination sink: "files/orders"
  SinkHost* host;             // borrowed; outlives the sink
};

struct SinkKind {
  const char* name;  // in rillcore.ini's type= and in the status file's type=
  // The keys it reads besides type=, in the key table's order; a group may be shared by kinds.
  KeyList keys[3];
  // Its sinks hold a file handle each: the library keeps at most a bound of them open, and
  // folds an idle one away when there are too many names.
  bool ownsFileHandle;
  // Reads its keys (reader: the sink's section, or none for the built-in default) into new
  // settings; problems go to the reader's notes. Null when memory ran out.
  SinkSettings* (*readSettings)(KeyReader& reader);
  // The target the status file shows for `destination`. *perDestination true: each destination
  // gets a record of its own ("sink/destination"). False, with a problem noted, when it cannot
  // be named.
  bool (*describeTarget)(const SinkSettings& settings, const char* destination, const LibraryPaths& paths,
                         char* target, size_t capacity, bool* perDestination, char* problems,
                         size_t problemsCapacity);
  // Makes the sink; on failure *sink stays null and the record refuses the entry.
  HRESULT (*makeSink)(const SinkSettings& settings, const SinkPlace& place, const char* target,
                                 Sink** sink);
};

}  // namespace jotrelay

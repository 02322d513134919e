// The sinks of this run and of earlier ones, with their counters: one record per sink name (or,
// for a per-destination file, per "sink/destination"). A record read back from the status file
// starts dormant (no sink) and gets its sink when an entry first goes there. Bounded: beyond
// kMaxSinks the least recently used idle record is folded into one [folded] total, so the status
// file stays bounded and its figures still add up. Guarded by the library's lock.
#pragma once

#include <windows.h>

#include "common/memory.h"
#include "rillcore/sinks/sink.h"
#include "rillcore/sinks/sink_kind.h"

namespace jotrelay {

struct SinkRecord {
  SinkRecord* next = nullptr;
  char name[160] = "";  // "orders"; a per-destination file of a configured sink: "files/orders"
  char type[8] = "";    // the kind's name, as the status file shows it
  char target[MAX_PATH * 2] = "";
  const SinkKind* kind = nullptr;        // null for a dormant record of a kind this run does not route
  OwnedRecord<SinkSettings> settings;    // read once, when the record is routed
  SinkCounters counters;
  ULONGLONG pendingAtLoad = 0;  // what the status file said was waiting, for records without a sink
  Sink* sink = nullptr;
  DWORD lastUse = 0;  // the use clock when last routed or delivered to; 0: not used in this run
  ULONG holders = 0;  // helpers routed to this record: it is never folded away while they hold it
  // What the configuration check found, for the status file: `problem` makes the sink refuse its
  // entries ("port \"abc\" is not a number from 1 to 65535"); `warning` only names something
  // odd, such as an unknown key. Empty when there is nothing to say.
  char problem[256] = "";
  char warning[256] = "";
  // The standing problem its sink had when it was stopped ("certificate is for ..."), shown
  // until the sink is made again.
  char stoppedWith[256] = "";
  // After a configuration was applied while the sink ran: its section went away (it sends what
  // it holds, takes nothing more, then stops), or changed (its sender stops and a sink with the
  // new settings takes over its spool).
  bool retiring = false;
  bool replacing = false;
};

// The sink a record belongs to: its name up to a '/' ("files/orders" is of sink "files").
void SinkNameOf(const SinkRecord& record, char (&sinkName)[sizeof(SinkRecord::name)]);

class SinkRegistry {
 public:
  static constexpr DWORD kMaxSinks = 4096;
  static constexpr DWORD kMaxOpenFiles = 64;  // file handles held at once; the least used closes

  SinkRegistry() = default;
  ~SinkRegistry() { Clear(); }
  SinkRegistry(const SinkRegistry&) = delete;
  SinkRegistry& operator=(const SinkRegistry&) = delete;

  SinkRecord* first() const { return first_; }
  // Names compare as the file system and the profile functions do: without case, so "Orders"
  // and "orders" share one file, one handle and one set of counters.
  SinkRecord* Find(const char* name) const;
  // A new record at the end (records keep the order of first use, so the status file reads the
  // same from one write to the next); null when memory ran out, a text did not fit, or every
  // record is busy. *folded says a record was folded away, so that routes to it are forgotten.
  SinkRecord* Add(const char* name, const char* type, const char* target, bool* folded);
  // Marks the record used now.
  void Touch(SinkRecord* record) { record->lastUse = ++useClock_; }
  // Before a file sink opens its file: closes the least recently used one when kMaxOpenFiles
  // are open.
  void MakeRoomForFile();
  // Brings in what the sinks' own threads counted; true when anything changed. mayWait false:
  // only from sinks whose lock is free (process exit: a lock may be orphaned).
  bool TakeSinkCounters(bool mayWait);

  // What records folded away in this run and earlier ones add up to.
  const SinkCounters& folded() const { return folded_; }
  ULONGLONG foldedNames() const { return foldedNames_; }
  void LoadFolded(ULONGLONG names, const SinkCounters& counters) {
    foldedNames_ = names;
    folded_ = counters;
  }

  // Deletes every record and sink; the sinks' threads must have ended.
  void Clear();

 private:
  bool FoldLeastRecentlyUsed();

  SinkRecord* first_ = nullptr;
  SinkRecord* last_ = nullptr;
  DWORD count_ = 0;
  DWORD useClock_ = 0;
  SinkCounters folded_;
  ULONGLONG foldedNames_ = 0;
};

}  // namespace jotrelay

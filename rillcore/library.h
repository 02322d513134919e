// The delivery library of one process: where its files are, the configuration in force (read
// again by a watcher thread when rillcore.ini changes), how destinations route to sinks, the
// sinks with their counters, and the status file. One object,
// guarded by one lock that it takes itself in each of its calls. No call into a sink happens
// without that lock, except stopping a sink's thread, which needs it free (a sender may be
// waiting for it to report its progress).
#pragma once

#include <windows.h>

#include "rillcore/clock.h"
#include "rillcore/config/config_watcher.h"
#include "rillcore/config/library_configuration.h"
#include "rillcore/config/library_paths.h"
#include "rillcore/config/reload_channel.h"
#include "rillcore/route_table.h"
#include "rillcore/sink_registry.h"
#include "rillcore/sinks/lock_order.h"
#include "rillcore/status/status_file.h"

namespace jotrelay {

class DeliveryLibrary final : public SinkHost, private StatusReader, private ConfigWatcherHost {
 public:
  // module: the library's own module (borrowed), whose folder holds its files.
  explicit DeliveryLibrary(HMODULE module) : module_(module) {}
  ~DeliveryLibrary();
  DeliveryLibrary(const DeliveryLibrary&) = delete;
  DeliveryLibrary& operator=(const DeliveryLibrary&) = delete;

  // Maps a client's destination (null means "default") to its sink record and holds it for the
  // caller, after letting go of `release` (may be null). E_INVALIDARG for a name that is not
  // safe, HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for a name the configuration does not route; a
  // refusal is counted. *generation gets the configuration the route was made by.
  [[nodiscard]] HRESULT Route(const char* destination, SinkRecord* release, SinkRecord** held, DWORD* generation);
  // Lets go of a record Route held.
  void Release(SinkRecord* record);
  // The configuration now in force, read without the lock: a helper whose route was made by
  // another one routes again before it hands out an entry.
  DWORD generation() const { return static_cast<DWORD>(generation_); }
  // Stamps the entry with the current time and hands it to the record's sink, making the sink
  // on first use. kStaleRoute, with nothing done or counted, when a configuration was applied
  // since the record was routed by `generation`: the caller routes the destination again, so an
  // entry follows the routes of one configuration from start to end.
  [[nodiscard]] HRESULT Deliver(SinkRecord* record, DWORD generation, Entry& entry);
  static constexpr HRESULT kStaleRoute = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // The server's count of submissions refused since it started (queue full).
  void NoteRefusedSubmissions(ULONG refusedSinceStart);
  // The server's count of entries it queued again from an earlier run's journal.
  void NoteReplayedEntries(ULONG replayedSinceStart);

  // The server's queue has drained: the sinks' threads send what they can within timeoutMs and
  // end, what memory held goes to the spool, and the status file is written. Never under the
  // loader lock. A later entry makes its sink again.
  void Shutdown(DWORD timeoutMs);
  // The library is unloaded (no thread of its runs any more: each holds a reference on it) or
  // the process ends (the platform has ended the other threads, maybe inside a call, so a lock
  // may be orphaned): writes the status when it can and leaves the rest to the platform.
  void Unload(bool processExit);

  // A sink's thread reports progress; it holds none of its sink's locks.
  bool RequestStatusWrite() override;

 private:
  // StatusReader: counters of earlier processes, so the figures add up across server runs.
  void Unrouted(ULONGLONG refused) override { unroutedRefused_ = refused; }
  void Server(ULONGLONG refusedSubmissions, ULONGLONG replayed) override {
    refusedSubmissionsEarlier_ = refusedSubmissions;
    replayedEarlier_ = replayed;
  }
  void Folded(ULONGLONG names, const SinkCounters& counters) override { registry_.LoadFolded(names, counters); }
  bool Sink(const char* name, const char* type, const char* target, const SinkCounters& counters,
            ULONGLONG pending) override;

  // ConfigWatcherHost, on the watcher's thread without the lock: rillcore.ini changed, or a
  // reload was asked for. Applies it whole when every part of it is sound.
  HRESULT ApplyConfiguration(char* reason, size_t capacity) override;
  void Upkeep() override;

  // Lock held from here on.
  [[nodiscard]] HRESULT Prepare();
  void StartWatcher(const FileStamp& read);
  void DescribeRecord(SinkRecord* record);
  [[nodiscard]] HRESULT RouteByDefault(const char* name, SinkRecord** out);
  [[nodiscard]] HRESULT RouteByConfiguration(const char* name, SinkRecord** out);
  SinkRecord* AddRecord(const char* name, const char* type, const char* target);
  [[nodiscard]] HRESULT MakeSink(SinkRecord* record);
  void StatusChanged();
  void WriteStatus();

  LibraryLock lock_;
  // One Shutdown at a time: a delivery thread that the server starts while another one's
  // Shutdown runs may end and call it too, and each deletes the sinks it stopped.
  ShutdownLock shutdownLock_;
  HMODULE module_;  // borrowed
  bool ready_ = false;  // folder, configuration and status were read
  LibraryPaths paths_;
  OwnedRecord<LibraryConfiguration> configuration_;  // the one applied last; made by Prepare
  volatile LONG generation_ = 0;                     // rises with each configuration applied
  char loadedAt_[25] = "";                           // when it was applied (RFC 3339)
  char rejectedAt_[25] = "";                         // when a later one was rejected, if one was
  char rejection_[640] = "";                         // and why
  ConfigWatcher watcher_;
  ReloadChannel reloadChannel_;
  bool stopped_ = false;  // Shutdown stopped the watcher; a later entry starts it again
  // Why no entry can be routed in this run (a data folder or rillcore.ini that cannot be
  // used), and what the status file says about it; S_OK when entries route.
  HRESULT failure_ = S_OK;
  const char* failureText_ = "";
  SinkRegistry registry_;
  RouteTable routes_;
  StatusFile status_;
  Clock clock_;
  ULONGLONG unroutedRefused_ = 0;
  ULONGLONG refusedSubmissionsEarlier_ = 0;  // the server's refusals in earlier runs
  ULONG refusedSubmissions_ = 0;             // and in this one
  ULONGLONG replayedEarlier_ = 0;            // entries the server replayed from its journal earlier
  ULONG replayed_ = 0;                       // and in this run
  bool exiting_ = false;  // process exit: other threads are gone, a sink's lock may be orphaned
};

}  // namespace jotrelay

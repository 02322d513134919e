#include "rillcore/library.h"

#include <stdio.h>
#include <string.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "rillcore/config/safe_name.h"
#include "rillcore/sink_section.h"
#include "rillcore/text/fixed_text.h"
#include "rillcore/text/text_encoding.h"
#include "rillcore/text/timestamp.h"

namespace jotrelay {

namespace {

void AnswerReload(void* context, HRESULT result, const char* reason) {
  static_cast<ReloadChannel*>(context)->Answer(result, reason);
}

// Waiting for the watcher to leave at Shutdown; it never waits long for anything itself.
constexpr DWORD kWatcherStopMs = 3000;

}  // namespace

DeliveryLibrary::~DeliveryLibrary() = default;

// Finds the folder and reads the configuration, once per load of the library; later changes
// come through the watcher.
HRESULT DeliveryLibrary::Prepare() {
  if (ready_) {
    // After Shutdown a later entry finds the library running again, its watcher included.
    if (stopped_ && paths_.usable()) {
      stopped_ = false;
      StartWatcher(StampOf(paths_.configPath()));
    }
    return S_OK;
  }
  RETURN_IF_FAILED(paths_.Find(module_));
  configuration_.reset(NewRecord<LibraryConfiguration>());
  RETURN_IF_NULL_ALLOC(configuration_.get());
  FileStamp read;
  if (!paths_.usable()) {
    failure_ = paths_.failure();
    failureText_ = paths_.problem();
  } else {
    read = StampOf(paths_.configPath());
    const HRESULT hr = configuration_->Read(paths_.configPath());
    if (FAILED(hr)) {
      failure_ = hr;
      failureText_ = configuration_->problem();
      StampNow(rejectedAt_);
    } else {
      StampNow(loadedAt_);
    }
  }
  PrepareTextEncoding();
  status_.SetPath(paths_.statusPath());
  status_.Load(*this);
  ready_ = true;
  if (paths_.usable()) StartWatcher(read);
  return S_OK;
}

// Without a watcher the library still runs, reading rillcore.ini once, as before it had one;
// without the channel `jotsend --reload` finds no server, and a change to the file still applies.
void DeliveryLibrary::StartWatcher(const FileStamp& read) {
  if (!reloadChannel_.request()) (void)reloadChannel_.Open(paths_.folder());
  (void)watcher_.Start(paths_.configPath(), read, reloadChannel_.request(), AnswerReload, &reloadChannel_, this);
}

bool DeliveryLibrary::Sink(const char* name, const char* type, const char* target, const SinkCounters& counters,
                           ULONGLONG pending) {
  if (registry_.Find(name) != nullptr) return true;
  SinkRecord* record = AddRecord(name, type, target);
  if (record == nullptr) return false;
  record->counters = counters;
  record->pendingAtLoad = pending;
  return true;
}

SinkRecord* DeliveryLibrary::AddRecord(const char* name, const char* type, const char* target) {
  bool folded = false;
  SinkRecord* record = registry_.Add(name, type, target, &folded);
  if (folded) routes_.Forget();  // the route table points at records
  return record;
}

HRESULT DeliveryLibrary::RouteByDefault(const char* name, SinkRecord** out) {
  SinkSection section;
  ReadSinkSection(nullptr, name, &section);
  if (!section.settings) return E_OUTOFMEMORY;
  char target[sizeof(SinkRecord::target)];
  char problem[sizeof(SinkRecord::problem)] = "";
  bool perDestination = false;
  if (!section.kind->describeTarget(*section.settings.get(), name, paths_, target, sizeof(target), &perDestination,
                                    problem, sizeof(problem))) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  const char* const type = section.kind->name;
  SinkRecord* record = registry_.Find(name);
  if (record == nullptr) record = AddRecord(name, type, target);
  if (record == nullptr) return HRESULT_FROM_WIN32(ERROR_TOO_MANY_NAMES);
  if (strcmp(record->type, type) != 0 || _stricmp(record->target, target) != 0) {
    // The status file remembered another kind of sink under this name: this run's rule wins.
    if (record->sink != nullptr) return E_UNEXPECTED;
    CopyText(record->type, sizeof(record->type), type);
    CopyText(record->target, sizeof(record->target), target);
  }
  if (record->sink == nullptr) {
    record->kind = section.kind;
    record->settings = static_cast<OwnedRecord<SinkSettings>&&>(section.settings);
  }
  *out = record;
  return S_OK;
}

// A destination the configuration names gets a record even when its sink's settings are wrong:
// the record then refuses and counts its entries, and the status file says why.
HRESULT DeliveryLibrary::RouteByConfiguration(const char* name, SinkRecord** out) {
  const char* sinkName = configuration_->SinkFor(name);
  if (sinkName == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (!IsSafeName(sinkName)) return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  SinkSection section;
  ReadSinkSection(configuration_.get(), sinkName, &section);
  char recordName[sizeof(SinkRecord::name)];
  char target[sizeof(SinkRecord::target)] = "";
  CopyText(recordName, sizeof(recordName), sinkName);
  // A refused sink shows no target: defaults standing in for wrong values would mislead.
  if (section.kind != nullptr && section.settings && section.problem[0] == '\0') {
    bool perDestination = false;
    (void)section.kind->describeTarget(*section.settings.get(), name, paths_, target, sizeof(target), &perDestination,
                                       section.problem, sizeof(section.problem));
    if (perDestination) snprintf(recordName, sizeof(recordName), "%s/%s", sinkName, name);
  }
  const char* const type = section.kind != nullptr ? section.kind->name : "none";
  SinkRecord* record = registry_.Find(recordName);
  if (record == nullptr) record = AddRecord(recordName, type, target);
  if (record == nullptr) return HRESULT_FROM_WIN32(ERROR_TOO_MANY_NAMES);
  if (record->retiring) {
    // A sink whose section went away sends what it holds and takes nothing more.
    CopyText(record->problem, sizeof(record->problem), section.problem);
  } else if (record->sink == nullptr) {
    CopyText(record->type, sizeof(record->type), type);
    CopyText(record->target, sizeof(record->target), target);
    CopyText(record->problem, sizeof(record->problem), section.problem);
    CopyText(record->warning, sizeof(record->warning), section.warning);
    record->kind = section.kind;
    record->settings = static_cast<OwnedRecord<SinkSettings>&&>(section.settings);
  }
  *out = record;
  return S_OK;
}

// Makes the sink of a record that has none yet (new, or read back from the status file). A
// record whose settings were refused stays refused for the run: the snapshot does not change.
HRESULT DeliveryLibrary::MakeSink(SinkRecord* record) {
  if (record->problem[0] != '\0' || record->kind == nullptr) return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  if (!record->settings) {  // memory ran out when they were read
    char sinkName[sizeof(SinkRecord::name)];
    SinkNameOf(*record, sinkName);
    SinkSection section;
    ReadSinkSection(configuration_->present() ? configuration_.get() : nullptr, sinkName, &section);
    if (!section.settings) return E_OUTOFMEMORY;
    record->settings = static_cast<OwnedRecord<SinkSettings>&&>(section.settings);
  }
  const SinkPlace place = {&paths_, record->name, this, &clock_};
  ::jotrelay::Sink* sink = nullptr;
  RETURN_IF_FAILED(record->kind->makeSink(*record->settings.get(), place, record->target, &sink));
  record->sink = sink;
  record->stoppedWith[0] = '\0';
  return S_OK;
}

HRESULT DeliveryLibrary::Route(const char* destination, SinkRecord* release, SinkRecord** held, DWORD* generation) {
  *held = nullptr;
  Held<LibraryLock> hold(lock_);
  if (release != nullptr) --release->holders;
  RETURN_IF_FAILED(Prepare());
  *generation = static_cast<DWORD>(generation_);
  const char* name = destination != nullptr ? destination : "default";
  SinkRecord* found = routes_.Find(name);
  HRESULT hr = S_OK;
  if (found == nullptr) {
    if (FAILED(failure_)) {
      hr = failure_;
    } else if (!IsSafeName(name)) {
      hr = E_INVALIDARG;
    } else {
      hr = configuration_->present() ? RouteByConfiguration(name, &found) : RouteByDefault(name, &found);
      if (SUCCEEDED(hr)) routes_.Remember(name, found);
    }
  }
  if (FAILED(hr)) {
    ++unroutedRefused_;
    StatusChanged();
    return hr;
  }
  routes_.SetLast(name, found);
  registry_.Touch(found);
  ++found->holders;
  *held = found;
  return S_OK;
}

void DeliveryLibrary::Release(SinkRecord* record) {
  Held<LibraryLock> hold(lock_);
  --record->holders;
}

void DeliveryLibrary::NoteRefusedSubmissions(ULONG refusedSinceStart) {
  Held<LibraryLock> hold(lock_);
  if (SUCCEEDED(Prepare()) && refusedSinceStart != refusedSubmissions_) {
    refusedSubmissions_ = refusedSinceStart;
    StatusChanged();
  }
}

void DeliveryLibrary::NoteReplayedEntries(ULONG replayedSinceStart) {
  Held<LibraryLock> hold(lock_);
  if (SUCCEEDED(Prepare()) && replayedSinceStart != replayed_) {
    replayed_ = replayedSinceStart;
    StatusChanged();
  }
}

HRESULT DeliveryLibrary::Deliver(SinkRecord* record, DWORD generation, Entry& entry) {
  Held<LibraryLock> hold(lock_);
  if (generation != static_cast<DWORD>(generation_)) return kStaleRoute;
  // A helper kept routed across Shutdown reaches here without a Route: the library runs again.
  RETURN_IF_FAILED(Prepare());
  entry.time = clock_.Now();
  HRESULT hr = S_OK;
  if (record->retiring) {
    hr = HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  } else if (record->sink == nullptr) {
    hr = MakeSink(record);
  }
  if (FAILED(hr)) {
    ++record->counters.refused;
  } else {
    registry_.Touch(record);
    if (!record->sink->IsOpen() && record->kind->ownsFileHandle) registry_.MakeRoomForFile();
    hr = record->sink->Deliver(entry, record->counters);
  }
  StatusChanged();
  return hr;
}

void DeliveryLibrary::WriteStatus() {
  if (!ready_) return;
  StatusText text;
  const char* configuration = !paths_.usable()            ? "(not read: the data folder cannot be used)"
                              : configuration_->present() ? paths_.configPath()
                                                         : "(none: logs\\<name>.log per name)";
  bool complete = text.Begin(configuration, loadedAt_, rejectedAt_, rejection_[0] != '\0' ? rejection_ : failureText_,
                             configuration_->warnings(), unroutedRefused_,
                             refusedSubmissionsEarlier_ + refusedSubmissions_, replayedEarlier_ + replayed_);
  if (complete && registry_.foldedNames() != 0) complete = text.Folded(registry_.foldedNames(), registry_.folded());
  registry_.TakeSinkCounters(!exiting_);
  for (SinkRecord* r = registry_.first(); complete && r != nullptr; r = r->next) {
    char standing[256] = "";
    const bool ownProblem = r->problem[0] != '\0' || r->sink == nullptr || !r->sink->Problem(standing, sizeof(standing));
    const char* error = !ownProblem ? standing : r->problem[0] != '\0' ? r->problem : r->stoppedWith;
    complete = text.Sink(r->name, r->type, r->target, error, r->warning, r->counters,
                         r->sink != nullptr ? r->sink->Pending() : r->pendingAtLoad);
  }
  if (complete) (void)status_.Replace(text);
}

void DeliveryLibrary::StatusChanged() {
  status_.Changed();
  if (status_.Due()) WriteStatus();
}

bool DeliveryLibrary::RequestStatusWrite() {
  Held<LibraryLock> hold(lock_);
  StatusChanged();
  return !status_.dirty();
}

void DeliveryLibrary::Shutdown(DWORD timeoutMs) {
  Held<ShutdownLock> serial(shutdownLock_);
  const DWORD startTick = GetTickCount();
  // The watcher first, without the lock: it may be waiting for it. A watcher that does not leave
  // keeps the library loaded, which is safe.
  {
    Held<LibraryLock> hold(lock_);
    stopped_ = true;
  }
  if (watcher_.Stop(timeoutMs < kWatcherStopMs ? timeoutMs : kWatcherStopMs)) reloadChannel_.Close();
  // The sinks to stop, held so that no record goes away meanwhile. The stops and the waits
  // happen without the lock: a sender may be waiting for it to report its progress.
  SinkRecord** stopping = nullptr;
  DWORD count = 0;
  {
    Held<LibraryLock> hold(lock_);
    for (SinkRecord* r = registry_.first(); r != nullptr; r = r->next) count += r->sink != nullptr ? 1 : 0;
    stopping = static_cast<SinkRecord**>(AllocateRecord(sizeof(SinkRecord*) * (count != 0 ? count : 1)));
    if (stopping == nullptr) return;  // the sinks go on; the process exit writes the status
    DWORD i = 0;
    for (SinkRecord* r = registry_.first(); r != nullptr; r = r->next) {
      if (r->sink == nullptr) continue;
      ++r->holders;
      stopping[i++] = r;
    }
  }
  // Half the time for sending what the sinks hold, the rest for their threads to leave.
  const DWORD deadlineTick = startTick + timeoutMs / 2;
  for (DWORD i = 0; i < count; ++i) stopping[i]->sink->RequestStop(deadlineTick);
  for (DWORD i = 0; i < count; ++i) {
    const DWORD spent = GetTickCount() - startTick;
    (void)stopping[i]->sink->JoinSender(spent < timeoutMs ? timeoutMs - spent : 0);
  }
  Held<LibraryLock> hold(lock_);
  for (DWORD i = 0; i < count; ++i) {
    SinkRecord* r = stopping[i];
    --r->holders;
    // A sender that has not left keeps its sink, which a later entry still reaches.
    if (!r->sink->JoinSender(0)) continue;
    (void)r->sink->TakeCounters(r->counters, true);
    r->pendingAtLoad = r->sink->Pending();
    if (!r->sink->Problem(r->stoppedWith, sizeof(r->stoppedWith))) r->stoppedWith[0] = '\0';
    DeleteRecord(r->sink);
    r->sink = nullptr;
    // A sink on its way out after a configuration was applied is out: a replaced one's next
    // sink is made with the settings now in force, a retired one stays without.
    if (r->replacing) DescribeRecord(r);
    r->replacing = false;
    r->retiring = false;
  }
  FreeRecord(stopping);
  WriteStatus();
}

// Gives a record without a sink the kind, target, settings and findings of its section in the
// configuration now in force, as a first route would.
void DeliveryLibrary::DescribeRecord(SinkRecord* record) {
  char sinkName[sizeof(SinkRecord::name)];
  SinkNameOf(*record, sinkName);
  SinkSection section;
  ReadSinkSection(configuration_.get(), sinkName, &section);
  char target[sizeof(SinkRecord::target)] = "";
  if (section.kind != nullptr && section.settings && section.problem[0] == '\0') {
    bool perDestination = false;
    const char* slash = strchr(record->name, '/');
    (void)section.kind->describeTarget(*section.settings.get(), slash != nullptr ? slash + 1 : record->name, paths_,
                                       target, sizeof(target), &perDestination, section.problem,
                                       sizeof(section.problem));
  }
  CopyText(record->type, sizeof(record->type), section.kind != nullptr ? section.kind->name : "none");
  CopyText(record->target, sizeof(record->target), target);
  CopyText(record->problem, sizeof(record->problem), section.problem);
  CopyText(record->warning, sizeof(record->warning), section.warning);
  record->kind = section.kind;
  record->settings = static_cast<OwnedRecord<SinkSettings>&&>(section.settings);
}

void DeliveryLibrary::Unload(bool processExit) {
  if (!lock_.TryEnter()) return;  // a thread ended inside a call: its figures cannot be trusted
  exiting_ = processExit;
  if (registry_.TakeSinkCounters(!processExit) || status_.dirty()) WriteStatus();
  lock_.Leave();
}

}  // namespace jotrelay

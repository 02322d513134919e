// Applying a changed rillcore.ini to the running library, and moving on the sinks it left behind.
#include "rillcore/library.h"

#include <stdio.h>
#include <string.h>

#include "common/memory.h"
#include "rillcore/config/sink_diff.h"
#include "rillcore/sink_section.h"
#include "rillcore/text/fixed_text.h"
#include "rillcore/text/timestamp.h"

namespace jotrelay {

HRESULT DeliveryLibrary::ApplyConfiguration(char* reason, size_t capacity) {
  OwnedRecord<LibraryConfiguration> fresh(NewRecord<LibraryConfiguration>());
  char why[sizeof(rejection_)] = "";
  bool sound = false;
  if (!fresh) {
    snprintf(why, sizeof(why), "rillcore.ini does not fit in memory");
  } else {
    // Read outside the lock: the file may be large, and entries keep flowing meanwhile. A
    // failure leaves problem(), which MayApply names.
    (void)fresh->Read(paths_.configPath());
    sound = MayApply(*fresh.get(), why, sizeof(why));
  }
  Held<LibraryLock> hold(lock_);
  if (!sound) {
    CopyText(rejection_, sizeof(rejection_), why);
    StampNow(rejectedAt_);
    status_.Changed();
    WriteStatus();
    snprintf(reason, capacity, "%s", why);
    return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  }
  for (SinkRecord* r = registry_.first(); r != nullptr; r = r->next) {
    char sinkName[sizeof(SinkRecord::name)];
    SinkNameOf(*r, sinkName);
    // Without a rillcore.ini before, every sink was the default file of its destination.
    const SinkChange change =
        configuration_->present() ? CompareSink(*configuration_.get(), *fresh.get(), sinkName) : SinkChange::kRemoved;
    if (change == SinkChange::kUnchanged || change == SinkChange::kAbsent) continue;
    if (r->sink == nullptr) {
      // Described anew by its next route; until then it says nothing that no longer holds.
      r->retiring = false;
      r->replacing = false;
      r->problem[0] = '\0';
      r->warning[0] = '\0';
      r->settings.reset();
      r->kind = nullptr;
      continue;
    }
    if (r->kind != nullptr && r->kind->ownsFileHandle) {
      // Every entry it accepted is in its file already: it closes now, and its next route reads
      // the new settings.
      DeleteRecord(r->sink);
      r->sink = nullptr;
      r->settings.reset();
      r->kind = nullptr;
      continue;
    }
    r->retiring = change == SinkChange::kRemoved;
    r->replacing = !r->retiring;
  }
  configuration_ = static_cast<OwnedRecord<LibraryConfiguration>&&>(fresh);
  InterlockedIncrement(&generation_);
  routes_.Forget();
  failure_ = S_OK;
  failureText_ = "";
  rejection_[0] = '\0';
  rejectedAt_[0] = '\0';
  StampNow(loadedAt_);
  status_.Changed();
  WriteStatus();
  snprintf(reason, capacity, "rillcore.ini applied");
  return S_OK;  // the watcher's upkeep, right after, moves the sinks on
}

// Moves on the sinks that a configuration applied while they ran left behind: a retired sink
// stops once it has sent everything it accepted; a replaced one stops at once (its spool keeps
// what it had not sent, and what it held in memory goes there as it leaves) and gives way to a
// sink with the new settings, made now, so that what waited goes out without waiting for the
// next entry. The stops happen without the lock, as at Shutdown, and never wait: a sender that
// has not left yet is looked at again at the next upkeep.
void DeliveryLibrary::Upkeep() {
  SinkRecord* moving[16];
  bool left[16] = {};
  DWORD count = 0;
  {
    Held<LibraryLock> hold(lock_);
    for (SinkRecord* r = registry_.first(); r != nullptr && count < 16; r = r->next) {
      if (r->sink == nullptr || !(r->replacing || (r->retiring && r->sink->Pending() == 0))) continue;
      ++r->holders;  // no record goes away meanwhile
      moving[count++] = r;
    }
  }
  for (DWORD i = 0; i < count; ++i) {
    moving[i]->sink->RequestStop(GetTickCount());
    left[i] = moving[i]->sink->JoinSender(0);
  }
  Held<LibraryLock> hold(lock_);
  for (DWORD i = 0; i < count; ++i) {
    SinkRecord* r = moving[i];
    --r->holders;
    if (!left[i]) continue;
    (void)r->sink->TakeCounters(r->counters, true);
    r->pendingAtLoad = r->sink->Pending();
    DeleteRecord(r->sink);
    r->sink = nullptr;
    const bool replace = r->replacing;
    r->retiring = false;
    r->replacing = false;
    status_.Changed();
    if (!replace) continue;
    DescribeRecord(r);
    // A sink with a file of its own opens it at its next entry, as at start; a sender starts now.
    if (r->kind != nullptr && !r->kind->ownsFileHandle && r->problem[0] == '\0') (void)MakeSink(r);
  }
  if (status_.dirty() && status_.Due()) WriteStatus();
}

}  // namespace jotrelay

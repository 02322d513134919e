#include "forwarding/delivery_snapshot.h"
#include "forwarding/delivery_state.h"

#include "common/memory.h"
#include "common/result_macros.h"
#include "forwarding/delivery_settings.h"
#include "forwarding/delivery_worker.h"
#include "forwarding/journal.h"
#include "forwarding/log_entry.h"
#include "forwarding/pending_queue.h"

namespace jotrelay {

namespace {

constexpr uint32_t kNodesPerPage = 10;
constexpr HRESULT kQueueFull = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);

// Initialised before the entry routine and deleted at exit, after the queue's teardown (members
// are destroyed in reverse order).
class DeliveryLock {
 public:
  DeliveryLock() { InitializeCriticalSection(&section_); }
  ~DeliveryLock() { DeleteCriticalSection(&section_); }
  DeliveryLock(const DeliveryLock&) = delete;
  DeliveryLock& operator=(const DeliveryLock&) = delete;
  void Enter() { EnterCriticalSection(&section_); }
  void Leave() { LeaveCriticalSection(&section_); }
  // Leaves the lock while asleep on `condition` and holds it again on return. With no timeout
  // it returns only when woken (or spuriously): the caller looks at the state again either way.
  void SleepOn(CONDITION_VARIABLE* condition) {
    (void)SleepConditionVariableCS(condition, &section_, INFINITE);
  }

 private:
  CRITICAL_SECTION section_;
};

class Held {
 public:
  explicit Held(DeliveryLock& lock) : lock_(lock) { lock_.Enter(); }
  ~Held() { lock_.Leave(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  DeliveryLock& lock_;
};

// Everything here is guarded by the delivery lock. The worker sleeps on `wake_` for "entries
// queued", "stop" or "a refusal to report"; a submission wakes it only when it has marked itself
// idle, so a busy worker costs the caller nothing but the lock.
class DeliveryState final : public EntrySource {
 public:
  void Configure(const DeliverySettings& settings) {
    Held held(lock_);
    settings_ = settings;
  }

  bool Join() {
    Held held(lock_);
    if (hasWorker_) {
      workerReferences_ += 1;
      stopRequested_ = false;  // a stopping worker serves the new member instead of ending
      return true;
    }
    return SUCCEEDED(StartWorker());
  }

  void Leave() {
    Held held(lock_);
    if (!hasWorker_ || workerReferences_ <= 0) return;
    workerReferences_ -= 1;
    if (workerReferences_ == 0) {
      stopRequested_ = true;
      WakeIfIdle();
    }
  }

  // Queues the `count` entries as one unit, in their order: all of them, or none. On success
  // they are the queue's; otherwise still the caller's, to destroy after the lock is left. With
  // a journal they are queued only once they are written there, and the queue's room for them is
  // made first, so that a journaled entry is always queued.
  HRESULT QueueGroup(LogEntry* const* entries, uint32_t count) {
    Held held(lock_);
    if (!accepting_) return E_UNEXPECTED;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) bytes += entries[i]->textBytes;
    // Replayed entries may hold the queue past its bound for a while: compared, not subtracted.
    if (queuedTextBytes_ + bytes > queueLimitBytes_) return Refuse(kQueueFull);
    RETURN_IF_FAILED(queue_.Reserve(count));
    if (journalWanted_) {
      if (FAILED(journalFailure_)) return journalFailure_;
      const HRESULT hr = journal_.Append(entries, count);
      if (hr == kQueueFull) return Refuse(hr);
      RETURN_IF_FAILED(hr);
    }
    // The room was reserved above: a push cannot fail now.
    for (uint32_t i = 0; i < count; ++i) (void)queue_.Push(entries[i]);
    queuedTextBytes_ += bytes;
    WakeIfIdle();
    return S_OK;
  }

  // A first look at a batch before its copies are made, so that one that cannot fit is refused
  // without allocating its text. QueueGroup looks again.
  HRESULT CheckRoomForBatch(uint64_t textBytes) {
    Held held(lock_);
    if (!accepting_) return E_UNEXPECTED;
    if (queuedTextBytes_ + textBytes > queueLimitBytes_) return Refuse(kQueueFull);
    return S_OK;
  }

  bool TakeNext(DeliveryWork* work) override {
    {
      Held held(lock_);
      if (TakeNextHeld(work)) return true;
    }
    // Outside the delivery lock, for the file system may take its time over it: a client that
    // comes back meanwhile starts the next worker and submits at once, and the journal keeps its
    // own writes in order. This thread still holds its server lock, so the process does not end
    // before the journal is on the disk.
    journal_.Drained();
    return false;
  }

  void RecordHandedOver(const LogEntry& entry) override { journal_.RecordHandedOver(entry); }

  DeliverySnapshot Inspect() {
    Held held(lock_);
    return DeliverySnapshot{accepting_,       hasWorker_,      workerReferences_,
                            stopRequested_,   queue_.count(),  queue_.pool().pageCount(),
                            wakes_,           queuedTextBytes_, queueLimitBytes_,
                            refused_,         replayed_,      journalFailure_};
  }

  Journal::Figures InspectJournal() { return journal_.Inspect(); }

 private:
  // TakeNext under the delivery lock; false once the worker has been let go.
  bool TakeNextHeld(DeliveryWork* work) {
    for (;;) {
      LogEntry* entry = nullptr;
      if (queue_.Pop(&entry)) queuedTextBytes_ -= entry->textBytes;
      const bool report = refused_ != refusedHandedOut_;
      const bool reportReplays = replayed_ != replayedHandedOut_;
      if (entry != nullptr || report || reportReplays) {
        work->entry = entry;
        work->reportRefusals = report;
        work->refusedSinceStart = refused_;
        refusedHandedOut_ = refused_;
        work->reportReplays = reportReplays;
        work->replayedSinceStart = replayed_;
        replayedHandedOut_ = replayed_;
        workerIdle_ = false;
        return true;
      }
      // Only with the queue drained does a stop end the worker; the next member starts afresh.
      if (stopRequested_) {
        hasWorker_ = false;
        accepting_ = false;
        stopRequested_ = false;
        return false;
      }
      workerIdle_ = true;
      lock_.SleepOn(&wake_);
    }
  }

  // Under the lock, with no worker. The settings handed down and the library's optional export
  // are taken once per process, at the first join.
  HRESULT StartWorker() {
    if (!firstUseDone_) {
      queueLimitBytes_ = settings_.queueLimitBytes;
      reports_ = DeliveryWorker::FindLibraryReports();
      journalWanted_ = settings_.journal.folder[0] != L'\0';
      firstUseDone_ = true;
    }
    if (!queue_.initialised()) RETURN_IF_FAILED(queue_.Init(kNodesPerPage));
    if (journalWanted_ && !journal_.IsOpen()) {
      // What an earlier run left is queued first, before any entry of this one. A journal that
      // cannot be opened is tried again at the next start of a worker; until then submissions
      // get its error, since none could be kept as promised.
      uint32_t replayed = 0;
      uint64_t replayedBytes = 0;
      journalFailure_ = journal_.Open(settings_.journal, &queue_, &replayed, &replayedBytes);
      replayed_ += replayed;
      queuedTextBytes_ += replayedBytes;
    }
    RETURN_IF_FAILED(DeliveryWorker::Start(this, settings_.keepAlive, reports_));
    hasWorker_ = true;
    accepting_ = true;
    workerReferences_ = 1;
    stopRequested_ = false;
    // Marked idle before its thread has run: the first submission wakes it (a wake with no one
    // asleep is lost, but the worker looks at the queue before it ever sleeps).
    workerIdle_ = true;
    return S_OK;
  }

  HRESULT Refuse(HRESULT why) {
    refused_ += 1;
    WakeIfIdle();  // an idle worker reports the figure now, not at the next entry
    return why;
  }

  void WakeIfIdle() {
    if (!workerIdle_) return;
    workerIdle_ = false;
    wakes_ += 1;
    WakeConditionVariable(&wake_);
  }

  DeliveryLock lock_;
  CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;
  PendingQueue queue_;
  DeliverySettings settings_;
  Journal journal_;
  LibraryReports reports_;
  uint64_t queueLimitBytes_ = 0;
  uint64_t queuedTextBytes_ = 0;
  LONG workerReferences_ = 0;
  uint32_t wakes_ = 0;
  ULONG refused_ = 0;
  ULONG refusedHandedOut_ = 0;  // the figure last given to a worker to report
  ULONG replayed_ = 0;
  ULONG replayedHandedOut_ = 0;
  HRESULT journalFailure_ = S_OK;
  bool journalWanted_ = false;
  bool firstUseDone_ = false;
  bool hasWorker_ = false;
  bool accepting_ = false;
  bool stopRequested_ = false;
  bool workerIdle_ = false;
};

DeliveryState g_delivery;

}  // namespace

void ConfigureDelivery(const DeliverySettings& settings) { g_delivery.Configure(settings); }

DeliveryMembership::DeliveryMembership() : joined_(g_delivery.Join()) {}

DeliveryMembership::~DeliveryMembership() {
  if (joined_) g_delivery.Leave();
}

HRESULT SubmitToDelivery(const wchar_t* destination, const wchar_t* detail, const wchar_t* payload) {
  LogEntry* created = nullptr;
  RETURN_IF_FAILED(LogEntry::CreateFromWide(destination, detail, payload, &created));
  OwnedRecord<LogEntry> entry(created);  // destroyed here, outside the lock, unless queued
  LogEntry* const group[1] = {entry.get()};
  RETURN_IF_FAILED(g_delivery.QueueGroup(group, 1));
  (void)entry.release();  // the queue's now
  return S_OK;
}

HRESULT SubmitGroupToDelivery(LogEntry* const* entries, uint32_t count) {
  if (count == 0) return S_OK;
  return g_delivery.QueueGroup(entries, count);
}

HRESULT CheckRoomForBatch(uint64_t textBytes) { return g_delivery.CheckRoomForBatch(textBytes); }

DeliverySnapshot InspectDelivery() { return g_delivery.Inspect(); }

Journal::Figures InspectJournal() { return g_delivery.InspectJournal(); }

}  // namespace jotrelay

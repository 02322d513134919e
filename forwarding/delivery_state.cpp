#include "forwarding/delivery_snapshot.h"
#include "forwarding/delivery_state.h"

#include "common/memory.h"
#include "common/result_macros.h"
#include "forwarding/delivery_settings.h"
#include "forwarding/delivery_worker.h"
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

  // Takes the entry from *entry when it is queued; otherwise leaves it there for the caller to
  // destroy, after the lock is left.
  HRESULT Queue(OwnedRecord<LogEntry>* entry) {
    Held held(lock_);
    if (!accepting_) return E_UNEXPECTED;
    const uint32_t bytes = entry->get()->textBytes;
    // The queue never holds more than the bound, so the room left cannot underflow.
    if (bytes > queueLimitBytes_ - queuedTextBytes_) {
      refused_ += 1;
      WakeIfIdle();  // an idle worker reports the figure now, not at the next entry
      return kQueueFull;
    }
    RETURN_IF_FAILED(queue_.Push(entry->get()));
    (void)entry->release();  // the queue's now
    queuedTextBytes_ += bytes;
    WakeIfIdle();
    return S_OK;
  }

  bool TakeNext(DeliveryWork* work) override {
    Held held(lock_);
    for (;;) {
      LogEntry* entry = nullptr;
      if (queue_.Pop(&entry)) queuedTextBytes_ -= entry->textBytes;
      const bool report = refused_ != refusedHandedOut_;
      if (entry != nullptr || report) {
        work->entry = entry;
        work->reportRefusals = report;
        work->refusedSinceStart = refused_;
        refusedHandedOut_ = refused_;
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

  DeliverySnapshot Inspect() {
    Held held(lock_);
    return DeliverySnapshot{accepting_,       hasWorker_,      workerReferences_,
                            stopRequested_,   queue_.count(),  queue_.pool().pageCount(),
                            wakes_,           queuedTextBytes_, queueLimitBytes_,
                            refused_};
  }

 private:
  // Under the lock, with no worker. The settings handed down and the library's optional export
  // are taken once per process, at the first join.
  HRESULT StartWorker() {
    if (!firstUseDone_) {
      queueLimitBytes_ = settings_.queueLimitBytes;
      noteRefusals_ = DeliveryWorker::FindRefusalReport();
      firstUseDone_ = true;
    }
    if (!queue_.initialised()) RETURN_IF_FAILED(queue_.Init(kNodesPerPage));
    RETURN_IF_FAILED(DeliveryWorker::Start(this, settings_.keepAlive, noteRefusals_));
    hasWorker_ = true;
    accepting_ = true;
    workerReferences_ = 1;
    stopRequested_ = false;
    // Marked idle before its thread has run: the first submission wakes it (a wake with no one
    // asleep is lost, but the worker looks at the queue before it ever sleeps).
    workerIdle_ = true;
    return S_OK;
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
  RillNoteRefusedSubmissionsRoutine noteRefusals_ = nullptr;
  uint64_t queueLimitBytes_ = 0;
  uint64_t queuedTextBytes_ = 0;
  LONG workerReferences_ = 0;
  uint32_t wakes_ = 0;
  ULONG refused_ = 0;
  ULONG refusedHandedOut_ = 0;  // the figure last given to a worker to report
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
  return g_delivery.Queue(&entry);
}

DeliverySnapshot InspectDelivery() { return g_delivery.Inspect(); }

}  // namespace jotrelay

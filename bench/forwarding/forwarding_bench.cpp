// Forwarding benchmarks, one table: queue cost against depth, heap bytes per queued entry, and
// submit-to-deliver throughput with a no-op helper beside spdlog's asynchronous logger, with the
// parts of one submission measured on their own, and the worker's wake (a condition variable of
// the delivery lock) against a semaphore, each waking a thread that is really waiting.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/forwarding/spdlog_peer.h"
#include "common/memory.h"
#include "forwarding/cjotrelay.h"
#include "forwarding/delivery_snapshot.h"
#include "forwarding/delivery_state.h"
#include "forwarding/log_entry.h"
#include "forwarding/pending_queue.h"
#include "forwarding/delivery_settings.h"
#include "server/server_module.h"

using namespace jotrelay;


namespace {

const wchar_t kDestination[] = L"file=app.log";
const wchar_t kDetail[] = L"request 1187 handled";
const wchar_t kPayload[] = L"user=alice status=200 bytes=5123 elapsed_ms=12";

class Clock {
 public:
  Clock() {
    QueryPerformanceFrequency(&frequency_);
    QueryPerformanceCounter(&start_);
  }
  double Seconds() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - start_.QuadPart) / static_cast<double>(frequency_.QuadPart);
  }

 private:
  LARGE_INTEGER frequency_;
  LARGE_INTEGER start_;
};

// Best of a few rounds: the figure least disturbed by the rest of the machine.
template <typename Run>
double BestOf(int rounds, Run run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) best = std::min(best, run());
  return best;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : (n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

LogEntry* FakeEntry(uintptr_t n) { return reinterpret_cast<LogEntry*>(n * 16); }

// The page walk the original allocation made on every push: from the first page to the first
// one with a free slot. Added on top of our push to show what it cost.
uintptr_t WalkFromTheFront(const PendingQueue& queue) {
  uintptr_t walked = 0;
  for (PageHeader* page = queue.pool().firstPage(); page != nullptr && page->freeSlots == nullptr;
       page = page->nextPage) {
    ++walked;
  }
  return walked;
}

// Nanoseconds of one push plus one pop with `depth` entries waiting, over `pairs` pairs. With
// walkStride, every walkStride-th push also makes the walk the original allocation made, and the
// result is the cost per pair had every push walked.
double PushPopNanoseconds(uint32_t depth, uint32_t pairs, uint32_t walkStride = 0) {
  PendingQueue queue;
  if (FAILED(queue.Init(10))) return -1;
  for (uint32_t i = 0; i < depth; ++i) (void)queue.Push(FakeEntry(i + 1));
  volatile uintptr_t sink = 0;
  double seconds[2] = {0, 0};
  for (int withWalk = 0; withWalk < (walkStride != 0 ? 2 : 1); ++withWalk) {
    Clock clock;
    for (uint32_t i = 0; i < pairs; ++i) {
      if (withWalk != 0 && i % walkStride == 0) sink = sink + WalkFromTheFront(queue);
      (void)queue.Push(FakeEntry(i + 1));
      LogEntry* entry = nullptr;
      queue.Pop(&entry);
    }
    seconds[withWalk] = clock.Seconds();
  }
  LogEntry* entry = nullptr;
  while (queue.Pop(&entry)) {
  }
  double perPair = seconds[0] / pairs;
  if (walkStride != 0) perPair += (seconds[1] - seconds[0]) / (pairs / walkStride);
  return perPair * 1e9;
}

// Bytes the process heap hands out, block headers included, as its own walk reports them.
LONGLONG HeapBytesInUse() {
  HANDLE heap = GetProcessHeap();
  LONGLONG bytes = 0;
  PROCESS_HEAP_ENTRY entry = {};
  HeapLock(heap);
  while (HeapWalk(heap, &entry)) {
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) bytes += entry.cbData + entry.cbOverhead;
  }
  HeapUnlock(heap);
  return bytes;
}

struct MemoryFigures {
  double queueShare;       // heap walk, headers included
  double queueShareSeam;   // what the allocation seam counts (no headers)
  double whole;            // record, three strings and the queue's share
};

MemoryFigures MeasureMemory(uint32_t depth) {
  MemoryFigures figures{};
  {
    PendingQueue queue;
    const LONGLONG before = HeapBytesInUse();
    allocation_seam::CountBytes(true);
    const LONGLONG seamBefore = allocation_seam::CurrentHeapFigures().liveBytes;
    (void)queue.Init(10);
    for (uint32_t i = 0; i < depth; ++i) (void)queue.Push(FakeEntry(i + 1));
    figures.queueShare = static_cast<double>(HeapBytesInUse() - before) / depth;
    figures.queueShareSeam = static_cast<double>(allocation_seam::CurrentHeapFigures().liveBytes - seamBefore) / depth;
    allocation_seam::CountBytes(false);
  }
  {
    PendingQueue queue;
    const LONGLONG before = HeapBytesInUse();
    (void)queue.Init(10);
    for (uint32_t i = 0; i < depth; ++i) {
      LogEntry* entry = nullptr;
      if (SUCCEEDED(LogEntry::CreateFromWide(kDestination, kDetail, kPayload, &entry))) (void)queue.Push(entry);
    }
    figures.whole = static_cast<double>(HeapBytesInUse() - before) / depth;
    LogEntry* entry = nullptr;
    while (queue.Pop(&entry)) LogEntry::Destroy(entry);
  }
  return figures;
}

class BenchRelay : public CJotrelay {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&referenceCount_); }
  ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&referenceCount_); }
};

using CountRoutine = LONG(WINAPI*)();

struct ThroughputFigures {
  double messagesPerSecond;
  double callerMicroseconds;
  double signalsPerSubmission;
  bool allDelivered;
};

// From the first submission until the worker, having delivered everything, drops its server
// lock and the quit message arrives. With holdWorker the no-op helper first keeps the delivery
// thread away, so the caller's figure is free of contention with it.
ThroughputFigures MeasureThroughput(int messages, CountRoutine finished, bool holdWorker) {
  BSTR destination = const_cast<BSTR>(kDestination);
  BSTR detail = const_cast<BSTR>(kDetail);
  BSTR payload = const_cast<BSTR>(kPayload);
  const LONG finishedBefore = finished();
  uint32_t signalsBefore = 0;
  double submitted = 0;
  Clock clock;
  {
    BenchRelay relay;
    if (holdWorker) {
      (void)relay.SubmitLogEntry(const_cast<BSTR>(L"hold=3000"), nullptr, nullptr);
      Sleep(100);
    }
    signalsBefore = InspectDelivery().wakes;
    const Clock callerClock;
    for (int i = 0; i < messages; ++i) (void)relay.SubmitLogEntry(destination, detail, payload);
    submitted = callerClock.Seconds();
  }
  const uint32_t signals = InspectDelivery().wakes - signalsBefore;
  MSG message;
  bool quit = false;
  const ULONGLONG deadline = GetTickCount64() + 120000;
  while (!quit && GetTickCount64() < deadline) {
    quit = PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
    if (!quit) Sleep(0);
  }
  const double seconds = clock.Seconds();
  const LONG delivered = finished() - finishedBefore - (holdWorker ? 1 : 0);
  return ThroughputFigures{messages / seconds, submitted * 1e6 / messages,
                           static_cast<double>(signals) / messages, quit && delivered == messages};
}

// The parts of one submission, each on its own, in microseconds.
struct Parts {
  double conversions;  // record, three conversions and copies, and their release after delivery
  double lock;         // enter and leave, uncontended
  double queue;        // one push and one pop
};

// Waking a thread that is really asleep, the worker's wake against the items semaphore it
// replaced. Each trip: the peer is asleep (the condition variable's peer says so under the lock;
// the semaphore's peer is given the same pause to get back into its wait), the caller wakes it
// (the caller's cost), and the peer wakes the caller back the same way (the trip, two wakes).
struct WakeFigures {
  double callerMicroseconds;   // median over the rounds of the mean cost of the wake call
  double oneWayMicroseconds;   // median of trip / 2
};

constexpr int kWakeTrips = 300;
constexpr int kWakeRounds = 9;
constexpr DWORD kPeerBound = 10000;

struct ConditionPair {
  CRITICAL_SECTION section;
  CONDITION_VARIABLE toPeer = CONDITION_VARIABLE_INIT;
  CONDITION_VARIABLE toCaller = CONDITION_VARIABLE_INIT;
  int turn = 0;  // 1: the peer's
  bool peerAsleep = false;
  bool quit = false;
};

DWORD WINAPI ConditionPeer(void* context) {
  ConditionPair* pair = static_cast<ConditionPair*>(context);
  EnterCriticalSection(&pair->section);
  for (;;) {
    while (pair->turn != 1 && !pair->quit) {
      pair->peerAsleep = true;
      SleepConditionVariableCS(&pair->toPeer, &pair->section, kPeerBound);
    }
    pair->peerAsleep = false;
    if (pair->quit) break;
    pair->turn = 0;
    WakeConditionVariable(&pair->toCaller);
  }
  LeaveCriticalSection(&pair->section);
  return 0;
}

void Pause(double microseconds) {
  const Clock clock;
  while (clock.Seconds() * 1e6 < microseconds) YieldProcessor();
}

constexpr double kSettleMicroseconds = 200;

WakeFigures MeasureConditionWake(int trips) {
  ConditionPair pair;
  InitializeCriticalSection(&pair.section);
  HANDLE peer = CreateThread(nullptr, 0, ConditionPeer, &pair, 0, nullptr);
  double caller = 0, trip = 0;
  for (int i = 0; i < trips; ++i) {
    Pause(kSettleMicroseconds);
    EnterCriticalSection(&pair.section);
    while (!pair.peerAsleep) {
      LeaveCriticalSection(&pair.section);
      Sleep(0);
      EnterCriticalSection(&pair.section);
    }
    pair.turn = 1;
    const Clock clock;
    WakeConditionVariable(&pair.toPeer);
    caller += clock.Seconds();
    while (pair.turn != 0) SleepConditionVariableCS(&pair.toCaller, &pair.section, kPeerBound);
    trip += clock.Seconds();
    LeaveCriticalSection(&pair.section);
  }
  EnterCriticalSection(&pair.section);
  pair.quit = true;
  WakeConditionVariable(&pair.toPeer);
  LeaveCriticalSection(&pair.section);
  WaitForSingleObject(peer, kPeerBound);
  CloseHandle(peer);
  DeleteCriticalSection(&pair.section);
  return WakeFigures{caller * 1e6 / trips, trip * 1e6 / trips / 2};
}

struct SemaphorePair {
  HANDLE ping;
  HANDLE pong;
};

DWORD WINAPI SemaphorePeer(void* context) {
  SemaphorePair* pair = static_cast<SemaphorePair*>(context);
  while (WaitForSingleObject(pair->ping, kPeerBound) == WAIT_OBJECT_0) {
    if (!ReleaseSemaphore(pair->pong, 1, nullptr)) break;
  }
  return 0;
}

WakeFigures MeasureSemaphoreWake(int trips) {
  SemaphorePair pair{CreateSemaphoreA(nullptr, 0, 1, nullptr), CreateSemaphoreA(nullptr, 0, 1, nullptr)};
  HANDLE peer = CreateThread(nullptr, 0, SemaphorePeer, &pair, 0, nullptr);
  double caller = 0, trip = 0;
  for (int i = 0; i < trips; ++i) {
    Pause(kSettleMicroseconds);
    const Clock clock;
    ReleaseSemaphore(pair.ping, 1, nullptr);
    caller += clock.Seconds();
    WaitForSingleObject(pair.pong, kPeerBound);
    trip += clock.Seconds();
  }
  CloseHandle(pair.ping);  // the peer's wait then fails and it ends
  WaitForSingleObject(peer, kPeerBound);
  CloseHandle(peer);
  CloseHandle(pair.pong);
  return WakeFigures{caller * 1e6 / trips, trip * 1e6 / trips / 2};
}

struct WakeComparison {
  WakeFigures condition;
  WakeFigures semaphore;
  double callerRatio;  // median of the rounds' ratios, condition / semaphore
  double oneWayRatio;
};

// Alternating rounds, each kind first in every other one; medians of the rounds.
WakeComparison CompareWakes() {
  std::vector<double> conditionCaller, conditionOneWay, semaphoreCaller, semaphoreOneWay, callerRatios, oneWayRatios;
  for (int round = 0; round < kWakeRounds; ++round) {
    WakeFigures condition{}, semaphore{};
    if (round % 2 == 0) {
      condition = MeasureConditionWake(kWakeTrips);
      semaphore = MeasureSemaphoreWake(kWakeTrips);
    } else {
      semaphore = MeasureSemaphoreWake(kWakeTrips);
      condition = MeasureConditionWake(kWakeTrips);
    }
    conditionCaller.push_back(condition.callerMicroseconds);
    conditionOneWay.push_back(condition.oneWayMicroseconds);
    semaphoreCaller.push_back(semaphore.callerMicroseconds);
    semaphoreOneWay.push_back(semaphore.oneWayMicroseconds);
    callerRatios.push_back(condition.callerMicroseconds / semaphore.callerMicroseconds);
    oneWayRatios.push_back(condition.oneWayMicroseconds / semaphore.oneWayMicroseconds);
  }
  return WakeComparison{{Median(conditionCaller), Median(conditionOneWay)},
                        {Median(semaphoreCaller), Median(semaphoreOneWay)},
                        Median(callerRatios),
                        Median(oneWayRatios)};
}

Parts MeasureParts() {
  Parts parts{};
  constexpr int kRounds = 20000;
  parts.conversions = BestOf(3, [] {
    Clock clock;
    for (int i = 0; i < kRounds; ++i) {
      LogEntry* entry = nullptr;
      if (SUCCEEDED(LogEntry::CreateFromWide(kDestination, kDetail, kPayload, &entry))) LogEntry::Destroy(entry);
    }
    return clock.Seconds() * 1e6 / kRounds;
  });
  parts.lock = BestOf(3, [] {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    Clock clock;
    for (int i = 0; i < kRounds * 10; ++i) {
      EnterCriticalSection(&section);
      LeaveCriticalSection(&section);
    }
    const double microseconds = clock.Seconds() * 1e6 / (kRounds * 10);
    DeleteCriticalSection(&section);
    return microseconds;
  });
  parts.queue = PushPopNanoseconds(10, kRounds * 10) / 1000;
  return parts;
}

void Row(const char* measure, const std::string& value, const std::string& reference, const std::string& ratio,
         const char* target) {
  std::printf("%-58s %14s %14s %10s  %s\n", measure, value.c_str(), reference.c_str(), ratio.c_str(), target);
}

std::string Format(double value, int decimals = 2) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

int main() {
  g_serverModule.recordSize = kServerModuleRecordSize;
  if (FAILED(g_serverModule.Initialize(nullptr, GetModuleHandleA(nullptr)))) return 1;
  g_serverModule.mainThreadId = GetCurrentThreadId();
  ConfigureDelivery(DeliverySettings{&g_serverModule});
  MSG message;
  PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
  const CountRoutine finished =
      reinterpret_cast<CountRoutine>(GetProcAddress(GetModuleHandleA("rillcore.dll"), "NoopFinishedCount"));
  if (finished == nullptr) {
    std::printf("the no-op rillcore.dll is not beside the benchmark\n");
    return 1;
  }

  constexpr uint32_t kDeep = 100000;
  const double shallow = BestOf(5, [] { return PushPopNanoseconds(10, 2000000); });
  const double deep = BestOf(5, [] { return PushPopNanoseconds(kDeep, 2000000); });
  // The walk grows and shrinks as the head moves through the pages: sample a whole cycle.
  const double walkShallow = BestOf(3, [] { return PushPopNanoseconds(10, 200000, 1); });
  const double walkDeep = BestOf(3, [&] { return PushPopNanoseconds(kDeep, kDeep, 20); });
  const MemoryFigures memory = MeasureMemory(kDeep);

  constexpr int kMessages = 200000;
  ThroughputFigures jotrelay{};
  double uncontendedCaller = 1e300;
  for (int round = 0; round < 3; ++round) {
    const ThroughputFigures figures = MeasureThroughput(kMessages, finished, false);
    const ThroughputFigures held = MeasureThroughput(kMessages, finished, true);
    if (!figures.allDelivered || !held.allDelivered) {
      std::printf("not every entry was delivered\n");
      return 1;
    }
    if (figures.messagesPerSecond > jotrelay.messagesPerSecond) jotrelay = figures;
    uncontendedCaller = std::min(uncontendedCaller, held.callerMicroseconds);
  }
  char destination[64], detail[64], payload[128];
  WideCharToMultiByte(CP_ACP, 0, kDestination, -1, destination, sizeof destination, nullptr, nullptr);
  WideCharToMultiByte(CP_ACP, 0, kDetail, -1, detail, sizeof detail, nullptr, nullptr);
  WideCharToMultiByte(CP_ACP, 0, kPayload, -1, payload, sizeof payload, nullptr, nullptr);
  PeerFigures peer{};
  for (int round = 0; round < 3; ++round) {
    const PeerFigures figures = RunSpdlogPeer(kMessages, destination, detail, payload);
    if (figures.messagesPerSecond > peer.messagesPerSecond) peer = figures;
  }
  const Parts parts = MeasureParts();
  const WakeComparison wakes = CompareWakes();

  std::printf("Forwarding benchmarks (Wine; Jotrelay and its reference measured in this run)\n");
  Row("measure", "Jotrelay", "reference", "ratio", "target");
  Row("push+pop ns: depth 100,000 vs depth 10", Format(deep), Format(shallow), Format(deep / shallow), "<= 1.5");
  Row("  had every push walked the pages from the front", Format(walkDeep, 0), Format(walkShallow),
      Format(walkDeep / walkShallow, 0), "(the original)");
  Row("heap bytes per entry at depth 100,000: queue's share", Format(memory.queueShare), "", "", "<= 24");
  Row("  the same without block headers (allocation seam)", Format(memory.queueShareSeam), "", "", "");
  Row("  whole entry: record, three strings, queue", Format(memory.whole), "", "", "");
  Row("submit -> deliver msgs/s, no-op helper / spdlog async null sink", Format(jotrelay.messagesPerSecond, 0),
      Format(peer.messagesPerSecond, 0), Format(jotrelay.messagesPerSecond / peer.messagesPerSecond), "(no target)");
  Row("  caller's time per call, us", Format(jotrelay.callerMicroseconds, 3), Format(peer.callerMicroseconds, 3),
      Format(jotrelay.callerMicroseconds / peer.callerMicroseconds), "");
  Row("  the same with the delivery thread held away, us", Format(uncontendedCaller, 3), "", "", "");
  Row("  part: conversions and copies (and their release), us", Format(parts.conversions, 3), "", "", "");
  Row("  part: delivery lock enter+leave, us", Format(parts.lock, 3), "", "", "");
  Row("  part: queue push+pop, us", Format(parts.queue, 3), "", "", "");
  Row("    wakes of the idle worker per submission in the run", Format(jotrelay.signalsPerSubmission, 5), "", "",
      "(one when the worker idles)");
  Row("wake of a waiting thread: condition variable / semaphore", "", "", "", "");
  Row("  the waker's call, us (median of 9 alternating rounds)", Format(wakes.condition.callerMicroseconds, 2),
      Format(wakes.semaphore.callerMicroseconds, 2), Format(wakes.callerRatio, 3), "< 1");
  Row("  one way, waker's call to the waiter running, us", Format(wakes.condition.oneWayMicroseconds, 2),
      Format(wakes.semaphore.oneWayMicroseconds, 2), Format(wakes.oneWayRatio, 3), "< 1");
  return 0;
}

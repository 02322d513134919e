// The worker on its own, driven by a fake source: what it delivers, when it reports refusals,
// when it tells the source an entry was taken, and how it ends.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "forwarding/delivery_worker.h"
#include "forwarding/log_entry.h"
#include "tests/forwarding/delivery_fixture.h"

using namespace jotrelay;


namespace {

std::string g_tag;

// Hands out a script of turns, then lets the worker go. Records whether the worker is inside
// TakeNext, which stands for "under the source's lock".
class ScriptedSource final : public EntrySource {
 public:
  explicit ScriptedSource(std::vector<DeliveryWork> turns) : turns_(std::move(turns)) {}
  ~ScriptedSource() {
    for (size_t i = next_; i < turns_.size(); ++i) LogEntry::Destroy(turns_[i].entry);
  }

  bool TakeNext(DeliveryWork* work) override {
    InterlockedExchange(&inside_, 1);
    calls_ += 1;
    const bool more = next_ < turns_.size();
    if (more) *work = turns_[next_++];
    InterlockedExchange(&inside_, 0);
    return more;
  }

  // What the library had finished by then, from the record of this test's tag.
  void RecordHandedOver(const LogEntry& entry) override {
    handedOver_.push_back(HandOver{entry.payload != nullptr ? entry.payload : "(null)",
                                   CountOperation(ReadRecord(g_tag), "Finish"), GetCurrentThreadId()});
  }

  struct HandOver {
    std::string payload;
    size_t finishedBefore;
    DWORD tid;
  };
  bool inside() const { return inside_ != 0; }
  int calls() const { return calls_; }
  const std::vector<HandOver>& handedOver() const { return handedOver_; }

 private:
  std::vector<DeliveryWork> turns_;
  std::vector<HandOver> handedOver_;
  size_t next_ = 0;
  volatile LONG inside_ = 0;
  volatile int calls_ = 0;
};

struct Report {
  ULONG figure;
  bool insideTakeNext;
  DWORD tid;
  size_t entriesObtainedBefore;
};

ScriptedSource* g_source = nullptr;
std::vector<Report> g_reports;

HRESULT WINAPI RecordReport(ULONG refusedSinceStart) {
  g_reports.push_back({refusedSinceStart, g_source->inside(), GetCurrentThreadId(),
                       CountOperation(ReadRecord(g_tag), "RillObtain")});
  return S_OK;
}

class DeliveryWorkerTest : public DeliveryTest {
 protected:
  LogEntry* Entry(const char* payload) const {
    LogEntry* entry = nullptr;
    const std::string destination = "tag=" + tag_;
    EXPECT_EQ(S_OK, LogEntry::Create(destination.c_str(), "detail", payload, &entry));
    return entry;
  }
  void TearDown() override {
    allocation_seam::Clear();
    g_source = nullptr;
    g_reports.clear();
    DeliveryTest::TearDown();
  }
};

TEST_F(DeliveryWorkerTest, DeliversInOrderReportsBetweenEntriesOutsideTheSourceAndEndsWhenLetGo) {
  g_tag = tag_;
  const LONG blocksBefore = allocation_seam::CurrentHeapFigures().liveBlocks;
  ScriptedSource source({
      {Entry("first"), false, 0},
      {nullptr, true, 3},          // a report with nothing to deliver
      {Entry("second"), true, 5},  // reported before the entry goes out
      {Entry("third"), false, 5},
  });
  g_source = &source;
  ASSERT_EQ(S_OK, DeliveryWorker::Start(&source, &g_serverModule, LibraryReports{RecordReport, nullptr}));
  EXPECT_EQ(1, g_serverModule.lockCount) << "the thread's lock is taken on the creating thread";

  ASSERT_TRUE(WaitForQuit(20000)) << "the worker let go dropped its server lock";
  EXPECT_EQ(5, source.calls()) << "four turns and the answer that let it go; no call after it";
  std::vector<std::string> payloads;
  DWORD deliveryThread = 0;
  for (const RecordedCall& call : ReadRecord(tag_)) {
    if (call.operation == "TakePayload") payloads.push_back(call.args.at(0).value_or("(null)"));
    deliveryThread = call.tid;
  }
  EXPECT_EQ((std::vector<std::string>{"first", "second", "third"}), payloads);
  ASSERT_EQ(3u, source.handedOver().size()) << "each entry is reported handed over, once";
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(payloads[i], source.handedOver()[i].payload);
    EXPECT_EQ(i + 1, source.handedOver()[i].finishedBefore) << "only after the library finished it";
    EXPECT_EQ(deliveryThread, source.handedOver()[i].tid);
  }

  ASSERT_EQ(2u, g_reports.size()) << "only the turns that carry a report";
  EXPECT_EQ(3u, g_reports[0].figure);
  EXPECT_EQ(5u, g_reports[1].figure);
  for (const Report& report : g_reports) {
    EXPECT_FALSE(report.insideTakeNext) << "never under the source's lock";
    EXPECT_EQ(deliveryThread, report.tid) << "on the delivery thread";
  }
  EXPECT_EQ(1u, g_reports[0].entriesObtainedBefore);
  EXPECT_EQ(1u, g_reports[1].entriesObtainedBefore) << "between the first entry and the second";
  EXPECT_EQ(blocksBefore, allocation_seam::CurrentHeapFigures().liveBlocks)
      << "the entries and the worker's record are freed";
}

TEST_F(DeliveryWorkerTest, ALibraryWithoutTheReportStillGetsEveryEntry) {
  ScriptedSource source({{Entry("only"), true, 7}});
  ASSERT_EQ(S_OK, DeliveryWorker::Start(&source, &g_serverModule, LibraryReports{}));
  ASSERT_TRUE(WaitForQuit(20000));
  const std::vector<RecordedCall> calls = ReadRecord(tag_);
  ASSERT_EQ(6u, calls.size());
  EXPECT_EQ(std::optional<std::string>("only"), calls[1].args.at(0));
}

TEST_F(DeliveryWorkerTest, AWorkerThatCannotBeMadeTakesNoLockAndNeverAsks) {
  ScriptedSource source({});
  allocation_seam::RefuseAfter(0, 1);
  EXPECT_EQ(E_OUTOFMEMORY, DeliveryWorker::Start(&source, &g_serverModule, LibraryReports{RecordReport, nullptr}));
  allocation_seam::Clear();
  EXPECT_EQ(0, g_serverModule.lockCount);
  EXPECT_FALSE(WaitForQuit(200));
  EXPECT_EQ(0, source.calls());
}

}  // namespace

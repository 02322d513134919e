#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/memory.h"
#include "forwarding/delivery_snapshot.h"
#include "forwarding/delivery_state.h"
#include "tests/forwarding/delivery_fixture.h"

using namespace jotrelay;


namespace {

using Arg = std::optional<std::string>;
const std::vector<std::string> kFullSequence = {"RillObtain",      "TakePayload", "TakeDestination",
                                                "TakeDetail",      "Finish",      "Release"};

TEST_F(DeliveryTest, FirstObjectStartsTheWorkerAndLaterObjectsOnlyJoinIt) {
  const DeliverySnapshot before = InspectDelivery();
  EXPECT_FALSE(before.hasWorker);

  auto first = std::make_unique<TestRelay>();
  // The worker's server lock is taken here, on the creating thread, before its thread has run.
  EXPECT_EQ(1, g_serverModule.lockCount);
  const DeliverySnapshot one = InspectDelivery();
  EXPECT_TRUE(one.hasWorker);
  EXPECT_TRUE(one.accepting);
  EXPECT_EQ(1, one.workerReferences);
  EXPECT_EQ(1, one.pages);

  auto second = std::make_unique<TestRelay>();
  const DeliverySnapshot two = InspectDelivery();
  EXPECT_EQ(2, two.workerReferences);
  EXPECT_EQ(1, g_serverModule.lockCount) << "no second worker";

  EXPECT_EQ(S_OK, first->Submit(Destination(), L"one", L"1"));
  EXPECT_EQ(S_OK, second->Submit(Destination(), L"two", L"2"));
  ASSERT_TRUE(WaitForCalls("Release", 2));
  const std::vector<RecordedCall> calls = ReadRecord(tag_);
  for (const RecordedCall& call : calls) {
    EXPECT_EQ(calls.front().tid, call.tid) << "one delivery thread";
    EXPECT_NE(GetCurrentThreadId(), call.tid);
    EXPECT_EQ(GetCurrentProcessId(), call.pid);
  }

  first.reset();
  EXPECT_EQ(1, InspectDelivery().workerReferences);
  EXPECT_FALSE(WaitForQuit(200)) << "an object still holds the worker";
  second.reset();
  ASSERT_TRUE(WaitForQuit(20000));
  EXPECT_FALSE(InspectDelivery().hasWorker);
}

// Released before its worker thread has had a chance to run: the worker's own server lock keeps
// the server up until every entry is delivered, and the quit comes only after that.
TEST_F(DeliveryTest, ReleasedAtOnceStillDeliversEverythingInOrderBeforeTheQuit) {
  {
    TestRelay relay;
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(S_OK, relay.Submit(Destination(), L"detail " + std::to_wstring(i), L"payload " + std::to_wstring(i)));
    }
  }
  ASSERT_TRUE(WaitForQuit(20000));
  const std::vector<RecordedCall> calls = ReadRecord(tag_);
  ASSERT_EQ(18u, calls.size()) << "all delivered before the quit";
  const std::string destination = "tag=" + tag_;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i + 1);
    SCOPED_TRACE("entry " + n);
    const RecordedCall* entry = &calls[6 * i];
    for (size_t k = 0; k < kFullSequence.size(); ++k) EXPECT_EQ(kFullSequence[k], entry[k].operation);
    EXPECT_EQ((std::vector<Arg>{destination}), entry[0].args);
    EXPECT_EQ((std::vector<Arg>{"payload " + n, std::to_string(8 + n.size())}), entry[1].args);
    EXPECT_EQ((std::vector<Arg>{destination}), entry[2].args);
    EXPECT_EQ((std::vector<Arg>{"detail " + n}), entry[3].args);
  }
}

TEST_F(DeliveryTest, EachFailureStopsTheSequenceButTheHelperIsFinishedAndReleased) {
  struct Case {
    const char* order;
    std::vector<std::string> expected;
  };
  const Case kCases[] = {
      {"", kFullSequence},
      {"fail=obtain", {"RillObtain"}},
      {"fail=obtain-helper", {"RillObtain", "Finish", "Release"}},
      {"fail=payload", {"RillObtain", "TakePayload", "Finish", "Release"}},
      {"fail=destination", {"RillObtain", "TakePayload", "TakeDestination", "Finish", "Release"}},
      {"fail=detail", kFullSequence},
  };
  {
    TestRelay relay;
    int index = 0;
    for (const Case& c : kCases) {
      const std::wstring destination = Widen("tag=" + tag_ + "-" + std::to_string(index++) + " " + c.order);
      EXPECT_EQ(S_OK, relay.Submit(destination, L"detail", L"payload"));
    }
  }
  ASSERT_TRUE(WaitForQuit(20000));
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.order);
    const std::string caseTag = tag_ + "-" + std::to_string(index++);
    EXPECT_EQ(c.expected, Operations(ReadRecord(caseTag)));
    ClearRecord(caseTag);
  }
}

TEST_F(DeliveryTest, FieldsAreCopiedUpToTheLengthLimitAndDroppedFromIt) {
  const std::wstring limitMinusOne(4089, L'x');
  const std::wstring limit(4090, L'y');
  const std::wstring huge(2000000, L'z');
  struct Case {
    const char* name;
    std::wstring detail;
    std::wstring payload;
    Arg expectedDetail;
    Arg expectedPayload;
    const char* expectedLength;
  };
  const Case kCases[] = {
      {"4089-byte payload is kept", L"d", limitMinusOne, "d", std::string(4089, 'x'), "4089"},
      {"4090-byte payload is dropped", L"d", limit, "d", std::nullopt, "0"},
      {"2,000,000-character payload is dropped", L"d", huge, "d", std::nullopt, "0"},
      {"4090-byte detail is dropped", limit, L"p", std::nullopt, "p", "1"},
      {"empty payload", L"", L"", "", "", "0"},
      {"outside the code page", L"caf\x00e9 \x4e2d", L"\x4e2d", "caf\xe9 ?", "?", "1"},
      {"escapes in the record", L"tab\t nl\n cr\r quote\" back\\ \x01", L"\x7f", "tab\t nl\n cr\r quote\" back\\ \x01",
       "\x7f", "1"},
  };
  {
    TestRelay relay;
    for (const Case& c : kCases) EXPECT_EQ(S_OK, relay.Submit(Destination(), c.detail, c.payload)) << c.name;
  }
  ASSERT_TRUE(WaitForQuit(20000));
  const std::vector<RecordedCall> calls = ReadRecord(tag_);
  ASSERT_EQ(6 * std::size(kCases), calls.size());
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ((std::vector<Arg>{c.expectedPayload, c.expectedLength}), calls[6 * i + 1].args);
    EXPECT_EQ((std::vector<Arg>{"tag=" + tag_}), calls[6 * i + 2].args);
    EXPECT_EQ((std::vector<Arg>{c.expectedDetail}), calls[6 * i + 3].args);
  }
}

// A null destination reaches the stand-in's default record, which tests share and which outlives
// them (process ids come back): take this process's lines written after the start.
TEST_F(DeliveryTest, NullArgumentsAreHandedOverAsNull) {
  const size_t earlier = ReadRecord("default").size();
  {
    TestRelay relay;
    EXPECT_EQ(S_OK, relay.Submit(nullptr, nullptr, nullptr));
  }
  ASSERT_TRUE(WaitForQuit(20000));
  const std::vector<RecordedCall> all = ReadRecord("default");
  std::vector<RecordedCall> mine;
  for (size_t i = earlier; i < all.size(); ++i) {
    if (all[i].pid == GetCurrentProcessId()) mine.push_back(all[i]);
  }
  ASSERT_EQ(kFullSequence, Operations(mine));
  EXPECT_EQ((std::vector<Arg>{std::nullopt}), mine[0].args);
  EXPECT_EQ((std::vector<Arg>{std::nullopt, "0"}), mine[1].args);
  EXPECT_EQ((std::vector<Arg>{std::nullopt}), mine[2].args);
  EXPECT_EQ((std::vector<Arg>{std::nullopt}), mine[3].args);
}

// A slow first helper lets far more than 100 entries pile up; all of them are delivered, in
// order, although no submission follows and the last object goes at once.
TEST_F(DeliveryTest, EveryQueuedEntryIsDeliveredInOrderWhenTheLastObjectGoes) {
  constexpr int kEntries = 250;
  {
    TestRelay relay;
    EXPECT_EQ(S_OK, relay.Submit(Destination("sleep=1000"), L"slow", L"0"));
    for (int i = 1; i < kEntries; ++i) EXPECT_EQ(S_OK, relay.Submit(Destination(), L"", std::to_wstring(i)));
    EXPECT_GT(InspectDelivery().pages, 1) << "the entries waited in the queue";
    EXPECT_EQ(1u, InspectDelivery().wakes) << "one wake of the idle worker; it drains the rest";
  }
  ASSERT_TRUE(WaitForQuit(60000));
  std::vector<Arg> payloads;
  for (const RecordedCall& call : ReadRecord(tag_)) {
    if (call.operation == "TakePayload") payloads.push_back(call.args.at(0));
  }
  ASSERT_EQ(static_cast<size_t>(kEntries), payloads.size());
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(Arg(std::to_string(i)), payloads[i]);
}

TEST_F(DeliveryTest, AnObjectMadeAfterTheWorkerEndedStartsAFreshOne) {
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      TestRelay relay;
      EXPECT_TRUE(InspectDelivery().hasWorker);
      EXPECT_EQ(1, g_serverModule.lockCount);
      EXPECT_EQ(S_OK, relay.Submit(Destination(), L"", std::to_wstring(round)));
    }
    ASSERT_TRUE(WaitForQuit(20000));
    EXPECT_FALSE(InspectDelivery().hasWorker);
    EXPECT_EQ(static_cast<size_t>(round), CountOperation(ReadRecord(tag_), "Release"));
  }
}

// An object made while the worker is finishing after the last one went: the same worker serves
// it, entries stay in order, and one helper at a time is in use.
TEST_F(DeliveryTest, AnObjectMadeWhileTheWorkerStopsKeepsItServing) {
  auto first = std::make_unique<TestRelay>();
  EXPECT_EQ(S_OK, first->Submit(Destination("sleep=400"), L"", L"1"));
  ASSERT_TRUE(WaitForCalls("RillObtain", 1));
  first.reset();  // stop requested while the slow helper works
  auto second = std::make_unique<TestRelay>();
  EXPECT_EQ(S_OK, second->Submit(Destination(), L"", L"2"));
  EXPECT_EQ(S_OK, second->Submit(Destination(), L"", L"3"));
  ASSERT_TRUE(WaitForCalls("Release", 3));
  EXPECT_FALSE(WaitForQuit(300)) << "the second object still holds the server";
  EXPECT_EQ(S_OK, second->Submit(Destination(), L"", L"4"));
  second.reset();
  ASSERT_TRUE(WaitForQuit(20000));

  const std::vector<RecordedCall> calls = ReadRecord(tag_);
  ASSERT_EQ(24u, calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(kFullSequence[i % 6], calls[i].operation) << "helpers never overlap, call " << i;
    if (i % 6 == 1) EXPECT_EQ(Arg(std::to_string(i / 6 + 1)), calls[i].args.at(0));
  }
}

// Process ids come back under Wine, so only the latest event of this process counts.
TEST(Standin, RecordsThatThisProcessLoadedIt) {
  std::string latest;
  for (const ProcessEvent& event : ReadProcessEvents()) {
    if (event.pid == GetCurrentProcessId()) latest = event.event;
  }
  EXPECT_EQ("attach", latest);
}

class AllocationFailureTest : public DeliveryTest {
 protected:
  void TearDown() override {
    allocation_seam::Clear();
    DeliveryTest::TearDown();
  }
};

// Record, then destination, detail and payload copies: each refusal gives E_OUTOFMEMORY, leaves
// no block behind and queues nothing.
TEST_F(AllocationFailureTest, ARecordOrCopyThatCannotBeAllocatedIsReportedAndNothingIsQueued) {
  {
    TestRelay relay;
    for (LONG successes = 0; successes < 4; ++successes) {
      SCOPED_TRACE("allocations before the refusal: " + std::to_string(successes));
      const allocation_seam::HeapFigures before = allocation_seam::CurrentHeapFigures();
      allocation_seam::RefuseAfter(successes, 1);
      EXPECT_EQ(E_OUTOFMEMORY, relay.Submit(Destination(), L"detail", L"refused"));
      allocation_seam::Clear();
      EXPECT_EQ(before.liveBlocks, allocation_seam::CurrentHeapFigures().liveBlocks);
    }
    EXPECT_EQ(S_OK, relay.Submit(Destination(), L"detail", L"accepted"));
  }
  ASSERT_TRUE(WaitForQuit(20000));
  const std::vector<RecordedCall> calls = ReadRecord(tag_);
  ASSERT_EQ(kFullSequence, Operations(calls));
  EXPECT_EQ(Arg("accepted"), calls[1].args.at(0));
}

TEST_F(AllocationFailureTest, ANodeThatCannotBeAllocatedIsReported) {
  {
    TestRelay relay;
    EXPECT_EQ(S_OK, relay.Submit(Destination("sleep=2000").c_str(), nullptr, L"slow"));
    ASSERT_TRUE(WaitForCalls("RillObtain", 1)) << "the worker holds the slow entry, out of the queue";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(S_OK, relay.Submit(Destination().c_str(), nullptr, nullptr));
    ASSERT_EQ(10u, InspectDelivery().queued) << "the first page is full";
    // Record and destination copy succeed; the new page is refused.
    allocation_seam::RefuseAfter(2, 1);
    EXPECT_EQ(E_OUTOFMEMORY, relay.Submit(Destination().c_str(), nullptr, L"refused"));
    allocation_seam::Clear();
    EXPECT_EQ(10u, InspectDelivery().queued);
    EXPECT_EQ(S_OK, relay.Submit(Destination().c_str(), nullptr, L"last"));
  }
  ASSERT_TRUE(WaitForQuit(30000));
  std::vector<Arg> payloads;
  for (const RecordedCall& call : ReadRecord(tag_)) {
    if (call.operation == "TakePayload") payloads.push_back(call.args.at(0));
  }
  ASSERT_EQ(12u, payloads.size());
  EXPECT_EQ(Arg("slow"), payloads.front());
  EXPECT_EQ(Arg("last"), payloads.back());
}

// A first use that fails leaves nothing behind but what a retry reuses, reports E_UNEXPECTED to
// submissions, and a later object starts the worker after all.
TEST_F(AllocationFailureTest, AFailedFirstUseLeaksNothingAndALaterObjectSucceeds) {
  const allocation_seam::HeapFigures baseline = allocation_seam::CurrentHeapFigures();

  allocation_seam::RefuseAfter(0, 1);  // the queue's first page
  auto noQueue = std::make_unique<TestRelay>();
  allocation_seam::Clear();
  DeliverySnapshot state = InspectDelivery();
  EXPECT_FALSE(state.hasWorker);
  EXPECT_FALSE(state.accepting);
  EXPECT_EQ(0, state.pages);
  EXPECT_EQ(baseline.liveBlocks, allocation_seam::CurrentHeapFigures().liveBlocks);
  EXPECT_EQ(0, g_serverModule.lockCount);
  EXPECT_EQ(E_UNEXPECTED, noQueue->Submit(Destination(), L"", L"no worker"));

  allocation_seam::RefuseAfter(2, 1);  // queue index and page made; the worker record refused
  auto noWorker = std::make_unique<TestRelay>();
  allocation_seam::Clear();
  state = InspectDelivery();
  EXPECT_FALSE(state.hasWorker);
  EXPECT_EQ(1, state.pages);
  EXPECT_EQ(baseline.liveBlocks + 2, allocation_seam::CurrentHeapFigures().liveBlocks) << "only the queue";
  EXPECT_EQ(0, g_serverModule.lockCount);

  auto working = std::make_unique<TestRelay>();
  state = InspectDelivery();
  EXPECT_TRUE(state.hasWorker);
  EXPECT_EQ(1, state.workerReferences);
  EXPECT_EQ(S_OK, working->Submit(Destination(), L"", L"delivered"));

  noQueue.reset();
  noWorker.reset();
  EXPECT_EQ(1, InspectDelivery().workerReferences) << "the failed objects took no reference";
  working.reset();
  ASSERT_TRUE(WaitForQuit(20000));
  const std::vector<RecordedCall> calls = ReadRecord(tag_);
  ASSERT_EQ(kFullSequence, Operations(calls));
  EXPECT_EQ(Arg("delivered"), calls[1].args.at(0));
}

}  // namespace

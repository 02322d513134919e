// Batched submission in process, against the recording stand-in: order, the shapes refused
// whole, and allocation failures that leave nothing queued.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/memory.h"
#include "forwarding/batch_submission.h"
#include "forwarding/delivery_snapshot.h"
#include "tests/forwarding/batch_arrays.h"
#include "tests/forwarding/delivery_fixture.h"

using namespace jotrelay;

namespace {

using Arg = std::optional<std::string>;

class BatchTest : public DeliveryTest {
 protected:
  void TearDown() override {
    allocation_seam::Clear();
    DeliveryTest::TearDown();
  }

  // TakePayload, TakeDestination and TakeDetail arguments of every delivered entry, in order.
  struct Delivered {
    Arg payload, destination, detail;
    bool operator==(const Delivered& other) const {
      return payload == other.payload && destination == other.destination && detail == other.detail;
    }
  };
  std::vector<Delivered> DeliveredEntries() const {
    std::vector<Delivered> entries;
    for (const RecordedCall& call : ReadRecord(tag_)) {
      if (call.operation == "TakePayload") entries.push_back({call.args.at(0), Arg(), Arg()});
      if (call.operation == "TakeDestination" && !entries.empty()) entries.back().destination = call.args.at(0);
      if (call.operation == "TakeDetail" && !entries.empty()) entries.back().detail = call.args.at(0);
    }
    return entries;
  }
  std::vector<Arg> DeliveredPayloads() const {
    std::vector<Arg> payloads;
    for (const Delivered& entry : DeliveredEntries()) payloads.push_back(entry.payload);
    return payloads;
  }
};

// Entry i is element i of each array, whatever the arrays' lower bounds; the batch follows what
// was submitted before it and precedes what comes after, and null elements are null fields.
TEST_F(BatchTest, EntriesArriveInArrayOrderBetweenTheSingleOnesAroundThem) {
  const std::wstring destination = Destination();
  const std::string narrowDestination = "tag=" + tag_;
  {
    TestRelay relay;
    EXPECT_EQ(S_OK, relay.Submit(destination, L"single", L"before"));
    TestArray destinations(Repeated(destination, 4));
    TestArray details({L"d0", std::nullopt, L"d2", L"d3"}, 1);
    TestArray payloads({L"p0", L"p1", std::nullopt, L"p3"}, 5);
    EXPECT_EQ(S_OK, relay.SubmitLogEntries(destinations.get(), details.get(), payloads.get()));
    EXPECT_EQ(S_OK, relay.Submit(destination, L"single", L"after"));
  }
  ASSERT_TRUE(WaitForQuit(30000));
  const Arg d(narrowDestination);
  const std::vector<Delivered> expected = {
      {Arg("before"), d, Arg("single")}, {Arg("p0"), d, Arg("d0")},        {Arg("p1"), d, Arg()},
      {Arg(), d, Arg("d2")},             {Arg("p3"), d, Arg("d3")},        {Arg("after"), d, Arg("single")},
  };
  EXPECT_EQ(expected, DeliveredEntries());
}

SAFEARRAY* TwoDimensional() {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  return SafeArrayCreate(VT_BSTR, 2, bounds);
}
SAFEARRAY* OfType(VARTYPE type, ULONG count) { return SafeArrayCreateVector(type, 0, count); }

// Each malformed batch is refused whole with E_INVALIDARG; none of its entries is delivered.
TEST_F(BatchTest, MalformedBatchesAreRefusedWholeWithInvalidArg) {
  const std::wstring destination = Destination();
  struct Case {
    const char* name;
    TestArray destinations, details, payloads;
  };
  const WideTexts three = Repeated(destination, 3);
  std::vector<Case> cases;
  cases.push_back({"null destinations", TestArray(), TestArray(three), TestArray(three)});
  cases.push_back({"null details", TestArray(three), TestArray(), TestArray(three)});
  cases.push_back({"null payloads", TestArray(three), TestArray(three), TestArray()});
  cases.push_back({"empty arrays", TestArray(WideTexts()), TestArray(WideTexts()), TestArray(WideTexts())});
  cases.push_back({"details shorter", TestArray(three), TestArray(Repeated(L"d", 2)), TestArray(three)});
  cases.push_back({"payloads longer", TestArray(three), TestArray(three), TestArray(Repeated(L"p", 4))});
  cases.push_back({"destinations shorter", TestArray(Repeated(destination, 1)), TestArray(three), TestArray(three)});
  cases.push_back({"two-dimensional", TestArray(TwoDimensional()), TestArray(TwoDimensional()),
                   TestArray(TwoDimensional())});
  cases.push_back({"one array two-dimensional", TestArray(Repeated(destination, 4)), TestArray(TwoDimensional()),
                   TestArray(Repeated(L"p", 4))});
  cases.push_back({"VARIANT elements", TestArray(three), TestArray(three), TestArray(OfType(VT_VARIANT, 3))});
  cases.push_back({"number elements", TestArray(OfType(VT_I4, 3)), TestArray(three), TestArray(three)});
  cases.push_back({"65,537 entries", TestArray(Repeated(destination, 65537)), TestArray(Repeated(L"d", 65537)),
                   TestArray(Repeated(L"p", 65537))});
  {
    TestRelay relay;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(E_INVALIDARG, relay.SubmitLogEntries(c.destinations.get(), c.details.get(), c.payloads.get()));
      EXPECT_EQ(0u, InspectDelivery().refusedSubmissions) << "not a refusal for the bound";
    }
    EXPECT_EQ(S_OK, relay.Submit(destination, L"single", L"sentinel"));
  }
  ASSERT_TRUE(WaitForQuit(30000));
  EXPECT_EQ(std::vector<Arg>{Arg("sentinel")}, DeliveredPayloads());
}

// Every allocation a batch makes, refused in turn (the entries' pointers, each record and copy,
// and the queue's new page: nine entries are queued behind a slow one, so the batch's second
// node needs a page of its own): E_OUTOFMEMORY, nothing queued, no block left behind. Then the
// batch goes through whole.
TEST_F(BatchTest, AnAllocationThatFailsLeavesNothingQueuedAndNothingBehind) {
  const std::wstring destination = Destination();
  std::vector<Arg> expected = {Arg("slow")};
  {
    TestRelay relay;
    EXPECT_EQ(S_OK, relay.Submit(Destination("sleep=1500").c_str(), nullptr, L"slow"));
    ASSERT_TRUE(WaitForCalls("RillObtain", 1)) << "the worker holds the slow entry, out of the queue";
    for (int i = 0; i < 9; ++i) {
      EXPECT_EQ(S_OK, relay.Submit(destination.c_str(), nullptr, L"queued"));
      expected.push_back(Arg("queued"));
    }
    TestArray destinations(Repeated(destination, 3));
    TestArray details({L"d0", L"d1", L"d2"});
    TestArray payloads({L"b0", L"b1", L"b2"});
    HRESULT hr = E_OUTOFMEMORY;
    LONG successes = 0;
    for (; successes < 40 && hr == E_OUTOFMEMORY; ++successes) {
      SCOPED_TRACE("allocations before the refusal: " + std::to_string(successes));
      const allocation_seam::HeapFigures before = allocation_seam::CurrentHeapFigures();
      allocation_seam::RefuseAfter(successes, 1);
      hr = relay.SubmitLogEntries(destinations.get(), details.get(), payloads.get());
      allocation_seam::Clear();
      if (hr == E_OUTOFMEMORY) {
        EXPECT_EQ(before.liveBlocks, allocation_seam::CurrentHeapFigures().liveBlocks);
        EXPECT_EQ(9u, InspectDelivery().queued);
      }
    }
    EXPECT_EQ(S_OK, hr);
    // The pointers, three records of three copies each, and the page.
    EXPECT_EQ(15, successes) << "every allocation was refused once";
    for (const char* payload : {"b0", "b1", "b2"}) expected.push_back(Arg(payload));
  }
  ASSERT_TRUE(WaitForQuit(30000));
  EXPECT_EQ(expected, DeliveredPayloads());
}

}  // namespace

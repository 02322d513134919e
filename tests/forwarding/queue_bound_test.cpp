// The queue's bound in process: QueueLimitMB comes from a scratch key that stands in for
// HKEY_LOCAL_MACHINE, read once as the server reads it and handed down (each test is a process
// of its own).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "server/server_settings.h"
#include "forwarding/delivery_snapshot.h"
#include "forwarding/delivery_state.h"
#include "tests/forwarding/batch_arrays.h"
#include "tests/forwarding/delivery_fixture.h"

using namespace jotrelay;


namespace {

constexpr HRESULT kQueueFull = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
constexpr uint64_t kLimitBytes = 1024 * 1024;

class QueueBoundTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    scratchName_ = "Software\\JotrelayQueueBoundTest-" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, scratchName_.c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &scratch_, nullptr));
    HKEY settings = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(scratch_, kServerSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                             &settings, nullptr));
    const DWORD limitMB = 1;
    const LONG status = RegSetValueExA(settings, kQueueLimitValue, 0, REG_DWORD,
                                       reinterpret_cast<const BYTE*>(&limitMB), sizeof(limitMB));
    RegCloseKey(settings);
    ASSERT_EQ(ERROR_SUCCESS, status) << "RegSetValueExA " << status;
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_LOCAL_MACHINE, scratch_));
    // As the server does when it starts: one read, handed down.
    HandDownToDelivery(ReadServerSettings());
  }
  void TearDown() override {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (scratch_ != nullptr) RegCloseKey(scratch_);
    RegDeleteTreeA(HKEY_CURRENT_USER, scratchName_.c_str());
    DeliveryTest::TearDown();
  }

  std::vector<std::string> Payloads() const {
    std::vector<std::string> payloads;
    for (const RecordedCall& call : ReadRecord(tag_)) {
      if (call.operation == "TakePayload") payloads.push_back(call.args.at(0).value_or("(null)"));
    }
    return payloads;
  }

  std::string scratchName_;
  HKEY scratch_ = nullptr;
};

std::string Numbered(int n) {
  std::string text = std::to_string(n) + "-";
  text.resize(4000, 'p');
  return text;
}

// The worker is held on a slow first entry while the queue fills: the bound refuses with the
// documented code, only the text is counted, nothing accepted is lost, a small entry still fits
// into the room left, and once the worker has drained the queue takes entries again.
TEST_F(QueueBoundTest, AFullQueueRefusesUntilTheWorkerHasDrainedAndLosesNothingItTook) {
  const std::string destination = "tag=" + tag_;
  const std::string detail(4000, 'd');
  const uint64_t entryBytes = (destination.size() + 1) + (detail.size() + 1) + (4000 + 1);
  // Process ids come back under Wine: only report lines written after this point count.
  const size_t reportsBefore = ReadRecord("refused-submissions").size();
  std::vector<std::string> expected = {"slow"};
  HRESULT refusal = S_OK;
  {
    TestRelay relay;
    EXPECT_EQ(kLimitBytes, InspectDelivery().queueLimitBytes) << "QueueLimitMB read by the server and handed down";
    EXPECT_EQ(S_OK, relay.Submit(Destination("sleep=1500"), L"", L"slow"));
    ASSERT_TRUE(WaitForCalls("RillObtain", 1)) << "the slow entry is the worker's, out of the queue";

    for (int i = 0; i < 1000; ++i) {
      refusal = relay.Submit(Widen(destination), Widen(detail), Widen(Numbered(i)));
      if (refusal != S_OK) break;
      expected.push_back(Numbered(i));
    }
    EXPECT_EQ(kQueueFull, refusal) << std::hex << refusal;
    const size_t accepted = expected.size() - 1;
    EXPECT_EQ(kLimitBytes / entryBytes, accepted) << "as many as fit, no more";
    DeliverySnapshot state = InspectDelivery();
    EXPECT_EQ(accepted * entryBytes, state.queuedTextBytes);
    EXPECT_EQ(1u, state.refusedSubmissions);

    // An entry of nothing but its destination fits in what is left; the big one still does not.
    ASSERT_GE(kLimitBytes - state.queuedTextBytes, destination.size() + 3);
    EXPECT_EQ(S_OK, relay.Submit(Widen(destination), L"", L""));
    expected.push_back("");
    EXPECT_EQ(kQueueFull, relay.Submit(Widen(destination), Widen(detail), Widen(Numbered(9999))));
    EXPECT_EQ(2u, InspectDelivery().refusedSubmissions);

    ASSERT_TRUE(WaitForCalls("Release", expected.size(), 60000));
    EXPECT_EQ(0u, InspectDelivery().queuedTextBytes) << "drained";
    EXPECT_EQ(S_OK, relay.Submit(Widen(destination), Widen(detail), Widen(Numbered(10000))));
    expected.push_back(Numbered(10000));
  }
  ASSERT_TRUE(WaitForQuit(60000));
  EXPECT_EQ(expected, Payloads()) << "every accepted entry, in order, and no refused one";

  // The refusals went to the library between entries on the delivery thread, the last figure
  // being the whole count.
  std::vector<RecordedCall> reports;
  const std::vector<RecordedCall> allReports = ReadRecord("refused-submissions");
  for (size_t i = reportsBefore; i < allReports.size(); ++i) {
    if (allReports[i].pid == GetCurrentProcessId()) reports.push_back(allReports[i]);
  }
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(std::optional<std::string>("2"), reports.back().args.at(0));
  const DWORD deliveryThread = ReadRecord(tag_).front().tid;
  ULONG previous = 0;
  for (const RecordedCall& report : reports) {
    EXPECT_EQ(deliveryThread, report.tid);
    const ULONG figure = std::stoul(report.args.at(0).value_or("0"));
    EXPECT_GT(figure, previous) << "reported only when it changed";
    previous = figure;
  }
}

// A batch counts as the sum of its entries: one that would pass the bound is refused whole (one
// refused submission), before any copy is made; one that fits the room left is
// taken. The largest shape allowed, 65,536 entries, meets the bound and not the shape check.
TEST_F(QueueBoundTest, ABatchPastTheBoundIsRefusedWholeAndOneThatFitsIsTaken) {
  const std::wstring destination = Widen("tag=" + tag_);
  const std::wstring detail(4000, L'd');
  const uint64_t entryBytes = (destination.size() + 1) + (detail.size() + 1) + (4000 + 1);
  std::vector<std::string> expected = {"slow"};
  auto batchOf = [&](int first, int count, std::vector<std::string>* payloadTexts) {
    WideTexts payloads;
    for (int i = first; i < first + count; ++i) {
      payloads.push_back(Widen(Numbered(i)));
      if (payloadTexts != nullptr) payloadTexts->push_back(Numbered(i));
    }
    return payloads;
  };
  {
    TestRelay relay;
    EXPECT_EQ(S_OK, relay.Submit(Destination("sleep=1500"), L"", L"slow"));
    ASSERT_TRUE(WaitForCalls("RillObtain", 1)) << "the slow entry is the worker's, out of the queue";

    const int fits = static_cast<int>(kLimitBytes / entryBytes);
    const int firstCount = fits - 20;
    std::vector<std::string> firstPayloads;
    TestArray firstBatch(batchOf(0, firstCount, &firstPayloads));
    EXPECT_EQ(S_OK, relay.SubmitLogEntries(TestArray(Repeated(destination, firstCount)).get(),
                                           TestArray(Repeated(detail, firstCount)).get(), firstBatch.get()));
    expected.insert(expected.end(), firstPayloads.begin(), firstPayloads.end());
    const uint64_t queued = InspectDelivery().queuedTextBytes;
    EXPECT_EQ(firstCount * entryBytes, queued);

    // One entry more than the room left: refused whole, nothing of it queued.
    const uint64_t allocatedBefore = allocation_seam::CurrentHeapFigures().liveBlocks;
    TestArray tooMany(batchOf(1000, 21, nullptr));
    EXPECT_EQ(kQueueFull, relay.SubmitLogEntries(TestArray(Repeated(destination, 21)).get(),
                                                 TestArray(Repeated(detail, 21)).get(), tooMany.get()));
    EXPECT_EQ(allocatedBefore, static_cast<uint64_t>(allocation_seam::CurrentHeapFigures().liveBlocks))
        << "refused before any copy";
    DeliverySnapshot state = InspectDelivery();
    EXPECT_EQ(queued, state.queuedTextBytes);
    EXPECT_EQ(1u, state.refusedSubmissions) << "one refused call";

    // What fits in the room left is taken.
    std::vector<std::string> lastPayloads;
    TestArray lastBatch(batchOf(2000, 20, &lastPayloads));
    EXPECT_EQ(S_OK, relay.SubmitLogEntries(TestArray(Repeated(destination, 20)).get(),
                                           TestArray(Repeated(detail, 20)).get(), lastBatch.get()));
    expected.insert(expected.end(), lastPayloads.begin(), lastPayloads.end());

    TestArray largest(Repeated(L"p", 65536));
    EXPECT_EQ(kQueueFull, relay.SubmitLogEntries(TestArray(Repeated(destination, 65536)).get(),
                                                 TestArray(Repeated(L"d", 65536)).get(), largest.get()));
    EXPECT_EQ(2u, InspectDelivery().refusedSubmissions);
  }
  ASSERT_TRUE(WaitForQuit(60000));
  EXPECT_EQ(expected, Payloads()) << "every accepted entry, in order, and no refused one";
}

}  // namespace

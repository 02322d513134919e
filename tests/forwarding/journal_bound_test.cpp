// The journal's limit in process, behind a stuck sink: the recording stand-in holds the worker on
// a slow first entry while submissions fill a journal of 1 MB. Each test is a process of its own;
// the journal lives in a folder of this test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "forwarding/delivery_settings.h"
#include "forwarding/delivery_snapshot.h"
#include "forwarding/delivery_state.h"
#include "forwarding/log_entry.h"
#include "tests/forwarding/delivery_fixture.h"

using namespace jotrelay;

namespace {

constexpr HRESULT kJournalFull = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
constexpr uint64_t kLimitBytes = 1024 * 1024;
constexpr double kSlowestCallMs = 2000;  // a call that waited for the worker would take 3 s

class JournalBoundTest : public DeliveryTest {
 protected:
  void SetUp() override {
    DeliveryTest::SetUp();
    wchar_t temp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, temp));
    folder_ = std::wstring(temp) + L"jotrelay-journal-bound-test\\";
    // A journal an earlier run of this test left (drained) goes first.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder_ + L"*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        DeleteFileW((folder_ + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    DeliverySettings settings{&g_serverModule};
    wcscpy(settings.journal.folder, folder_.c_str());
    settings.journal.limitBytes = kLimitBytes;
    ConfigureDelivery(settings);
  }

  std::vector<std::string> Payloads() const {
    std::vector<std::string> payloads;
    for (const RecordedCall& call : ReadRecord(tag_)) {
      if (call.operation == "TakePayload") payloads.push_back(call.args.at(0).value_or("(null)"));
    }
    return payloads;
  }

  std::wstring folder_;
};

std::string Numbered(int n) {
  std::string text = std::to_string(n) + "-";
  text.resize(4000, 'p');
  return text;
}

// Refused with the documented code once the journal is full, every call answered at once while
// the worker is stuck, the file within its limit; nothing accepted is lost, and once the worker
// has drained everything the journal takes entries again and is back to its header.
TEST_F(JournalBoundTest, AFullJournalRefusesAtOnceAndLosesNothingItTook) {
  std::vector<std::string> expected = {"slow"};
  HRESULT refusal = S_OK;
  double slowestMs = 0;
  {
    TestRelay relay;
    ASSERT_EQ(S_OK, InspectDelivery().journalFailure);
    EXPECT_EQ(S_OK, relay.Submit(Destination("sleep=3000"), L"", L"slow"));
    ASSERT_TRUE(WaitForCalls("RillObtain", 1)) << "the slow entry is the worker's";
    for (int i = 0; i < 1000 && refusal == S_OK; ++i) {
      const std::string payload = Numbered(i);
      const ULONGLONG start = GetTickCount64();
      const HRESULT hr = relay.Submit(Destination(), L"", Widen(payload));
      slowestMs = std::max(slowestMs, static_cast<double>(GetTickCount64() - start));
      if (hr == S_OK) {
        expected.push_back(payload);
      } else {
        refusal = hr;
      }
    }
    EXPECT_EQ(kJournalFull, refusal);
    EXPECT_GT(expected.size(), 200u) << "1 MB holds about 250 entries of 4 KB";
    EXPECT_LE(InspectJournal().fileBytes, kLimitBytes);
    for (int i = 0; i < 5; ++i) {
      const ULONGLONG start = GetTickCount64();
      EXPECT_EQ(kJournalFull, relay.Submit(Destination(), L"", Widen(Numbered(9999))));
      slowestMs = std::max(slowestMs, static_cast<double>(GetTickCount64() - start));
    }
    EXPECT_LT(slowestMs, kSlowestCallMs) << "no call waits for the stuck worker";
    EXPECT_GE(InspectDelivery().refusedSubmissions, 6u) << "counted with the queue's refusals";
  }
  ASSERT_TRUE(WaitForQuit(60000)) << "the worker delivered everything and ended";
  EXPECT_EQ(expected, Payloads()) << "every accepted entry, once, in order";
  EXPECT_EQ(64u, InspectJournal().fileBytes) << "drained: the header alone";
  {
    TestRelay relay;
    EXPECT_EQ(S_OK, relay.Submit(Destination(), L"", L"after"));
  }
  ASSERT_TRUE(WaitForQuit(20000));
  EXPECT_EQ("after", Payloads().back());
}

// A batch's group of entries is one unit against the journal's limit: one that would pass it is
// refused whole, and nothing of it is delivered; one that fits goes out whole and in order.
TEST_F(JournalBoundTest, AGroupIsJournaledWholeOrRefusedWhole) {
  std::vector<std::string> expected = {"slow"};
  {
    TestRelay relay;
    EXPECT_EQ(S_OK, relay.Submit(Destination("sleep=1000"), L"", L"slow"));
    ASSERT_TRUE(WaitForCalls("RillObtain", 1));
    struct Group {
      const char* name;
      int entries;
      HRESULT expected;
    };
    const Group kGroups[] = {{"past the limit", 300, kJournalFull}, {"within it", 3, S_OK}, {"empty", 0, S_OK}};
    for (const Group& g : kGroups) {
      SCOPED_TRACE(g.name);
      std::vector<LogEntry*> entries;
      std::vector<std::string> payloads;
      for (int i = 0; i < g.entries; ++i) {
        LogEntry* entry = nullptr;
        const std::string destination = "tag=" + tag_;
        const std::string payload = std::string(g.name) + " " + Numbered(i);
        ASSERT_EQ(S_OK, LogEntry::Create(destination.c_str(), "", payload.c_str(), &entry));
        entries.push_back(entry);
        payloads.push_back(payload);
      }
      const HRESULT hr = SubmitGroupToDelivery(entries.data(), static_cast<uint32_t>(entries.size()));
      EXPECT_EQ(g.expected, hr);
      if (hr == S_OK) {
        expected.insert(expected.end(), payloads.begin(), payloads.end());  // delivery's now
      } else {
        for (LogEntry* entry : entries) LogEntry::Destroy(entry);
      }
    }
  }
  ASSERT_TRUE(WaitForQuit(30000));
  EXPECT_EQ(expected, Payloads());
}

}  // namespace

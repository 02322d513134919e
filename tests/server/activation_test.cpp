// Real activation: the COM runtime launches the registered jotrelay.exe for a client in this
// process, the type-library marshaller carries the calls, and the recording rillcore.dll shows
// what the server delivered.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "include/jotrelay.h"
#include "tests/server/registered_server.h"

using namespace jotrelay;


namespace {

using Text = std::optional<std::string>;

struct Entry {
  const wchar_t* detail;  // null: a null BSTR
  const wchar_t* payload;
  Text expectedDetail;
  Text expectedPayload;
};

// The calls the recording helper saw for one delivered entry, in order.
struct Delivered {
  Text destination, payload, length, detail;
  bool finishedAndReleased = false;
};

std::vector<Delivered> DeliveredEntries(const std::vector<RecordedCall>& calls) {
  std::vector<Delivered> entries;
  for (const RecordedCall& call : calls) {
    auto arg = [&](size_t i) -> Text { return i < call.args.size() ? call.args[i] : std::nullopt; };
    if (call.operation == "RillObtain") {
      entries.push_back({arg(0), std::nullopt, std::nullopt, std::nullopt, false});
    } else if (entries.empty()) {
      continue;
    } else if (call.operation == "TakePayload") {
      entries.back().payload = arg(0);
      entries.back().length = arg(1);
    } else if (call.operation == "TakeDetail") {
      entries.back().detail = arg(0);
    } else if (call.operation == "Release") {
      entries.back().finishedAndReleased = true;
    }
  }
  return entries;
}

class BstrOf {
 public:
  explicit BstrOf(const wchar_t* text) : text_(text == nullptr ? nullptr : SysAllocString(text)) {}
  ~BstrOf() { SysFreeString(text_); }
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

HANDLE OpenServer(DWORD pid) {
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
}

std::wstring ImageOf(HANDLE process) {
  wchar_t path[MAX_PATH] = {};
  DWORD length = MAX_PATH;
  if (!QueryFullProcessImageNameW(process, 0, path, &length)) return L"";
  return std::wstring(path, length);
}

TEST_F(RegisteredServer, EntriesCrossProcessesInOrderAndTheServerEndsByItself) {
  const std::string tag = "server-activation-order";
  ClearRecord(tag);
  const std::wstring destination = L"tag=server-activation-order";
  const Entry entries[] = {
      {L"first", L"alpha", "first", "alpha"},
      {nullptr, nullptr, std::nullopt, std::nullopt},
      {L"tabs\tand \"quotes\"", L"caf\u00e9 \u20ac", "tabs\tand \"quotes\"", "caf\xC3\xA9 \xE2\x82\xAC"},
      {L"", L"", "", ""},
      {L"last", L"omega", "last", "omega"},
  };

  ComPtr<IJotrelay> relay;
  HRESULT hr = CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay.put_void());
  ASSERT_EQ(S_OK, hr) << std::hex << hr;
  BstrOf destinationText(destination.c_str());
  for (const Entry& entry : entries) {
    BstrOf detail(entry.detail), payload(entry.payload);
    EXPECT_EQ(S_OK, relay->SubmitLogEntry(destinationText.get(), detail.get(), payload.get()));
  }

  // While the object lives, the server is a process of its own, launched from the stand-in's
  // folder.
  ASSERT_TRUE(WaitForRecord(tag, [](const std::vector<RecordedCall>& calls) { return !calls.empty(); }, 20000));
  const DWORD serverPid = ReadRecord(tag).front().pid;
  EXPECT_NE(GetCurrentProcessId(), serverPid);
  OwnedHandle server(OpenServer(serverPid));
  ASSERT_TRUE(server.valid()) << "OpenProcess " << GetLastError();
  EXPECT_EQ(0, lstrcmpiW(ServerPath().c_str(), ImageOf(server.get()).c_str())) << ImageOf(server.get()).c_str();

  relay.reset();
  EXPECT_EQ(0u, WaitForExit(server.get(), 20000)) << "the server did not end after the last release";

  const std::vector<Delivered> delivered = DeliveredEntries(ReadRecord(tag));
  ASSERT_EQ(std::size(entries), delivered.size());
  for (size_t i = 0; i < delivered.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text("tag=server-activation-order"), delivered[i].destination);
    EXPECT_EQ(entries[i].expectedPayload, delivered[i].payload);
    EXPECT_EQ(Text(std::to_string(entries[i].expectedPayload ? entries[i].expectedPayload->size() : 0)),
              delivered[i].length);
    EXPECT_EQ(entries[i].expectedDetail, delivered[i].detail);
    EXPECT_TRUE(delivered[i].finishedAndReleased);
  }
  for (const RecordedCall& call : ReadRecord(tag)) EXPECT_EQ(serverPid, call.pid);
  EXPECT_TRUE(WaitForProcessEvents(
      [&](const std::vector<ProcessEvent>& events) {
        for (const ProcessEvent& event : events) {
          if (event.pid == serverPid && event.event == "detach") return true;
        }
        return false;
      },
      5000));
}

// A batch through the type-library marshaller: the object answers IJotrelayBatch across the
// process boundary; the three SAFEARRAYs of BSTR cross with null elements and any characters;
// the entries arrive in array order between the single ones around them; a malformed batch
// comes back E_INVALIDARG from the server with nothing of it delivered.
TEST_F(RegisteredServer, BatchesCrossProcessesWholeAndInArrayOrder) {
  const std::string tag = "server-activation-batch";
  ClearRecord(tag);
  const std::wstring destination = L"tag=server-activation-batch";
  const Entry entries[] = {
      {L"first", L"alpha", "first", "alpha"},
      {nullptr, nullptr, std::nullopt, std::nullopt},
      {L"tabs\tand \"quotes\"", L"caf\u00e9 \u20ac", "tabs\tand \"quotes\"", "caf\xC3\xA9 \xE2\x82\xAC"},
      {L"", L"", "", ""},
  };
  auto column = [&](auto field) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(std::size(entries)));
    BSTR* elements = static_cast<BSTR*>(array->pvData);
    for (size_t i = 0; i < std::size(entries); ++i) {
      const wchar_t* text = field(entries[i]);
      elements[i] = text == nullptr ? nullptr : SysAllocString(text);
    }
    return array;
  };
  SAFEARRAY* destinations = column([&](const Entry&) { return destination.c_str(); });
  SAFEARRAY* details = column([](const Entry& entry) { return entry.detail; });
  SAFEARRAY* payloads = column([](const Entry& entry) { return entry.payload; });
  SAFEARRAY* shorter = SafeArrayCreateVector(VT_BSTR, 0, 1);

  ComPtr<IJotrelay> relay;
  HRESULT hr = CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay.put_void());
  ASSERT_EQ(S_OK, hr) << std::hex << hr;
  ComPtr<IJotrelayBatch> batch;
  hr = relay->QueryInterface(IID_IJotrelayBatch, batch.put_void());
  ASSERT_EQ(S_OK, hr) << std::hex << hr;
  BstrOf destinationText(destination.c_str()), before(L"before"), after(L"after");
  EXPECT_EQ(S_OK, relay->SubmitLogEntry(destinationText.get(), nullptr, before.get()));
  EXPECT_EQ(S_OK, batch->SubmitLogEntries(destinations, details, payloads));
  EXPECT_EQ(E_INVALIDARG, batch->SubmitLogEntries(destinations, details, shorter));
  EXPECT_EQ(S_OK, relay->SubmitLogEntry(destinationText.get(), nullptr, after.get()));
  batch.reset();
  relay.reset();
  for (SAFEARRAY* array : {destinations, details, payloads, shorter}) SafeArrayDestroy(array);

  ASSERT_TRUE(WaitForReleases(tag, std::size(entries) + 2, 20000));
  const std::vector<Delivered> delivered = DeliveredEntries(ReadRecord(tag));
  ASSERT_EQ(std::size(entries) + 2, delivered.size());
  EXPECT_EQ(Text("before"), delivered.front().payload);
  EXPECT_EQ(Text("after"), delivered.back().payload);
  for (size_t i = 0; i < std::size(entries); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Text("tag=server-activation-batch"), delivered[i + 1].destination);
    EXPECT_EQ(entries[i].expectedPayload, delivered[i + 1].payload);
    EXPECT_EQ(entries[i].expectedDetail, delivered[i + 1].detail);
  }
  ExpectServersOfTagEnd(tag, 20000);
}

TEST_F(RegisteredServer, ClientsOfOneServerShareItsOrder) {
  const std::string tag = "server-activation-shared";
  ClearRecord(tag);
  BstrOf destination(L"tag=server-activation-shared");
  ComPtr<IJotrelay> first, second;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, first.put_void()));
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, second.put_void()));
  const wchar_t* payloads[] = {L"1", L"2", L"3", L"4"};
  for (int i = 0; i < 4; ++i) {
    BstrOf payload(payloads[i]);
    EXPECT_EQ(S_OK, (i % 2 == 0 ? first : second)->SubmitLogEntry(destination.get(), nullptr, payload.get()));
  }
  // The first object's release leaves the server to the second.
  first.reset();
  BstrOf tail(L"5");
  EXPECT_EQ(S_OK, second->SubmitLogEntry(destination.get(), nullptr, tail.get()));
  second.reset();

  ASSERT_TRUE(WaitForRecord(
      tag, [](const std::vector<RecordedCall>& calls) { return DeliveredEntries(calls).size() >= 5; }, 20000));
  const std::vector<RecordedCall> calls = ReadRecord(tag);
  const std::vector<Delivered> delivered = DeliveredEntries(calls);
  ASSERT_EQ(5u, delivered.size());
  for (size_t i = 0; i < delivered.size(); ++i) EXPECT_EQ(Text(std::to_string(i + 1)), delivered[i].payload);
  for (const RecordedCall& call : calls) EXPECT_EQ(calls.front().pid, call.pid);
  OwnedHandle server(OpenServer(calls.front().pid));
  if (server.valid()) EXPECT_EQ(0u, WaitForExit(server.get(), 20000));
}

}  // namespace

// Activation under churn, against the server as installed (the default linger): loops that
// create, use and release an object, from VBScript and from C++, and scripts in parallel. Every
// creation succeeds, every entry arrives once and in order, a loop pays one cold start, and once
// the linger has passed no server that these clients reached is left.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/server_settings.h"
#include "common/unique_handle.h"
#include "include/jotrelay.h"
#include "tests/server/registered_server.h"

using namespace jotrelay;


namespace {

// The default linger, and room for the withdrawal, the delivery and the bounded teardown.
constexpr DWORD kServerEndsWithinMs = kDefaultLingerMs + 15000;

struct Entry {
  DWORD pid;
  std::string detail, payload;
};

std::vector<Entry> Entries(const std::string& tag) {
  std::vector<Entry> entries;
  for (const RecordedCall& call : ReadRecord(tag)) {
    const std::string first = call.args.empty() ? "<none>" : call.args[0].value_or("<null>");
    if (call.operation == "RillObtain") entries.push_back({call.pid, "", ""});
    if (entries.empty()) continue;
    if (call.operation == "TakeDetail") entries.back().detail = first;
    if (call.operation == "TakePayload") entries.back().payload = first;
  }
  return entries;
}


std::wstring Script(const wchar_t* name) {
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  return L"\"" + std::wstring(system) + L"\\cscript.exe\" //nologo \"" + StandinFolder() + L"scripting\\" + name +
         L"\"";
}

// Payloads "1" to "count" in order: what one loop submitted.
void ExpectCycles(const std::vector<std::string>& payloads, int count) {
  ASSERT_EQ(static_cast<size_t>(count), payloads.size());
  for (int i = 0; i < count; ++i) EXPECT_EQ(std::to_string(i + 1), payloads[i]) << "cycle " << i + 1;
}

class ChurnTest : public RegisteredServer {
 protected:
  void SetUp() override {
    tag_ = std::string("churn_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    destination_ = "tag=" + tag_;
    ClearRecord(tag_);
    RegisteredServer::SetUp();
  }
  void TearDown() override {
    ExpectServersOfTagEnd(tag_, kServerEndsWithinMs);
    RegisteredServer::TearDown();
  }

  std::string tag_;
  std::string destination_;
};

TEST_F(ChurnTest, VBScriptLoopOfFortyNeverFailsAndPaysOneColdStart) {
  const ProcessResult run = RunProcess(Script(L"churn_loop.vbs") + L" \"" +
                                           std::wstring(destination_.begin(), destination_.end()) + L"\" n 40",
                                       "", 120000);
  ASSERT_TRUE(run.finished);
  EXPECT_NE(std::string::npos, run.output.find("failures: 0")) << run.output;
  ASSERT_TRUE(WaitForReleases(tag_, 40, 60000));
  std::vector<std::string> payloads;
  for (const Entry& entry : Entries(tag_)) payloads.push_back(entry.payload);
  ExpectCycles(payloads, 40);
  EXPECT_EQ(1u, ServersOf(tag_).size()) << "each server is a cold start";
}

TEST_F(ChurnTest, CppLoopOfFortyNeverFailsAndPaysOneColdStart) {
  const std::wstring destination(destination_.begin(), destination_.end());
  for (int i = 1; i <= 40; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    ComPtr<IJotrelay> relay;
    const HRESULT created =
        CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay.put_void());
    ASSERT_EQ(S_OK, created) << std::hex << created;
    BSTR destinationText = SysAllocString(destination.c_str());
    BSTR payload = SysAllocString(std::to_wstring(i).c_str());
    EXPECT_EQ(S_OK, relay->SubmitLogEntry(destinationText, nullptr, payload));
    SysFreeString(destinationText);
    SysFreeString(payload);
  }
  ASSERT_TRUE(WaitForReleases(tag_, 40, 60000));
  std::vector<std::string> payloads;
  for (const Entry& entry : Entries(tag_)) payloads.push_back(entry.payload);
  ExpectCycles(payloads, 40);
  EXPECT_EQ(1u, ServersOf(tag_).size()) << "each server is a cold start";
}

TEST_F(ChurnTest, EightParallelScriptsOfAHundredEntriesEachDeliverEveryEntryOnce) {
  // Eight Wine processes started at once on a cold prefix can lose one: start it first.
  const ProcessResult boot = RunProcess(L"wineboot.exe", "", 120000);
  ASSERT_TRUE(boot.finished);

  constexpr int kScripts = 8;
  constexpr int kEntries = 100;
  auto start = [&](int s, std::vector<OwnedHandle>* scripts) {
    std::wstring line = Script(L"churn_loop.vbs") + L" \"" + std::wstring(destination_.begin(), destination_.end()) +
                        L"\" script" + std::to_wstring(s) + L" " + std::to_wstring(kEntries);
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &process))
        << "CreateProcessW " << GetLastError();
    CloseHandle(process.hThread);
    scripts->emplace_back(process.hProcess);
  };
  auto finish = [](std::vector<OwnedHandle>* scripts) {
    for (OwnedHandle& script : *scripts) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(script.get(), 180000)) << "a script did not finish";
    }
    scripts->clear();
  };
  std::vector<OwnedHandle> scripts;
  for (int s = 0; s < kScripts; ++s) start(s, &scripts);
  finish(&scripts);
  if (!WaitForReleases(tag_, kScripts * kEntries, 60000)) {
    // Wine now and then loses one of several processes started at once: it ends without having
    // run a line (the wineboot above makes it rarer, not impossible). Such a script left no
    // entry at all and is started once more; a script that ran and lost entries still fails below.
    std::map<std::string, size_t> entriesByScript;
    for (const Entry& entry : Entries(tag_)) ++entriesByScript[entry.detail];
    for (int s = 0; s < kScripts; ++s) {
      if (entriesByScript.count("script" + std::to_string(s)) == 0) start(s, &scripts);
    }
    ASSERT_FALSE(scripts.empty()) << "every script ran, and entries are missing";
    finish(&scripts);
    ASSERT_TRUE(WaitForReleases(tag_, kScripts * kEntries, 60000));
  }
  std::map<std::string, std::vector<std::string>> payloadsByScript;
  for (const Entry& entry : Entries(tag_)) payloadsByScript[entry.detail].push_back(entry.payload);
  ASSERT_EQ(static_cast<size_t>(kScripts), payloadsByScript.size());
  for (const auto& [script, payloads] : payloadsByScript) {
    SCOPED_TRACE(script);
    ExpectCycles(payloads, kEntries);
  }
}

}  // namespace

// jotsend end to end: the real client program, the launched server and the recording
// rillcore.dll.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/server/registered_server.h"

namespace {

using Text = std::optional<std::string>;

std::wstring Jotsend() { return L"\"" + StandinFolder() + L"..\\bin\\jotsend.exe\""; }

// (destination, detail, payload) of every entry delivered under tag, in order.
struct Triple {
  Text destination, detail, payload;
  bool operator==(const Triple& other) const {
    return destination == other.destination && detail == other.detail && payload == other.payload;
  }
};
std::ostream& operator<<(std::ostream& stream, const Triple& triple) {
  auto show = [&](const Text& text) { stream << (text ? "\"" + *text + "\"" : std::string("null")) << " "; };
  show(triple.destination), show(triple.detail), show(triple.payload);
  return stream;
}

std::vector<Triple> Delivered(const std::string& tag) {
  std::vector<Triple> entries;
  for (const RecordedCall& call : ReadRecord(tag)) {
    const Text first = call.args.empty() ? std::nullopt : call.args[0];
    if (call.operation == "RillObtain") entries.push_back({first, std::nullopt, std::nullopt});
    if (entries.empty()) continue;
    if (call.operation == "TakeDetail") entries.back().detail = first;
    if (call.operation == "TakePayload") entries.back().payload = first;
  }
  return entries;
}

bool WaitForEntries(const std::string& tag, size_t count) { return WaitForReleases(tag, count, 20000); }

using JotsendTest = RegisteredServer;

TEST_F(JotsendTest, SubmitsItsThreeArguments) {
  ClearRecord("jotsend-arguments");
  const ProcessResult run = RunProcess(Jotsend() + L" \"tag=jotsend-arguments\" \"the detail\" \"a payload, caf\u00e9\"");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode) << run.errors;
  ASSERT_TRUE(WaitForEntries("jotsend-arguments", 1));
  EXPECT_EQ((std::vector<Triple>{{"tag=jotsend-arguments", "the detail", "a payload, caf\xC3\xA9"}}),
            Delivered("jotsend-arguments"));
  ExpectServersOfTagEnd("jotsend-arguments", 20000);
}

TEST_F(JotsendTest, SubmitsUtf8LinesFromStandardInputAndReportsMalformedOnes) {
  ClearRecord("jotsend-lines");
  const std::string input =
      "\xEF\xBB\xBFtag=jotsend-lines\tone\tplain\r\n"
      "tag=jotsend-lines\ttwo\tpayload\twith\ttabs\n"
      "\n"
      "no tabs at all\n"
      "tag=jotsend-lines\tbad\t\xFF\xFE\n"
      "tag=jotsend-lines\t\xE2\x82\xAC uro\t\n"
      "tag=jotsend-lines\tlast\twithout a line end";
  const ProcessResult run = RunProcess(Jotsend(), input);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(2u, run.exitCode) << "malformed lines earn exit code 2";
  EXPECT_NE(std::string::npos, run.errors.find("line 4")) << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find("line 5")) << run.errors;
  ASSERT_TRUE(WaitForEntries("jotsend-lines", 4));
  EXPECT_EQ((std::vector<Triple>{
                {"tag=jotsend-lines", "one", "plain"},
                {"tag=jotsend-lines", "two", "payload\twith\ttabs"},
                {"tag=jotsend-lines", "\xE2\x82\xAC uro", ""},
                {"tag=jotsend-lines", "last", "without a line end"},
            }),
            Delivered("jotsend-lines"));
  ExpectServersOfTagEnd("jotsend-lines", 20000);
}

TEST_F(JotsendTest, ExplainsItselfAndRefusesWrongArguments) {
  const ProcessResult help = RunProcess(Jotsend() + L" --help");
  ASSERT_TRUE(help.finished);
  EXPECT_EQ(0u, help.exitCode);
  EXPECT_NE(std::string::npos, help.output.find("Usage: jotsend DESTINATION DETAIL PAYLOAD")) << help.output;
  EXPECT_NE(std::string::npos, help.output.find("--replay")) << help.output;

  // Reaches the server (which starts its delivery, and so its journal's replay) and sends nothing.
  const ProcessResult replay = RunProcess(Jotsend() + L" --replay");
  ASSERT_TRUE(replay.finished);
  EXPECT_EQ(0u, replay.exitCode) << replay.errors;
  EXPECT_EQ("", replay.output);

  const ProcessResult wrong = RunProcess(Jotsend() + L" only two");
  ASSERT_TRUE(wrong.finished);
  EXPECT_EQ(2u, wrong.exitCode);
  EXPECT_NE(std::string::npos, wrong.errors.find("jotsend --help")) << wrong.errors;
}

// Runs timed to land around the end of the server before (whose linger is short in this
// prefix): each either finds it still serving, or is retried onto a fresh one. None fails, and no
// entry is lost or sent twice.
TEST_F(JotsendTest, RidesOverAServerThatIsEnding) {
  ClearRecord("jotsend-ending");
  std::vector<Triple> expected;
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    const std::wstring payload = L"run " + std::to_wstring(i);
    const ProcessResult run = RunProcess(Jotsend() + L" --verbose tag=jotsend-ending detail \"" + payload + L"\"");
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.exitCode) << run.errors;
    expected.push_back({"tag=jotsend-ending", "detail", "run " + std::to_string(i)});
    Sleep(100 + 40 * (i % 6));
  }
  ASSERT_TRUE(WaitForEntries("jotsend-ending", expected.size()));
  EXPECT_EQ(expected, Delivered("jotsend-ending"));
  ExpectServersOfTagEnd("jotsend-ending", 20000);
}

// The server's queue bound for the servers this test starts (read when a server makes its first
// object), taken away again at the end; waits first for the servers of earlier tests to end.
class QueueBoundJotsendTest : public RegisteredServer {
 protected:
  void SetUp() override {
    RegisteredServer::SetUp();
    ASSERT_TRUE(ServersFromTheStandinFolder(30000).empty()) << "a server of an earlier test is still running";
  }
  void TearDown() override {
    EXPECT_TRUE(ServersFromTheStandinFolder(30000).empty()) << "the server outlived its client";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Jotrelay", 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      RegDeleteValueA(key, "QueueLimitMB");
      RegCloseKey(key);
    }
    RegisteredServer::TearDown();
  }
  static void SetQueueLimitMB(DWORD megabytes) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Jotrelay", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &key, nullptr);
    ASSERT_EQ(ERROR_SUCCESS, status) << "RegCreateKeyExA " << status;
    status = RegSetValueExA(key, "QueueLimitMB", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&megabytes),
                            sizeof(megabytes));
    RegCloseKey(key);
    ASSERT_EQ(ERROR_SUCCESS, status) << "RegSetValueExA " << status;
  }
  // The servers still running from the stand-in's folder after waiting up to timeoutMs for them
  // to end. This test group has the prefix copy to itself.
  static std::vector<DWORD> ServersFromTheStandinFolder(DWORD timeoutMs) {
    std::set<DWORD> pids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return {};
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
      if (process == nullptr) continue;
      wchar_t image[MAX_PATH * 2] = {};
      DWORD size = MAX_PATH * 2;
      if (QueryFullProcessImageNameW(process, 0, image, &size) && lstrcmpiW(image, ServerPath().c_str()) == 0) {
        pids.insert(entry.th32ProcessID);
      }
      CloseHandle(process);
    }
    CloseHandle(snapshot);
    return StillRunningAfter(pids, timeoutMs);
  }
};

std::string Lines(const std::string& destination, int count, const std::string& filler) {
  std::string input;
  for (int i = 1; i <= count; ++i) input += destination + "\t" + filler + "\tline " + std::to_string(i) + "\n";
  return input;
}

// A bound of 1 MiB and a slow sink: the import outruns delivery, meets "queue full", waits
// and sends again, and every line arrives once, in order.
TEST_F(QueueBoundJotsendTest, WaitsOutAFullQueueAndSendsEveryLine) {
  SetQueueLimitMB(1);
  ClearRecord("jotsend-queue-full");
  // About 12 KB of text an entry (the stand-in ignores the padding): the bound holds some 85 of
  // them, and the sink takes some 6 a second.
  const std::string destination = "tag=jotsend-queue-full sleep=150 pad=" + std::string(4000, 'p');
  const int count = 150;
  const ProcessResult run = RunProcess(Jotsend() + L" --verbose", Lines(destination, count, std::string(4000, 'q')),
                                       120000);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode) << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find("queue full; trying again")) << "the bound was never met";
  ASSERT_TRUE(WaitForReleases("jotsend-queue-full", count, 60000));
  const std::vector<Triple> delivered = Delivered("jotsend-queue-full");
  ASSERT_EQ(static_cast<size_t>(count), delivered.size());
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(Text("line " + std::to_string(i + 1)), delivered[i].payload) << "entry " << i;
  }
}

// A bound of 0 refuses every entry: each line is reported with its number, the import goes on
// to the end (the first refused line waits for room, the later ones are tried once), and the
// exit code says that not every line went.
TEST_F(QueueBoundJotsendTest, ReportsEachRefusedLineAndGoesOn) {
  SetQueueLimitMB(0);
  ClearRecord("jotsend-refused");
  const std::string input =
      "tag=jotsend-refused\tfirst\tp\n"
      "a malformed line\n"
      "tag=jotsend-refused\tthird\tp\n"
      "tag=jotsend-refused\tfourth\tp\n";
  const ProcessResult run = RunProcess(Jotsend() + L" --verbose", input, 120000);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(1u, run.exitCode) << run.errors;
  for (const char* expected :
       {"SubmitLogEntry for line 1 failed with HRESULT 0x80070718", "line 2: expected DESTINATION<TAB>DETAIL<TAB>PAYLOAD",
        "SubmitLogEntry for line 3 failed with HRESULT 0x80070718",
        "SubmitLogEntry for line 4 failed with HRESULT 0x80070718",
        "0 entries sent; 3 lines refused by the server, 1 malformed"}) {
    EXPECT_NE(std::string::npos, run.errors.find(expected)) << expected << "\n" << run.errors;
  }
  EXPECT_NE(std::string::npos, run.errors.find("for line 1: queue full; trying again")) << run.errors;
  EXPECT_EQ(std::string::npos, run.errors.find("for line 3: queue full; trying again"))
      << "a queue that stayed full for one line is not waited for again\n" << run.errors;
  EXPECT_TRUE(Delivered("jotsend-refused").empty());
}

TEST_F(JotsendTest, NamesTheHresultWhenTheServerCannotBeActivated) {
  // Every earlier test waits for its own servers to end, so no class object is still published.
  const ProcessResult unregistration = RunServer(L"/UnregServer");
  ASSERT_TRUE(unregistration.finished);
  const ProcessResult run = RunProcess(Jotsend() + L" --verbose tag=jotsend-unregistered detail payload");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(1u, run.exitCode);
  EXPECT_NE(std::string::npos, run.errors.find("HRESULT 0x80040154")) << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find("not registered; register it")) << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find("\"jotrelay.exe /RegServer\"")) << run.errors;
  // A class that is not registered is no passing state: it is not retried.
  EXPECT_EQ(std::string::npos, run.errors.find("trying again")) << run.errors;
  EXPECT_TRUE(ReadRecord("jotsend-unregistered").empty());
}

}  // namespace

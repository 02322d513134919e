// What the stream sinks (tcp, tls, relp) share beyond their protocol: default ports by kind, a
// backlog in memory that ends with the sink counted as dropped, not pending, and waiting
// messages written several at once with every frame whole.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/rillcore/link_proxy.h"
#include "tests/rillcore/relp_test_support.h"
#include "tests/rillcore/rill_folder.h"

namespace {

class StreamSinkTest : public RillFolderTest {};



TEST_F(StreamSinkTest, EachKindHasItsUsualPort) {
  struct Case {
    const char* type;
    const char* port;
  };
  const Case cases[] = {{"udp", "514"}, {"tcp", "514"}, {"tls", "6514"}, {"relp", "2514"}};
  std::string ini = "[destinations]\r\n";
  for (const Case& c : cases) ini += std::string(c.type) + "=" + c.type + "\r\n";
  // 192.0.2.1 (TEST-NET-1) never answers: nothing reaches a receiver that might listen here.
  for (const Case& c : cases) {
    ini += std::string("[sink:") + c.type + "]\r\ntype=" + c.type + "\r\nhost=192.0.2.1\r\n";
    // The stream kinds give up a connection attempt soon, so that the unload does not wait.
    if (strcmp(c.type, "udp") != 0) ini += "connect-timeout-ms=100\r\n";
  }
  Configure(ini);
  Load();
  for (const Case& c : cases) {
    const HRESULT hr = library_.Send(c.type, "d", "where to");
    EXPECT_TRUE(hr == S_OK || strcmp(c.type, "udp") == 0) << c.type << " 0x" << std::hex << hr;
  }
  library_.Unload();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(std::string("192.0.2.1:") + c.port, Status(std::string("sink:") + c.type, "target"));
    EXPECT_EQ("(missing)", Status(std::string("sink:") + c.type, "warning"));
  }
}

// Without a spool, what waits in memory is lost when the sink ends, by an unload or with the
// process: it is then counted as dropped, and pending shows what the next run will still send.
TEST_F(StreamSinkTest, AMemoryBacklogLostAtTheEndIsCountedAsDroppedNotPending) {
  DeadPort dead;
  for (const char* type : {"tcp", "relp"}) {
    for (bool processExit : {false, true}) {
      SCOPED_TRACE(std::string(type) + (processExit ? ", process exit" : ", unload"));
      DeleteFileA(StatusPath().c_str());
      Configure("[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=" + std::string(type) +
                "\r\nhost=127.0.0.1\r\nport=" + std::to_string(dead.port()) +
                "\r\nspool-limit-mb=0\r\nretry-interval-ms=100\r\n");
      if (processExit) {
        // rill_send leaves with ExitProcess, as the server does: the library never unloads.
        std::string command = "\"" + BuildFolder() + "\\tests-bin\\rill_send.exe\" \"" + dll_ +
                              "\" events d one two three four five";
        STARTUPINFOA startup = {sizeof(startup)};
        PROCESS_INFORMATION process = {};
        ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
            << GetLastError();
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
        DWORD code = 1;
        GetExitCodeProcess(process.hProcess, &code);
        EXPECT_EQ(0u, code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
      } else {
        Load();
        for (const char* payload : {"one", "two", "three", "four", "five"}) {
          ASSERT_EQ(S_OK, library_.Send("events", "d", payload));
        }
        library_.Unload();
      }
      EXPECT_EQ("0", Status("sink:net", "pending"));
      EXPECT_EQ("5", Status("sink:net", "dropped"));
      EXPECT_EQ("0", Status("sink:net", "delivered"));
    }
  }
}

// A backlog of 3,000 spooled while the receiver was away goes out in writes of many frames
// (seen at a proxy in front of rsyslogd), and rsyslogd parses every message of them, in order.
// A link cut in the middle of that flush costs relp nothing; for tcp, what the platform had
// taken before the cut may be lost (as README says), but nothing arrives garbled or out of order.
TEST_F(StreamSinkTest, ABacklogGoesInWritesOfManyWholeFrames) {
  const int tcp = RelpFixtureTcpPort();
  ASSERT_NE(0, tcp) << "run through CTest: the RELP fixture writes its ports";
  const int relpPort = RelpPort();
  ASSERT_NE(0, relpPort) << "run through CTest: the RELP fixture writes its ports";
  struct Case {
    const char* type;
    int upstream;
    std::string received;  // rsyslogd's file
    bool cut;
  };
  const Case cases[] = {
      {"tcp", tcp, RelpReceiverFolder() + "\\received.txt", false},
      {"relp", relpPort, RelpReceiverFolder() + "\\received.txt", false},
      {"tcp", tcp, RelpReceiverFolder() + "\\received.txt", true},
      {"relp", relpPort, RelpReceiverFolder() + "\\received.txt", true},
  };
  constexpr int kEntries = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.cut ? ", link cut during the flush" : ""));
    const std::string appName = std::string("flush-") + c.type + std::to_string(GetCurrentProcessId()) + "-" +
                                std::to_string(GetTickCount());
    DeleteFileA(StatusPath().c_str());
    DeleteFileA((folder_ + "\\spool\\net.spool").c_str());
    int port = 0;
    {
      // First the receiver is away: everything waits in the spool.
      DeadPort dead;
      port = dead.port();
      Configure("[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=" + std::string(c.type) +
                "\r\nhost=127.0.0.1\r\nport=" + std::to_string(port) + "\r\napp-name=" + appName +
                "\r\nretry-interval-ms=100\r\nwindow=1024\r\n");
      Load();
      for (int n = 1; n <= kEntries; ++n) ASSERT_EQ(S_OK, library_.Send("events", "d", ("c " + std::to_string(n)).c_str()));
      library_.Unload();
      ASSERT_EQ(std::to_string(kEntries), Status("sink:net", "pending"));
    }
    LinkProxy proxy(c.upstream, port);
    ASSERT_TRUE(proxy.Start());
    Load();
    // The sink is made for its first entry of this run; the backlog goes first, on its first
    // connection.
    ASSERT_EQ(S_OK, library_.Send("events", "d", ("c " + std::to_string(kEntries + 1)).c_str()));
    // With a cut, one more entry goes after it: the one before may have been in flight, all of it
    // taken by the platform, when the link went (on a loaded machine the whole flush may be).
    const int last = c.cut ? kEntries + 2 : kEntries + 1;
    if (c.cut) {
      for (const DWORD start = GetTickCount(); proxy.forwarded() == 0 && GetTickCount() - start < 20000;) Sleep(1);
      proxy.Cut();
      for (const DWORD start = GetTickCount(); !proxy.CutDone() && GetTickCount() - start < 20000;) Sleep(1);
      ASSERT_TRUE(proxy.CutDone());
      ASSERT_EQ(S_OK, library_.Send("events", "d", ("c " + std::to_string(last)).c_str()));
    }
    for (const DWORD start = GetTickCount(); GetTickCount() - start < 60000; Sleep(100)) {
      if (Status("sink:net", "pending") == "0") break;
    }
    library_.Unload();
    proxy.Stop();
    EXPECT_EQ("0", Status("sink:net", "pending"));
    std::vector<std::string> payloads;
    for (const Received& r : AwaitReceived(c.received, appName, last, 30000)) {
      payloads.push_back(RelpText(r.msg));
      EXPECT_EQ("1", r.facility);
      EXPECT_EQ("d", r.msgId);
    }
    int duplicates = 0;
    const std::string judgement = JudgeNumbered(payloads, 1, last, &duplicates);
    if (!c.cut) {
      EXPECT_EQ("", judgement);
      EXPECT_EQ(0, duplicates);
      // Many frames to a read: the writes were coalesced (a frame is about 130 bytes).
      EXPECT_GT(proxy.largestRead(), 20 * 130) << "the largest read at the proxy";
    } else if (strcmp(c.type, "relp") == 0) {
      EXPECT_EQ("", judgement);
      EXPECT_LE(duplicates, atoi(Status("sink:net", "resent").c_str()));
    } else {
      // Whatever arrived is whole and in order; only entries can be missing.
      EXPECT_EQ(std::string::npos, judgement.find("stray")) << judgement;
      EXPECT_EQ(std::string::npos, judgement.find("out of range")) << judgement;
      std::vector<bool> seen(last + 1, false);
      int lastFirst = 0;
      for (const std::string& payload : payloads) {
        const int n = atoi(payload.c_str() + 2);
        if (n < 1 || n > last || seen[n]) continue;
        seen[n] = true;
        EXPECT_GT(n, lastFirst) << "first arrived after a later one";
        lastFirst = n;
      }
      EXPECT_TRUE(seen[last]) << "the entry after the cut arrived";
    }
  }
}

}  // namespace

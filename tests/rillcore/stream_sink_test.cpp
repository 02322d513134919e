// What the stream sinks (tcp, tls, relp) share beyond their protocol: default ports by kind, and
// a backlog in memory that ends with the sink counted as dropped, not pending.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/rillcore/link_proxy.h"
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

}  // namespace

// The relp sink of the product rillcore.dll against rsyslogd's imrelp (the CTest fixture,
// rsyslog.sh start-relp): delivery with the fields as rsyslogd parsed them, the window's bounds,
// and a link cut under load by a proxy of the test's own. Each case works in a folder of its own
// beside a copy of the library.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/rillcore/link_proxy.h"
#include "tests/rillcore/relp_test_support.h"
#include "tests/rillcore/rill_folder.h"

namespace {

class RelpSinkTest : public RillFolderTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(RillFolderTest::SetUp());
    port_ = RelpPort();
    ASSERT_NE(0, port_) << "run through CTest: the receiver fixture writes its ports";
    appName_ = "relp" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
  }
  void ConfigureRelp(int port, const std::string& extra = "") {
    Configure("[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=relp\r\nhost=127.0.0.1\r\nport=" +
              std::to_string(port) + "\r\napp-name=" + appName_ + "\r\nretry-interval-ms=100\r\n" + extra);
  }
  std::vector<Received> Arrived(size_t count, DWORD waitMs = 30000) {
    return AwaitReceived(RelpReceiverFolder() + "\\received.txt", appName_, count, waitMs);
  }
  std::vector<std::string> Payloads(size_t count, DWORD waitMs = 30000) {
    std::vector<std::string> payloads;
    for (const Received& r : Arrived(count, waitMs)) payloads.push_back(RelpText(r.msg));
    return payloads;
  }
  // Waits (bounded) until the status file shows nothing pending, as a lingering server would.
  void AwaitNothingPending(DWORD waitMs = 60000) {
    for (const DWORD start = GetTickCount(); GetTickCount() - start < waitMs; Sleep(100)) {
      if (Status("sink:net", "pending") == "0") return;
    }
  }

  int port_ = 0;
  std::string appName_;
};

TEST_F(RelpSinkTest, DeliversEntriesInOrderWithTheirFieldsParsed) {
  ConfigureRelp(port_, "facility=local4\r\nseverity=notice\r\n");
  Load();
  ASSERT_EQ(S_OK, library_.Send("events", "order-17", "first, with its msgid"));
  ASSERT_EQ(S_OK, library_.Send("events", "has space \xFC", "Gr\xFC\xDF" "e \x80"));  // ANSI 1252
  for (int i = 3; i <= 100; ++i) ASSERT_EQ(S_OK, library_.Send("events", "seq", ("n=" + std::to_string(i)).c_str()));
  const std::vector<Received> got = Arrived(100);
  ASSERT_EQ(100u, got.size());
  for (const Received& r : got) {
    EXPECT_EQ("20", r.facility);
    EXPECT_EQ("5", r.severity);
    EXPECT_EQ(std::to_string(GetCurrentProcessId()), r.procId);
  }
  EXPECT_EQ("order-17", got[0].msgId);
  EXPECT_EQ("-", got[0].structuredData);
  EXPECT_EQ("first, with its msgid", RelpText(got[0].msg));
  EXPECT_EQ("-", got[1].msgId);
  EXPECT_EQ("[jotrelay@32473 detail=\"has space \xC3\xBC\"]", got[1].structuredData);
  EXPECT_EQ("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", RelpText(got[1].msg));
  for (int i = 3; i <= 100; ++i) EXPECT_EQ("n=" + std::to_string(i), RelpText(got[i - 1].msg));
  AwaitNothingPending();
  library_.Unload();
  EXPECT_EQ("relp", Status("sink:net", "type"));
  EXPECT_EQ("100", Status("sink:net", "delivered"));
  EXPECT_EQ("0", Status("sink:net", "pending"));
  EXPECT_EQ("0", Status("sink:net", "resent"));
  EXPECT_EQ("0", Status("sink:net", "reconnects"));
  EXPECT_EQ("(missing)", Status("sink:net", "error"));
  Sleep(300);
  EXPECT_EQ(100u, Arrived(101, 0).size()) << "an entry arrived twice";
}

// Window 1 sends one message at a time and still delivers all in order; window bounds are refused.
TEST_F(RelpSinkTest, WindowOfOneWorksAndWindowsOutOfRangeAreRefusedByName) {
  struct Case {
    const char* window;
    const char* error;  // "" for a sink that delivers
  };
  const Case cases[] = {
      {"1", ""},
      {"1024", ""},
      {"0", "window \"0\" is not a number from 1 to 1024"},
      {"2000", "window \"2000\" is not a number from 1 to 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    appName_ += "w";
    DeleteFileA(StatusPath().c_str());
    ConfigureRelp(port_, std::string("window=") + c.window + "\r\n");
    Load();
    const bool delivers = c.error[0] == '\0';
    for (int i = 1; i <= 300; ++i) {
      EXPECT_EQ(delivers ? S_OK : HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION),
                library_.Send("events", "w", ("c " + std::to_string(i)).c_str()));
    }
    if (delivers) {
      int duplicates = 0;
      EXPECT_EQ("", JudgeNumbered(Payloads(300), 1, 300, &duplicates));
      EXPECT_EQ(0, duplicates);
      AwaitNothingPending();
    }
    library_.Unload();
    EXPECT_EQ(delivers ? "300" : "0", Status("sink:net", "delivered"));
    EXPECT_EQ(delivers ? "0" : "300", Status("sink:net", "refused"));
    EXPECT_EQ(delivers ? "(missing)" : c.error, Status("sink:net", "error"));
  }
}

// Four clients send numbered entries while the link is cut five times: every entry arrives,
// each client's order holds, and what arrived twice is no more than what was sent again.
TEST_F(RelpSinkTest, ACutLinkCostsNothingAndKeepsEachClientsOrder) {
  LinkProxy proxy(port_);
  ASSERT_TRUE(proxy.Start());
  ConfigureRelp(proxy.port(), "window=64\r\n");
  Load();
  constexpr int kClients = 4;
  constexpr int kEach = 1500;
  std::atomic<int> sent{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string name = "c" + std::to_string(c);
      for (int n = 1; n <= kEach; ++n) {
        if (library_.Send("events", name.c_str(), (name + " " + std::to_string(n)).c_str()) != S_OK) ++failures;
        ++sent;
        if (n % 20 == 0) Sleep(40);  // spread over the cuts: about 3 s
      }
    });
  }
  // Cut while entries flow, each time once the sink has come back through the proxy.
  for (int cut = 1; cut <= 5; ++cut) {
    for (const DWORD start = GetTickCount(); proxy.links() < cut && GetTickCount() - start < 20000;) Sleep(20);
    Sleep(200);
    EXPECT_LT(sent.load(), kClients * kEach) << "the entries were all sent before cut " << cut;
    proxy.Cut();
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(0, failures.load());
  AwaitNothingPending(120000);
  library_.Unload();
  proxy.Stop();
  int duplicates = 0;
  EXPECT_EQ("", JudgeNumbered(Payloads(kClients * kEach, 60000), kClients, kEach, &duplicates));
  EXPECT_LE(duplicates, atoi(Status("sink:net", "resent").c_str()));
  EXPECT_EQ(std::to_string(kClients * kEach), Status("sink:net", "delivered"));
  EXPECT_EQ("0", Status("sink:net", "pending"));
  EXPECT_LE(5, atoi(Status("sink:net", "reconnects").c_str()));
  EXPECT_LE(5, proxy.links());
}

}  // namespace

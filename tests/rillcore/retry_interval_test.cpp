// Every failed attempt of a network sink, whatever failed, waits retry-interval-ms before the
// next one, and never less than 50 ms: counted at a proxy in front of receivers that refuse.
// The tls cases go through the sending loop that tcp sinks share; a plain TCP receiver cannot
// refuse in a way that is counted here (a refused connect never reaches it, and one that closes
// at once after the connect has taken a message the tcp sink counts as sent).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rillcore/link_proxy.h"
#include "tests/rillcore/relp_test_support.h"
#include "tests/rillcore/rill_folder.h"

namespace {

constexpr DWORD kShortestRetryMs = 50;
// GetTickCount's steps and the proxy's own select slice.
constexpr DWORD kToleranceMs = 25;

class RetryIntervalTest : public RillFolderTest {};



TEST_F(RetryIntervalTest, EveryFailedAttemptWaitsTheIntervalAndNeverLessThan50Ms) {
  const int relpPort = RelpPort();
  ASSERT_NE(0, relpPort) << "run through CTest: the RELP receivers' fixture writes its ports";
  // RELP over TLS on relpPort + 1 has a certificate for localhost.
  const std::string ca = RelpReceiverFolder() + "\\certs\\ca.pem";
  struct Case {
    const char* name;
    const char* settings;  // the sink's keys but host and port
    int upstream;          // 0: a port where nothing listens
  };
  const Case cases[] = {
      {"tls, certificate for another name", "type=tls\r\nserver-name=other.example\r\n", relpPort + 1},
      {"relp over tls, wrong server-name", "type=relp\r\ntls=yes\r\nserver-name=other.example\r\n", relpPort + 1},
      {"relp, receiver closes at once", "type=relp\r\n", 0},
      {"tls, receiver closes at once", "type=tls\r\nserver-name=localhost\r\n", 0},
  };
  for (const Case& c : cases) {
    for (DWORD retry : {DWORD(0), DWORD(300)}) {
      SCOPED_TRACE(std::string(c.name) + ", retry-interval-ms=" + std::to_string(retry));
      DeadPort dead;
      LinkProxy proxy(c.upstream != 0 ? c.upstream : dead.port());
      ASSERT_TRUE(proxy.Start());
      DeleteFileA(StatusPath().c_str());
      DeleteFileA((folder_ + "\\spool\\net.spool").c_str());
      Configure("[destinations]\r\nevents=net\r\n[sink:net]\r\nhost=127.0.0.1\r\nport=" + std::to_string(proxy.port()) +
                "\r\nca-file=" + ca + "\r\nconnect-timeout-ms=2000\r\nretry-interval-ms=" + std::to_string(retry) +
                "\r\n" + c.settings);
      Load();
      for (int i = 0; i < 20; ++i) ASSERT_EQ(S_OK, library_.Send("events", "d", "waits"));
      Sleep(2500);
      library_.Unload();
      proxy.Stop();
      const std::vector<DWORD> ticks = proxy.AcceptTicks();
      const DWORD floor = retry > kShortestRetryMs ? retry : kShortestRetryMs;
      EXPECT_GE(ticks.size(), 3u) << "the sink should have tried again and again";
      int short_gaps = 0;
      DWORD shortest = 0xFFFFFFFF;
      for (size_t i = 1; i < ticks.size(); ++i) {
        const DWORD gap = ticks[i] - ticks[i - 1];
        if (gap + kToleranceMs < floor) ++short_gaps;
        if (gap < shortest) shortest = gap;
      }
      std::string gaps;
      for (size_t i = 1; i < ticks.size() && i < 30; ++i) gaps += std::to_string(ticks[i] - ticks[i - 1]) + " ";
      EXPECT_EQ(0, short_gaps) << ticks.size() << " attempts, the shortest gap " << shortest << " ms; gaps " << gaps;
    }
  }
}

}  // namespace

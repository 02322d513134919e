// The product delivery library against real files, real sockets and a real syslog receiver
// (rsyslogd, started by the CTest fixture). Each case works in a folder of its own beside a
// copy of rillcore.dll.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <unknwn.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rillcore/rillcore_fixture.h"

namespace {

// ---- file sink and the embedded default ----

// "YYYY-MM-DDThh:mm:ss.mmmZ<TAB>detail<TAB>payload"; returns the part after the timestamp.
std::string AfterTimestamp(const std::string& line) {
  EXPECT_GE(line.size(), 25u) << line;
  if (line.size() < 25) return "";
  const std::string stamp = line.substr(0, 24);
  EXPECT_EQ('T', stamp[10]) << line;
  EXPECT_EQ('Z', stamp[23]) << line;
  EXPECT_EQ('\t', line[24]) << line;
  return line.substr(25);
}

TEST_F(RillcoreTest, DefaultFileSinkWritesOneEscapedUtf8LinePerEntryInOrder) {
  Load();
  struct Case {
    const char* name;
    const char* detail;
    const char* payload;
    const char* expected;  // after the timestamp
  };
  const Case cases[] = {
      {"plain", "order-17", "shipped", "order-17\tshipped"},
      {"line breaks and tabs", "two\r\nlines", "a\r\nb\tc\\d", "two\\r\\nlines\ta\\r\\nb\\tc\\\\d"},
      {"control byte", "x", "bell\x07", "x\tbell\\x07"},
      {"ANSI 1252 to UTF-8", "Gr\xFC\xDF" "e", "caf\xE9 \x80 5", "Gr\xC3\xBC\xC3\x9F" "e\tcaf\xC3\xA9 \xE2\x82\xAC 5"},
      {"null detail", nullptr, "no detail", "\tno detail"},
      {"null payload", "empty", nullptr, "empty\t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(S_OK, library_.Send("orders", c.detail, c.payload));
  }
  library_.Unload();
  const std::vector<std::string> lines = Lines(ReadAll(folder_ + "\\logs\\orders.log"));
  ASSERT_EQ(std::size(cases), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].expected, AfterTimestamp(lines[i]));
  }
  EXPECT_EQ("6", Counter("orders", "delivered"));
  EXPECT_EQ("0", Counter("orders", "refused"));
}

TEST_F(RillcoreTest, NullDestinationMeansDefaultAndEmbeddedNulIsKept) {
  Load();
  EXPECT_EQ(S_OK, library_.Send(nullptr, "d", "to the default"));
  EXPECT_EQ(S_OK, library_.Send("default", "d", "a\0b", 3));
  library_.Unload();
  const std::vector<std::string> lines = Lines(ReadAll(folder_ + "\\logs\\default.log"));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("d\tto the default", AfterTimestamp(lines[0]));
  EXPECT_EQ("d\ta\\x00b", AfterTimestamp(lines[1]));
}

TEST_F(RillcoreTest, NamesThatDifferInCaseShareOneFileAndOneCounter) {
  Load();
  EXPECT_EQ(S_OK, library_.Send("orders", "d", "lower"));
  EXPECT_EQ(S_OK, library_.Send("Orders", "d", "mixed"));
  EXPECT_EQ(S_OK, library_.Send("ORDERS", "d", "upper"));
  library_.Unload();
  std::vector<std::string> files;
  ListFiles(folder_ + "\\logs", "", &files);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(3u, Lines(ReadAll(folder_ + "\\logs\\" + files[0])).size());
  EXPECT_EQ("3", Counter("orders", "delivered"));
}

TEST_F(RillcoreTest, FileIsAppendedNeverTruncatedAndReadableWhileOpen) {
  CreateDirectoryA((folder_ + "\\logs").c_str(), nullptr);
  WriteText(folder_ + "\\logs\\audit.log", "kept from before\r\n");
  Load();
  ASSERT_EQ(S_OK, library_.Send("audit", "d", "first"));
  // An operator can read (and tail) the log while the library holds it open.
  HANDLE reader = CreateFileA((folder_ + "\\logs\\audit.log").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader) << GetLastError();
  char bytes[256] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(reader, bytes, sizeof(bytes) - 1, &read, nullptr));
  CloseHandle(reader);
  EXPECT_EQ(0, std::string(bytes, read).find("kept from before\r\n"));
  ASSERT_EQ(S_OK, library_.Send("audit", "d", "second"));
  library_.Unload();
  Load();  // a later server run appends to the same file
  ASSERT_EQ(S_OK, library_.Send("audit", "d", "third"));
  library_.Unload();
  const std::vector<std::string> lines = Lines(ReadAll(folder_ + "\\logs\\audit.log"));
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("kept from before", lines[0]);
  EXPECT_EQ("d\tfirst", AfterTimestamp(lines[1]));
  EXPECT_EQ("d\tthird", AfterTimestamp(lines[3]));
  EXPECT_EQ("3", Counter("audit", "delivered"));  // counters add up across loads
}

TEST_F(RillcoreTest, UnsafeDestinationsAreRefusedCountedAndCreateNothing) {
  Load();
  const std::string tooLong(65, 'a');
  const char* const refused[] = {"..\\x", "C:\\x", "a/b", "CON", "con.log", "nul", "COM1", "LPT9.txt", "aux",
                                 ".hidden", "", "a b", "a\\b", "x:y", "caf\xE9", tooLong.c_str()};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    DeliveryHelper* helper = reinterpret_cast<DeliveryHelper*>(1);
    EXPECT_EQ(E_INVALIDARG, library_.obtain()(name, &helper));
    EXPECT_EQ(nullptr, helper);
  }
  const std::string longest(64, 'b');
  const char* const accepted[] = {"a.b-c_D9", "con1", "COM10", "nul_", longest.c_str()};
  for (const char* name : accepted) {
    SCOPED_TRACE(name);
    EXPECT_EQ(S_OK, library_.Send(name, "d", "p"));
  }
  library_.Unload();
  EXPECT_EQ(std::to_string(std::size(refused)), Status("unrouted", "refused"));
  EXPECT_FALSE(Exists("C:\\x"));
  EXPECT_FALSE(Exists(folder_ + "\\..\\x"));
  EXPECT_FALSE(Exists(folder_ + "\\x"));
  std::vector<std::string> files;
  ListFiles(folder_, "", &files);
  for (const std::string& file : files) {
    const bool expected = file == "rillcore.dll" || file == "rillcore-status.ini" || file.rfind("logs\\", 0) == 0;
    EXPECT_TRUE(expected) << file;
  }
  EXPECT_EQ(std::size(accepted) + 2, files.size());
}

// ---- configuration ----

TEST_F(RillcoreTest, ConfiguredNamesRouteAndAnUnknownNameWithoutFallbackIsRefused) {
  Configure(
      "[destinations]\r\nbilling=ledger\r\naudit=ledger\r\n"
      "[sink:ledger]\r\ntype=file\r\npath=journal\\ledger.txt\r\n");
  Load();
  EXPECT_EQ(S_OK, library_.Send("billing", "b", "one"));
  EXPECT_EQ(S_OK, library_.Send("audit", "a", "two"));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), library_.Send("other", "o", "three"));
  EXPECT_EQ(E_INVALIDARG, library_.Send("..\\billing", "o", "four"));
  library_.Unload();
  const std::vector<std::string> lines = Lines(ReadAll(folder_ + "\\journal\\ledger.txt"));
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("b\tone", AfterTimestamp(lines[0]));
  EXPECT_EQ("a\ttwo", AfterTimestamp(lines[1]));
  EXPECT_FALSE(Exists(folder_ + "\\logs"));
  EXPECT_EQ("2", Counter("ledger", "delivered"));
  EXPECT_EQ("2", Status("unrouted", "refused"));
}

TEST_F(RillcoreTest, FallbackRoutesEveryOtherSafeNameAndPerNamePathsStayApart) {
  Configure(
      "[destinations]\r\n*=files\r\nspecial=misconfigured\r\n"
      "[sink:files]\r\ntype=file\r\npath=out\\%NAME%.txt\r\n"
      "[sink:misconfigured]\r\ntype=carrier-pigeon\r\n");
  Load();
  EXPECT_EQ(S_OK, library_.Send("alpha", "d", "to alpha"));
  EXPECT_EQ(S_OK, library_.Send("beta", "d", "to beta"));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION), library_.Send("special", "d", "nowhere"));
  library_.Unload();
  EXPECT_EQ("d\tto alpha", AfterTimestamp(Lines(ReadAll(folder_ + "\\out\\alpha.txt")).at(0)));
  EXPECT_EQ("d\tto beta", AfterTimestamp(Lines(ReadAll(folder_ + "\\out\\beta.txt")).at(0)));
  EXPECT_EQ("1", Counter("files/alpha", "delivered"));
  // A sink that exists but is wrong is counted as its own refusal, not as an unrouted name.
  EXPECT_EQ("1", Counter("misconfigured", "refused"));
  EXPECT_EQ("0", Status("unrouted", "refused"));
}

// ---- the helper's contract ----

TEST_F(RillcoreTest, HelperSendsOnlyCompleteEntriesAndOnce) {
  Load();
  DeliveryHelper* helper = nullptr;
  ASSERT_EQ(S_OK, library_.obtain()("steps", &helper));
  EXPECT_EQ(E_NOTIMPL, helper->lpVtbl->Reserved4(helper));
  EXPECT_EQ(E_NOTIMPL, helper->lpVtbl->Reserved5(helper));
  void* unknown = nullptr;
  EXPECT_EQ(S_OK, helper->lpVtbl->QueryInterface(helper, IID_IUnknown, &unknown));
  EXPECT_EQ(helper, unknown);
  EXPECT_EQ(1u, helper->lpVtbl->Release(helper));
  // A destination changed after RillObtain is routed again, and refused here: nothing is sent.
  EXPECT_EQ(S_OK, helper->lpVtbl->TakePayload(helper, "p", 1));
  EXPECT_EQ(E_INVALIDARG, helper->lpVtbl->TakeDestination(helper, "a/b"));
  EXPECT_LT(helper->lpVtbl->Finish(helper), 0);
  EXPECT_EQ(0u, helper->lpVtbl->Release(helper));
  // A complete entry goes out once, however often Finish is called.
  ASSERT_EQ(S_OK, library_.obtain()("steps", &helper));
  EXPECT_EQ(S_OK, helper->lpVtbl->TakePayload(helper, "once", 4));
  EXPECT_EQ(S_OK, helper->lpVtbl->TakeDestination(helper, "steps"));
  EXPECT_EQ(S_OK, helper->lpVtbl->TakeDetail(helper, "d"));
  EXPECT_EQ(S_OK, helper->lpVtbl->Finish(helper));
  EXPECT_EQ(S_FALSE, helper->lpVtbl->Finish(helper));
  EXPECT_EQ(0u, helper->lpVtbl->Release(helper));
  // Finish without a payload (TakePayload was never reached) sends nothing either.
  ASSERT_EQ(S_OK, library_.obtain()("steps", &helper));
  EXPECT_LT(helper->lpVtbl->Finish(helper), 0);
  EXPECT_EQ(0u, helper->lpVtbl->Release(helper));
  library_.Unload();
  const std::vector<std::string> lines = Lines(ReadAll(folder_ + "\\logs\\steps.log"));
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("d\tonce", AfterTimestamp(lines[0]));
}

// ---- TCP spool and reconnect, against a receiver of our own ----

class SpoolTest : public RillcoreTest {
 protected:
  // A port with nobody listening: bound once to learn a free one, then closed.
  unsigned short FreePort() {
    StreamReceiver probe;
    EXPECT_TRUE(probe.Reserve());
    return probe.port();
  }
  void ConfigureTcp(unsigned short port, const std::string& extra = "") {
    Configure("[destinations]\r\nevents=relay\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" +
              std::to_string(port) + "\r\nretry-interval-ms=0\r\nconnect-timeout-ms=1000\r\n" + extra);
  }
};

TEST_F(SpoolTest, EntriesWaitInOrderAcrossProcessesAndAStaleConnectionIsNoticed) {
  const unsigned short port = FreePort();
  ConfigureTcp(port);
  Load();
  for (const char* payload : {"e1", "e2", "e3"}) EXPECT_EQ(S_OK, library_.Send("events", "d", payload));
  library_.Unload();  // this server run ends with the receiver still away
  EXPECT_EQ("3", Counter("relay", "pending"));
  EXPECT_EQ("0", Counter("relay", "delivered"));

  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen(port));
  Load();  // the next run sends what waited before anything newer
  EXPECT_EQ(S_OK, library_.Send("events", "d", "e4"));
  ASSERT_TRUE(receiver.Accept());
  std::vector<std::string> frames = receiver.Read(0, "", 4);
  ASSERT_EQ(4u, frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ("e" + std::to_string(i + 1), MessageText(frames[i]));

  // The receiver restarts: its old connection is closed before our next write.
  receiver.Close(0);
  Sleep(200);
  EXPECT_EQ(S_OK, library_.Send("events", "d", "e5"));
  ASSERT_TRUE(receiver.Accept());
  frames = receiver.Read(1, "", 1);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ("e5", MessageText(frames[0]));
  library_.Unload();
  EXPECT_EQ("5", Counter("relay", "delivered"));
  EXPECT_EQ("0", Counter("relay", "pending"));
  EXPECT_EQ("2", Counter("relay", "reconnects"));
  EXPECT_EQ("0", Counter("relay", "dropped"));
}

TEST_F(SpoolTest, OverflowBeyondTheBoundIsDroppedAndCounted) {
  const unsigned short port = FreePort();
  ConfigureTcp(port, "spool-limit-mb=1\r\nmax-message=200000\r\n");
  Load();
  const std::string big(100000, 'x');
  int accepted = 0;
  for (int i = 0; i < 12; ++i) {
    const std::string payload = std::to_string(i) + big;
    if (SUCCEEDED(library_.Send("events", "d", payload.c_str()))) ++accepted;
  }
  EXPECT_EQ(10, accepted);  // 1 MB holds ten messages of 100 kB
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen(port));
  EXPECT_EQ(S_OK, library_.Send("events", "d", "after"));
  ASSERT_TRUE(receiver.Accept());
  const std::vector<std::string> frames = receiver.Read(0, "", 11);
  ASSERT_EQ(11u, frames.size());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(std::to_string(i) + big, MessageText(frames[i]));
  EXPECT_EQ("after", MessageText(frames[10]));
  library_.Unload();
  EXPECT_EQ("2", Counter("relay", "dropped"));
  EXPECT_EQ("11", Counter("relay", "delivered"));
}

TEST_F(SpoolTest, AnUnreachableReceiverHoldsTheCallerNoLongerThanTheTimeout) {
  // TEST-NET-1 (RFC 5737): never answers.
  Configure("[destinations]\r\nevents=far\r\n[sink:far]\r\ntype=tcp\r\nhost=192.0.2.1\r\nport=601\r\n"
            "connect-timeout-ms=300\r\n");
  Load();
  const DWORD start = GetTickCount();
  EXPECT_EQ(S_OK, library_.Send("events", "d", "waits in the spool"));
  EXPECT_EQ(S_OK, library_.Send("events", "d", "within the retry interval: no new attempt"));
  EXPECT_LT(GetTickCount() - start, 1500u);
  library_.Unload();
  EXPECT_EQ("2", Counter("far", "pending"));
}

// ---- UDP and TCP against rsyslogd ----

class SyslogTest : public RillcoreTest, public testing::WithParamInterface<const char*> {
 protected:
  // The sink "net" of the transport under test, sending to the fixture's rsyslogd.
  void ConfigureSyslog(const std::string& extra = "") {
    std::string udp, tcp;
    ASSERT_TRUE(RsyslogPorts(&udp, &tcp)) << "run through CTest: the rsyslogd fixture writes its ports";
    const std::string transport = GetParam();
    // Cases share the receiver; each process sends under an app-name of its own.
    appName_ = "rc" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()) + transport;
    Configure("[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=" + transport + "\r\nhost=127.0.0.1\r\nport=" +
              (transport == "udp" ? udp : tcp) + "\r\nfacility=local3\r\nseverity=warning\r\napp-name=" + appName_ +
              "\r\n" + extra);
    Load();
  }
  std::string appName_;
};

const char kBom[] = "\xEF\xBB\xBF";

TEST_P(SyslogTest, FieldsArriveAsRsyslogParsesThem) {
  ConfigureSyslog();
  const std::string msgIdLongest(32, 'm');
  const std::string sdShortest(33, 'm');
  struct Case {
    const char* name;
    const char* detail;
    const char* payload;
    std::string msgId, structuredData, msg;
  };
  const Case cases[] = {
      {"token detail is MSGID", "order-17", "plain ascii", "order-17", "-", std::string(kBom) + "plain ascii"},
      {"32 characters still MSGID", msgIdLongest.c_str(), "p", msgIdLongest, "-", std::string(kBom) + "p"},
      {"33 characters go to SD", sdShortest.c_str(), "p", "-", "[jotrelay@32473 detail=\"" + sdShortest + "\"]",
       std::string(kBom) + "p"},
      {"spaces and non-ASCII go to SD", "has space \xFC", "Gr\xFC\xDF" "e \x80", "-",
       "[jotrelay@32473 detail=\"has space \xC3\xBC\"]", std::string(kBom) + "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"printable ASCII without spaces is MSGID", "q\"]\\", "p", "q\"]\\", "-", std::string(kBom) + "p"},
      {"SD escaping", "q \"]\\", "p", "-", "[jotrelay@32473 detail=\"q \\\"\\]\\\\\"]", std::string(kBom) + "p"},
      {"null detail", nullptr, "x", "-", "-", std::string(kBom) + "x"},
      {"empty payload", "empty", "", "empty", "-", ""},
  };
  for (const Case& c : cases) ASSERT_EQ(S_OK, library_.Send("events", c.detail, c.payload)) << c.name;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(S_OK, library_.Send("events", "seq", ("n=" + std::to_string(i)).c_str()));
  const std::vector<Received> got = ReceivedFor(appName_, std::size(cases) + 20);
  ASSERT_EQ(std::size(cases) + 20, got.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ("19", got[i].facility);
    EXPECT_EQ("4", got[i].severity);
    EXPECT_EQ(std::to_string(GetCurrentProcessId()), got[i].procId);
    EXPECT_EQ(cases[i].msgId, got[i].msgId);
    EXPECT_EQ(cases[i].structuredData, got[i].structuredData);
    EXPECT_EQ(cases[i].msg, got[i].msg);
  }
  for (int i = 0; i < 20; ++i) EXPECT_EQ(std::string(kBom) + "n=" + std::to_string(i), got[std::size(cases) + i].msg);
  library_.Unload();
  EXPECT_EQ(std::to_string(std::size(cases) + 20), Counter("net", "delivered"));
}

TEST_P(SyslogTest, LongMessagesAreCutOnACharacterBoundaryAndCounted) {
  ConfigureSyslog("max-message=480\r\n");
  const std::string payload(600, '\xE9');  // two UTF-8 bytes each
  ASSERT_EQ(S_OK, library_.Send("events", "d", payload.c_str()));
  ASSERT_EQ(S_OK, library_.Send("events", "d", "short"));
  const std::vector<Received> got = ReceivedFor(appName_, 2);
  ASSERT_EQ(2u, got.size());
  const std::string text = MessageText(got[0].msg);
  EXPECT_GT(text.size(), 300u);
  EXPECT_LT(text.size(), 480u);
  EXPECT_EQ(0u, text.size() % 2);
  EXPECT_EQ(std::string::npos, text.find_first_not_of("\xC3\xA9"));
  EXPECT_EQ("short", MessageText(got[1].msg));
  library_.Unload();
  EXPECT_EQ("1", Counter("net", "truncated"));
}

INSTANTIATE_TEST_SUITE_P(Transports, SyslogTest, testing::Values("udp", "tcp"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

class TcpSyslogTest : public SyslogTest {};

TEST_P(TcpSyslogTest, OctetCountingKeepsLineFeedsInsideOneMessage) {
  ConfigureSyslog();
  ASSERT_EQ(S_OK, library_.Send("events", "d", "line1\nline2\r\nline3"));
  ASSERT_EQ(S_OK, library_.Send("events", "d", "42 looks like a frame\nend"));
  ASSERT_EQ(S_OK, library_.Send("events", "d", "last"));
  const std::vector<Received> got = ReceivedFor(appName_, 3);
  ASSERT_EQ(3u, got.size());
  // rsyslogd shows a control character as #ooo.
  EXPECT_EQ("line1#012line2#015#012line3", MessageText(got[0].msg));
  EXPECT_EQ("42 looks like a frame#012end", MessageText(got[1].msg));
  EXPECT_EQ("last", MessageText(got[2].msg));
}

INSTANTIATE_TEST_SUITE_P(Transports, TcpSyslogTest, testing::Values("tcp"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

// rillcore.ini applied while the library runs: by the watcher once an edit has settled, or at
// once on request through the reload channel, always whole or not at all, with each sink moving
// over by what changed.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "rillcore/config/reload_channel.h"
#include "tests/rillcore/rill_fixture.h"

namespace {

using rill_fixture::WriteText;

class LiveReloadTest : public rill_fixture::LibraryFolderTest {
 protected:
  // Asks the loaded library to apply rillcore.ini now; the library's result, or the channel's
  // failure.
  HRESULT Reload(std::string* reason = nullptr) {
    HRESULT result = E_FAIL;
    char text[512] = "";
    const HRESULT hr = jotrelay::RequestReload(folder_.c_str(), 15000, &result, text, sizeof(text));
    if (reason != nullptr) *reason = text;
    return FAILED(hr) ? hr : result;
  }
  std::vector<std::string> Payloads(const std::string& path) {
    std::vector<std::string> payloads;
    for (const std::string& line : Lines(ReadAll(path))) payloads.push_back(line.substr(line.rfind('\t') + 1));
    return payloads;
  }
  unsigned long long CounterNumber(const std::string& sink, const std::string& key) const {
    return strtoull(Counter(sink, key).c_str(), nullptr, 10);
  }
};

// RFC 3339 UTC as the status file writes it, to milliseconds since 1601.
ULONGLONG MillisecondsOf(const std::string& stamp) {
  SYSTEMTIME t = {};
  unsigned year, month, day, hour, minute, second, millisecond;
  if (sscanf(stamp.c_str(), "%u-%u-%uT%u:%u:%u.%uZ", &year, &month, &day, &hour, &minute, &second, &millisecond) != 7) {
    return 0;
  }
  t = {static_cast<WORD>(year), static_cast<WORD>(month), 0, static_cast<WORD>(day), static_cast<WORD>(hour),
       static_cast<WORD>(minute), static_cast<WORD>(second), static_cast<WORD>(millisecond)};
  FILETIME time;
  SystemTimeToFileTime(&t, &time);
  return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000;
}

ULONGLONG NowMilliseconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000;
}

TEST_F(LiveReloadTest, AnEditIsAppliedWithinTwoSecondsOnceItHasSettled) {
  Configure("[destinations]\r\norders=first\r\n[sink:first]\r\ntype=file\r\npath=first.log\r\n");
  Load();
  ASSERT_EQ(S_OK, library_.Send("orders", "d", "before"));
  const std::string loadedAtStart = Status("rillcore", "configuration-loaded");
  ASSERT_NE("(missing)", loadedAtStart);
  // The save, in two writes as an editor may make them; only the whole file is ever applied.
  const ULONGLONG saved = NowMilliseconds();
  Configure("[destinations]\r\norders=sec");
  Sleep(100);
  Configure("[destinations]\r\norders=second\r\n[sink:second]\r\ntype=file\r\npath=second.log\r\n");
  std::string loaded;
  for (int i = 0; i < 200 && (loaded = Status("rillcore", "configuration-loaded")) == loadedAtStart; ++i) Sleep(50);
  ASSERT_NE(loadedAtStart, loaded) << "not applied within 10 s";
  const ULONGLONG took = MillisecondsOf(loaded) - saved;
  EXPECT_LT(took, 2000u) << "applied " << took << " ms after the save";
  EXPECT_GE(took, 100u + 500u - 20u) << "applied before the file had settled";
  EXPECT_EQ("(missing)", Status("rillcore", "error"));
  ASSERT_EQ(S_OK, library_.Send("orders", "d", "after"));
  library_.Unload();
  EXPECT_EQ(std::vector<std::string>{"before"}, Payloads(folder_ + "\\first.log"));
  EXPECT_EQ(std::vector<std::string>{"after"}, Payloads(folder_ + "\\second.log"));
}

TEST_F(LiveReloadTest, ABadConfigurationIsRejectedWholeAndAGoodOneClearsTheRejection) {
  const std::string good = "[destinations]\r\norders=a\r\n[sink:a]\r\ntype=file\r\npath=a.log\r\n";
  Configure(good);
  Load();
  ASSERT_EQ(S_OK, library_.Send("orders", "d", "1"));
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  };
  const Case kCases[] = {
      {"a bad port beside a good route",
       "[destinations]\r\norders=b\r\nevents=c\r\n[sink:b]\r\ntype=file\r\npath=b.log\r\n"
       "[sink:c]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=x\r\n",
       "sink \"c\": port \"x\" is not a number from 1 to 65535"},
      {"a bad rotation key", "[destinations]\r\norders=b\r\n[sink:b]\r\ntype=file\r\npath=b.log\r\nkeep-files=0\r\n",
       "sink \"b\": keep-files \"0\" is not a number from 1 to 10000"},
      {"an empty file", "", "rillcore.ini is empty"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Configure(c.text);
    std::string reason;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION), Reload(&reason));
    EXPECT_EQ(c.reason, reason);
    EXPECT_EQ(c.reason, Status("rillcore", "error"));
    const ULONGLONG rejected = MillisecondsOf(Status("rillcore", "configuration-rejected"));
    EXPECT_NE(0u, rejected) << Status("rillcore", "configuration-rejected");
    EXPECT_LT(NowMilliseconds() - rejected, 10000u);
    // The running configuration stays: the route to a.log holds, nothing of b appears.
    ASSERT_EQ(S_OK, library_.Send("orders", "d", c.name));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), library_.Send("events", "d", "x"));
  }
  EXPECT_FALSE(Exists(folder_ + "\\b.log"));
  Configure(good + "; corrected\r\n");
  std::string reason;
  EXPECT_EQ(S_OK, Reload(&reason)) << reason;
  EXPECT_EQ("(missing)", Status("rillcore", "error"));
  EXPECT_EQ("(missing)", Status("rillcore", "configuration-rejected"));
  EXPECT_NE("(missing)", Status("rillcore", "configuration-loaded"));
  // Unchanged is applied too.
  EXPECT_EQ(S_OK, Reload(&reason));
  library_.Unload();
  EXPECT_EQ((std::vector<std::string>{"1", "a bad port beside a good route", "a bad rotation key", "an empty file"}),
            Payloads(folder_ + "\\a.log"));
}

TEST_F(LiveReloadTest, AnUnchangedTcpSinkKeepsItsOneConnectionWhileRoutesMove) {
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen());
  const std::string tcp = "[sink:net]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" + std::to_string(receiver.port()) +
                          "\r\nidle-check-ms=0\r\n";
  Configure("[destinations]\r\nevents=net\r\norders=net\r\n" + tcp);
  Load();
  ASSERT_EQ(S_OK, library_.Send("events", "d", "one"));
  ASSERT_TRUE(receiver.Accept());
  // The same section, written otherwise, and a route that moves to a new file sink.
  Configure("; moved\r\n[destinations]\r\nevents = net\r\norders=file\r\n[sink:file]\r\ntype=file\r\npath=o.log\r\n" + tcp);
  ASSERT_EQ(S_OK, Reload());
  ASSERT_EQ(S_OK, library_.Send("events", "d", "two"));
  ASSERT_EQ(S_OK, library_.Send("orders", "d", "to the file"));
  ASSERT_EQ(S_OK, library_.Send("events", "d", "three"));
  const std::vector<std::string> frames = receiver.Read(0, "three");
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ("one", MessageText(frames[0]));
  EXPECT_EQ("two", MessageText(frames[1]));
  EXPECT_EQ("three", MessageText(frames[2]));
  EXPECT_FALSE(receiver.Accept(1000)) << "the sink connected again";
  library_.Unload();
  EXPECT_EQ("0", Counter("net", "reconnects"));
  EXPECT_EQ("3", Counter("net", "delivered"));
  EXPECT_EQ(std::vector<std::string>{"to the file"}, Payloads(folder_ + "\\o.log"));
}

TEST_F(LiveReloadTest, ARemovedSinkDeliversEverythingItAcceptedThenCloses) {
  StreamReceiver receiver;  // reads nothing until told: the sink's entries wait in its spool
  ASSERT_TRUE(receiver.Listen());
  Configure("[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" +
            std::to_string(receiver.port()) + "\r\n");
  Load();
  constexpr int kEntries = 2000;
  const std::string filler(400, 'p');
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_EQ(S_OK, library_.Send("events", "d", (std::to_string(i) + " " + filler).c_str()));
  }
  ASSERT_TRUE(receiver.Accept());
  Configure("[destinations]\r\norders=file\r\n[sink:file]\r\ntype=file\r\npath=o.log\r\n");
  ASSERT_EQ(S_OK, Reload());
  // Its destination is gone: refused and counted as unrouted.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), library_.Send("events", "d", "late"));
  ASSERT_EQ(S_OK, library_.Send("orders", "d", "elsewhere"));
  // Everything it accepted arrives, in order, and then it closes its connection.
  const std::vector<std::string> frames = receiver.Read(0);
  ASSERT_EQ(static_cast<size_t>(kEntries), frames.size());
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(std::to_string(i) + " " + filler, MessageText(frames[i])) << i;
  library_.Unload();
  EXPECT_EQ(std::to_string(kEntries), Counter("net", "delivered"));
  EXPECT_EQ("0", Counter("net", "pending"));
  EXPECT_EQ("1", Status("unrouted", "refused"));
}

TEST_F(LiveReloadTest, AChangedSinkHandsWhatItAcceptedToItsReplacement) {
  // The first receiver is gone (nothing listens on its port): the entries wait in the spool.
  unsigned short gonePort = 0;
  {
    StreamReceiver gone;
    ASSERT_TRUE(gone.Listen());
    gonePort = gone.port();
  }
  StreamReceiver receiver;
  ASSERT_TRUE(receiver.Listen());
  const std::string section = "[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=tcp\r\nhost=127.0.0.1\r\n"
                              "connect-timeout-ms=200\r\nretry-interval-ms=100\r\nport=";
  Configure(section + std::to_string(gonePort) + "\r\n");
  Load();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(S_OK, library_.Send("events", "d", ("entry " + std::to_string(i)).c_str()));
  Configure(section + std::to_string(receiver.port()) + "\r\n");
  ASSERT_EQ(S_OK, Reload());
  // What waited goes to the new receiver without another entry to push it.
  ASSERT_TRUE(receiver.Accept(10000));
  const std::vector<std::string> waited = receiver.Read(0, "entry 19");
  ASSERT_EQ(20u, waited.size());
  for (int i = 0; i < 20; ++i) EXPECT_EQ("entry " + std::to_string(i), MessageText(waited[i]));
  library_.Unload();
  EXPECT_EQ("20", Counter("net", "delivered"));
  EXPECT_EQ("0", Counter("net", "pending"));
  EXPECT_EQ("127.0.0.1:" + std::to_string(receiver.port()), Counter("net", "target"));
}

}  // namespace

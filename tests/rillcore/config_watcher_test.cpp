// The configuration watcher's quiet period, the comparison of two configurations sink by sink,
// and the reload channel, compiled in, against real files, events and threads.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rillcore/config/config_watcher.h"
#include "rillcore/config/reload_channel.h"
#include "rillcore/config/sink_diff.h"
#include "rillcore/sink_section.h"
#include "tests/rillcore/test_files.h"

namespace jotrelay {
namespace {


// The tick is passed in, so the timing is tested without sleeping. Read records the stamp of what
// was last read, and Look returns true once a different stamp has stayed the same for the quiet
// period.
TEST(QuietPeriod, ReadsAChangeOnlyOnceItHasStoodStillFor500Ms) {
  const FileStamp a = {true, 10, 1000};
  const FileStamp b = {true, 20, 2000};
  // Differs from b in the last field alone, which must be enough to start the wait again.
  const FileStamp c = {true, 20, 3000};
  struct Look {
    FileStamp stamp;
    DWORD tick;
    bool read;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  // In the row of the unfinished save, b seen at 100 would be due at 600, but c appears at 500 and
  // moves that to 1000. In the wrapping row the ticks are 0x200 = 512 ms apart, which only holds
  // if the difference is taken in unsigned 32-bit arithmetic.
  const Case kCases[] = {
      {"unchanged is never read", {{a, 0, false}, {a, 600, false}, {a, 5000, false}}},
      {"a change waits its quiet period", {{b, 100, false}, {b, 599, false}, {b, 600, true}}},
      {"a save still being written starts the wait again",
       {{b, 100, false}, {c, 500, false}, {c, 900, false}, {c, 1000, true}}},
      {"a change undone before it was read is not read", {{b, 100, false}, {a, 300, false}, {a, 2000, false}}},
      {"a file that went away is a change too", {{FileStamp{}, 100, false}, {FileStamp{}, 700, true}}},
      {"the tick count wrapping does not matter", {{b, 0xFFFFFF00u, false}, {b, 0x00000100u, true}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QuietPeriod quiet;
    quiet.Read(a);
    for (const Look& look : c.looks) {
      SCOPED_TRACE(look.tick);
      EXPECT_EQ(look.read, quiet.Look(look.stamp, look.tick));
      // The wait may not exceed one look interval, even with no change pending, so that looks and
      // upkeep keep coming.
      EXPECT_LE(quiet.WaitMs(look.tick), kLookMs);
    }
  }
  QuietPeriod quiet;
  quiet.Read(a);
  EXPECT_FALSE(quiet.Look(b, 1000));
  // Of the quiet period that began at 1000, 300 ms have passed, so the rest is due unless the look
  // interval is shorter. At 1500 nothing is left to wait for.
  EXPECT_EQ(kQuietMs - 300 < kLookMs ? kQuietMs - 300 : kLookMs, quiet.WaitMs(1300));
  EXPECT_EQ(0u, quiet.WaitMs(1500));
  // Reading b while its wait is pending makes it the known state, so the later look reports no
  // change and the wait returns to a full interval.
  quiet.Read(b);
  EXPECT_FALSE(quiet.Look(b, 1600));
  EXPECT_EQ(kLookMs, quiet.WaitMs(1600));
}

class ConfigurationPair : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves that helper, so this wrapper is needed to stop
    // the setup as well.
    ASSERT_NO_FATAL_FAILURE(MakeScratchFolder(testing::UnitTest::GetInstance()->current_test_info()->name(), &folder_));
  }
  void TearDown() override { RemoveTree(folder_); }
  // Writes the text under the given name and parses it back, so the comparison sees what a real
  // file would give. A later case overwrites the earlier file.
  void Read(LibraryConfiguration* configuration, const std::string& text, const char* name) {
    const std::string path = folder_ + "\\" + name;
    WriteText(path, text);
    ASSERT_EQ(S_OK, configuration->Read(path.c_str()));
  }
  std::string folder_;
};

TEST_F(ConfigurationPair, ASinkIsUnchangedWhenItsParsedKeysAreTheSame) {
  const std::string before =
      "[destinations]\r\n*=a\r\n[sink:a]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=514\r\n"
      "[sink:gone]\r\ntype=file\r\n";
  struct Case {
    const char* name;
    std::string after;
    SinkChange a;
    SinkChange gone;
  };
  // Section and key names match in any case, but values are compared exactly: "TCP" against "tcp"
  // is a change. The [destinations] section plays no part in comparing sinks. Rows that leave out
  // [sink:gone] expect it as removed.
  const Case kCases[] = {
      {"the same file", before, SinkChange::kUnchanged, SinkChange::kUnchanged},
      {"blanks, quotes, case of keys, order and comments",
       "; edited\r\n[Sink:A]\r\n  PORT = \"514\"\r\nhost=127.0.0.1\r\n\r\ntype = tcp\r\n[sink:gone]\r\ntype=file\r\n"
       "[destinations]\r\n*=gone\r\n",
       SinkChange::kUnchanged, SinkChange::kUnchanged},
      {"a repeated key: the first counts",
       "[sink:a]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=514\r\nport=999\r\n[sink:gone]\r\ntype=file\r\n",
       SinkChange::kUnchanged, SinkChange::kUnchanged},
      {"a value", "[sink:a]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=515\r\n", SinkChange::kChanged, SinkChange::kRemoved},
      {"a value's case", "[sink:a]\r\ntype=TCP\r\nhost=127.0.0.1\r\nport=514\r\n", SinkChange::kChanged,
       SinkChange::kRemoved},
      {"a key added", "[sink:a]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=514\r\nfacility=local0\r\n",
       SinkChange::kChanged, SinkChange::kRemoved},
      {"a key taken away", "[sink:a]\r\ntype=tcp\r\nhost=127.0.0.1\r\n[sink:gone]\r\ntype=file\r\n",
       SinkChange::kChanged, SinkChange::kUnchanged},
  };
  LibraryConfiguration old;
  ASSERT_NO_FATAL_FAILURE(Read(&old, before, "before.ini"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LibraryConfiguration now;
    ASSERT_NO_FATAL_FAILURE(Read(&now, c.after, "after.ini"));
    EXPECT_EQ(c.a, CompareSink(old, now, "a"));
    EXPECT_EQ(c.gone, CompareSink(old, now, "gone"));
    // A configuration that has read no file has no sinks, so "a" counts as added in each row.
    EXPECT_EQ(SinkChange::kAdded, CompareSink(LibraryConfiguration(), now, "a"));
    // A name found on neither side is reported as absent, not as unchanged.
    EXPECT_EQ(SinkChange::kAbsent, CompareSink(old, now, "never"));
  }
}

TEST_F(ConfigurationPair, OnlyASoundFileMayReplaceTheRunningOne) {
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // null: may apply
  };
  // A file without sinks may apply as long as it has a section, while one with only blanks and
  // comments counts as empty. Sinks are checked whether or not a destination uses them, but a
  // second section of the same name is not looked at.
  const Case kCases[] = {
      {"sound", "[destinations]\r\n*=a\r\n[sink:a]\r\ntype=file\r\n", nullptr},
      {"no sinks at all", "[destinations]\r\n", nullptr},
      {"empty", "", "rillcore.ini is empty"},
      {"blanks and comments only", "\r\n  \r\n; nothing\r\n", "rillcore.ini is empty"},
      {"a bad port", "[destinations]\r\n*=a\r\n[sink:a]\r\ntype=tcp\r\nhost=h\r\nport=x\r\n",
       "sink \"a\": port \"x\" is not a number from 1 to 65535"},
      {"a sink no destination uses is still checked", "[destinations]\r\n*=a\r\n[sink:a]\r\ntype=file\r\n[sink:b]\r\n",
       "sink \"b\": type is missing"},
      {"a repeated section: the first counts",
       "[sink:a]\r\ntype=file\r\n[sink:a]\r\ntype=bogus\r\n", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LibraryConfiguration configuration;
    ASSERT_NO_FATAL_FAILURE(Read(&configuration, c.text, "candidate.ini"));
    char reason[512] = "";
    EXPECT_EQ(c.reason == nullptr, MayApply(configuration, reason, sizeof(reason)));
    // Only the beginning is compared, so a message may go on after the expected words. The whole
    // text is printed on failure.
    if (c.reason != nullptr) EXPECT_EQ(0, strncmp(c.reason, reason, strlen(c.reason))) << reason;
  }
  char reason[512] = "";
  // A configuration that never read a file is refused as missing, which is kept apart from empty.
  EXPECT_FALSE(MayApply(LibraryConfiguration(), reason, sizeof(reason)));
  EXPECT_STREQ("rillcore.ini is missing", reason);
}

// Counts the watcher's calls; its answer says what the file held when it was read.
class CountingHost final : public ConfigWatcherHost {
 public:
  explicit CountingHost(std::string path) : path_(std::move(path)) {
    InitializeCriticalSection(&lock_);
    // Auto-reset: one successful wait consumes the signal, and two reads with no wait between them
    // leave just one.
    readEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  }
  ~CountingHost() {
    CloseHandle(readEvent_);
    DeleteCriticalSection(&lock_);
  }
  // The text is stored before the event is set, so a test woken by the event finds it in reads().
  // The reason repeats the text, which lets an answer show which content was read, and the text
  // "bad" stands for a refused configuration.
  HRESULT ApplyConfiguration(char* reason, size_t capacity) override {
    const std::string text = ReadAll(path_);
    EnterCriticalSection(&lock_);
    reads_.push_back(text);
    LeaveCriticalSection(&lock_);
    SetEvent(readEvent_);
    snprintf(reason, capacity, "read \"%s\"", text.c_str());
    return text == "bad" ? E_FAIL : S_OK;
  }
  void Upkeep() override { InterlockedIncrement(&upkeeps_); }
  // Returns a copy made under the lock, because the watcher may add an entry while the test
  // compares.
  std::vector<std::string> reads() {
    EnterCriticalSection(&lock_);
    std::vector<std::string> copy = reads_;
    LeaveCriticalSection(&lock_);
    return copy;
  }
  HANDLE readEvent() const { return readEvent_; }
  LONG upkeeps() const { return upkeeps_; }

 private:
  std::string path_;
  CRITICAL_SECTION lock_;
  std::vector<std::string> reads_;
  HANDLE readEvent_;
  volatile LONG upkeeps_ = 0;
};

TEST_F(ConfigurationPair, TheWatcherReadsASettledChangeOnceAndARequestAtOnce) {
  const std::string path = folder_ + "\\rillcore.ini";
  WriteText(path, "first");
  // The order of these declarations matters: the watcher keeps pointers to the host and the
  // channel, and being declared last it is destroyed first.
  CountingHost host(path);
  ReloadChannel channel;
  ASSERT_EQ(S_OK, channel.Open(folder_.c_str()));
  ConfigWatcher watcher;
  // The current stamp is handed over as already read, so "first" is not taken for a change. The
  // callback captures nothing and reaches the channel through the context pointer.
  ASSERT_EQ(S_OK, watcher.Start(path.c_str(), StampOf(path.c_str()), channel.request(),
                                [](void* context, HRESULT result, const char* reason) {
                                  static_cast<ReloadChannel*>(context)->Answer(result, reason);
                                },
                                &channel, &host));
  // Unchanged: nothing is read, but upkeep comes every look.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(host.readEvent(), 1200));
  EXPECT_GE(host.upkeeps(), 2);
  // A save in pieces, each well inside the quiet period, is read once, whole.
  const DWORD start = GetTickCount();
  WriteText(path, "sec");
  Sleep(150);
  WriteText(path, "second, whole");
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(host.readEvent(), 5000));
  const DWORD took = GetTickCount() - start;
  // The wait counts from the second write, which comes 150 ms after the first, so the read is due
  // no sooner than 150 + 500 ms after start, less 50 ms of tolerance.
  EXPECT_GE(took, 150 + kQuietMs - 50);  // the tick count's grain
  EXPECT_EQ(std::vector<std::string>{"second, whole"}, host.reads());
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(host.readEvent(), 1000));
  // A request is served at once, changed or not, and its answer reaches the one who asked.
  HRESULT result = E_UNEXPECTED;
  char reason[512] = "";
  // The return value tells whether the request was answered at all, while result carries the
  // host's verdict. The "bad" request below therefore returns S_OK with E_FAIL in result.
  ASSERT_EQ(S_OK, RequestReload(folder_.c_str(), 10000, &result, reason, sizeof(reason)));
  EXPECT_EQ(S_OK, result);
  EXPECT_STREQ("read \"second, whole\"", reason);
  WriteText(path, "bad");
  // A trailing backslash must still reach the channel opened for the same folder.
  ASSERT_EQ(S_OK, RequestReload((folder_ + "\\").c_str(), 10000, &result, reason, sizeof(reason)));
  EXPECT_EQ(E_FAIL, result);
  EXPECT_STREQ("read \"bad\"", reason);
  // The request read the change, so the quiet period does not read it again.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(host.readEvent(), 0));  // the request's own read
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(host.readEvent(), 1200));
  EXPECT_EQ((std::vector<std::string>{"second, whole", "second, whole", "bad"}), host.reads());
  // The channel stays open after this, so the not-found error below shows that listeners are
  // looked up by folder.
  EXPECT_TRUE(watcher.Stop(5000));
  // Another folder has no listener.
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
            RequestReload((folder_ + "-other").c_str(), 1000, &result, reason, sizeof(reason)));
}

}  // namespace
}  // namespace jotrelay

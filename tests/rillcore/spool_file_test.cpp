// The spool against hand-damaged files: cut, overwritten, with lying lengths, in today's format
// and the one before; compaction cut short by a killed process; and damaged spools delivered by
// the product library to the fixture's rsyslogd.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "rillcore/store/spool_file.h"
#include "tests/rillcore/rillcore_fixture.h"

using namespace jotrelay;


namespace {

constexpr ULONGLONG kNoLimit = 1ull << 40;
constexpr ULONGLONG kHeaderSize = 32;
constexpr ULONGLONG kRecordHeader = 12;

std::string Message(int index, size_t size) {
  std::string text = "message-" + std::to_string(index) + "-";
  text.resize(size < text.size() ? text.size() : size, 'x');
  return text;
}

ULONGLONG FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Writes `bytes` at `offset` of a closed file.
void Overwrite(const std::string& path, ULONGLONG offset, const std::string& bytes) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file) << path << " " << GetLastError();
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at)) << GetLastError();
  CloseHandle(file);
}

void CutAt(const std::string& path, ULONGLONG size) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, file) << path << " " << GetLastError();
  LARGE_INTEGER at = {};
  at.QuadPart = static_cast<LONGLONG>(size);
  EXPECT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file)) << GetLastError();
  CloseHandle(file);
}

std::string Dword(DWORD value) { return std::string(reinterpret_cast<const char*>(&value), sizeof(value)); }

// A spool in the format before this one: header, then records of a length and the bytes.
std::string Version1Spool(const std::vector<std::string>& messages, size_t consumed) {
  std::string records;
  size_t head = kHeaderSize;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i == consumed) head = kHeaderSize + records.size();
    records += Dword(static_cast<DWORD>(messages[i].size())) + messages[i];
  }
  const ULONGLONG fields[3] = {head, kHeaderSize + records.size(), messages.size() - consumed};
  return Dword(0x4C505352) + Dword(1) + std::string(reinterpret_cast<const char*>(fields), sizeof(fields)) + records;
}

// Reads and removes every message, in order.
std::vector<std::string> Drain(SpoolFile& spool) {
  std::vector<std::string> messages;
  while (spool.Count() != 0) {
    ByteBuffer out;
    const HRESULT hr = spool.ReadOldest(out);
    EXPECT_EQ(S_OK, hr);
    if (FAILED(hr)) break;
    messages.emplace_back(out.data(), out.size());
    EXPECT_EQ(S_OK, spool.RemoveOldest());
  }
  return messages;
}

class SpoolFileTest : public RillcoreTest {
 protected:
  void SetUp() override {
    RillcoreTest::SetUp();
    path_ = folder_ + "\\test.spool";
  }

  // Writes `count` messages of `size` bytes; returns where each record starts.
  std::vector<ULONGLONG> Fill(int count, size_t size, ULONGLONG limit = kNoLimit) {
    SpoolFile spool;
    EXPECT_EQ(S_OK, spool.Open(path_.c_str(), limit));
    std::vector<ULONGLONG> offsets;
    ULONGLONG at = kHeaderSize;
    for (int i = 0; i < count; ++i) {
      const std::string message = Message(i, size);
      EXPECT_EQ(S_OK, spool.Append(message.data(), static_cast<DWORD>(message.size())));
      offsets.push_back(at);
      at += kRecordHeader + message.size();
    }
    return offsets;
  }

  std::string path_;
};

TEST_F(SpoolFileTest, EveryIntactRecordIsReadOnceInOrderAndTheDamageIsCounted) {
  constexpr size_t kSize = 100;
  constexpr ULONGLONG kRecord = kRecordHeader + kSize;
  struct Case {
    const char* name;
    std::vector<int> expected;
    ULONGLONG skipped;
    ULONGLONG offset;     // where the damage goes, from the start of record 2 (of 0 to 4)
    std::string bytes;    // written there; empty: the file is cut there
  };
  const Case cases[] = {
      {"cut in the last record", {0, 1, 2, 3}, 40, 2 * kRecord + 40, ""},
      {"cut just after a record header", {0, 1, 2, 3}, kRecordHeader, 2 * kRecord + kRecordHeader, ""},
      {"16 bytes overwritten in a middle record", {0, 1, 3, 4}, kRecord, 30, std::string(16, '\xAA')},
      {"16 bytes over a record header", {0, 1, 3, 4}, kRecord, 0, std::string(16, '\0')},
      {"a huge length field", {0, 1, 3, 4}, kRecord, 4, Dword(0xFFFFFFF0u)},
      {"a length that spans the next record", {0, 1, 3, 4}, kRecord, 4, Dword(kSize + kRecord)},
      {"a length one byte short", {0, 1, 3, 4}, kRecord, 4, Dword(kSize - 1)},
      {"damage across two records", {0, 1, 4}, 2 * kRecord, kRecord - 8, std::string(16, '\x55')},
      {"the first record damaged", {1, 2, 3, 4}, kRecord, -2 * kRecord + 20, std::string(16, 'z')},
      {"the last record damaged", {0, 1, 2, 3}, kRecord, 2 * kRecord + 50, std::string(16, 'z')},
      {"a wrong count in the header", {0, 1, 2, 3, 4}, 0, -2 * kRecord - kHeaderSize + 24, Dword(99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileA(path_.c_str());
    const std::vector<ULONGLONG> offsets = Fill(5, kSize);
    const ULONGLONG at = offsets[2] + c.offset;
    if (c.bytes.empty()) {
      CutAt(path_, at);
    } else {
      Overwrite(path_, at, c.bytes);
    }
    SpoolFile spool;
    ASSERT_EQ(S_OK, spool.Open(path_.c_str(), kNoLimit));
    EXPECT_EQ(c.expected.size(), spool.Count());
    std::vector<std::string> expected;
    for (int i : c.expected) expected.push_back(Message(i, kSize));
    EXPECT_EQ(expected, Drain(spool));
    EXPECT_EQ(c.skipped, spool.TakeSkippedBytes());
    EXPECT_EQ(0u, spool.TakeSkippedBytes()) << "handed over once";
    EXPECT_EQ(kHeaderSize, FileSize(path_)) << "an empty spool shrinks to its header";
    // What comes next is kept as usual.
    ASSERT_EQ(S_OK, spool.Append("next", 4));
    spool.Close();
    ASSERT_EQ(S_OK, spool.Open(path_.c_str(), kNoLimit));
    EXPECT_EQ(std::vector<std::string>{"next"}, Drain(spool));
  }
}

TEST_F(SpoolFileTest, SpoolsOfThePreviousFormatAreReadAndRewritten) {
  const std::vector<std::string> messages = {"one", "two", std::string(70000, 'b'), "four"};
  struct Case {
    const char* name;
    size_t consumed;   // records already sent by the previous version
    ULONGLONG cutBy;   // bytes cut off the end
    std::vector<std::string> expected;
    ULONGLONG skipped;
  };
  const Case cases[] = {
      {"whole", 0, 0, messages, 0},
      {"two already sent", 2, 0, {messages[2], "four"}, 0},
      {"cut in the last record", 0, 2, {"one", "two", messages[2]}, 4 + 4 - 2},
      {"cut in a long record", 0, 4 + 4 + 100, {"one", "two"}, 4 + 70000 - 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Version1Spool(messages, c.consumed);
    WriteText(path_, file.substr(0, file.size() - c.cutBy));
    SpoolFile spool;
    ASSERT_EQ(S_OK, spool.Open(path_.c_str(), kNoLimit));
    spool.Close();
    EXPECT_EQ(2, ReadAll(path_)[4]) << "rewritten in today's format";
    EXPECT_FALSE(Exists(path_ + ".new"));
    ASSERT_EQ(S_OK, spool.Open(path_.c_str(), kNoLimit));
    EXPECT_EQ(c.expected.size(), spool.Count());
    EXPECT_EQ(c.expected, Drain(spool));
  }
  // The loss is counted by the process that rewrote the file.
  WriteText(path_, Version1Spool(messages, 0).substr(0, Version1Spool(messages, 0).size() - 2));
  SpoolFile spool;
  ASSERT_EQ(S_OK, spool.Open(path_.c_str(), kNoLimit));
  EXPECT_EQ(6u, spool.TakeSkippedBytes());
}

// Appends between reads, as a sending thread that drains while entries keep coming; now and then
// the spool is reopened, and a small limit makes it compact on the way.
TEST_F(SpoolFileTest, AppendsBetweenReadsKeepTheOrder) {
  constexpr ULONGLONG kLimit = 64 * 1024;
  SpoolFile spool;
  ASSERT_EQ(S_OK, spool.Open(path_.c_str(), kLimit));
  std::vector<std::string> model;
  size_t next = 0;  // the oldest message in `model` still waiting
  unsigned seed = 12345;
  int appended = 0;
  for (int step = 0; step < 3000; ++step) {
    seed = seed * 1103515245u + 12345u;
    const unsigned roll = (seed >> 16) % 10;
    if (roll < 5) {
      const std::string message = Message(appended, 20 + (seed >> 8) % 3000);
      const HRESULT hr = spool.Append(message.data(), static_cast<DWORD>(message.size()));
      if (hr == HRESULT_FROM_WIN32(ERROR_DISK_FULL)) continue;
      ASSERT_EQ(S_OK, hr) << "step " << step;
      model.push_back(message);
      ++appended;
    } else if (roll < 9 && next < model.size()) {
      ByteBuffer out;
      ASSERT_EQ(S_OK, spool.ReadOldest(out)) << "step " << step;
      ASSERT_EQ(model[next], std::string(out.data(), out.size())) << "step " << step;
      ASSERT_EQ(S_OK, spool.RemoveOldest());
      ++next;
    } else if (roll == 9) {
      spool.Close();
      ASSERT_EQ(S_OK, spool.Open(path_.c_str(), kLimit));
    }
    ASSERT_EQ(model.size() - next, spool.Count()) << "step " << step;
  }
  EXPECT_EQ(std::vector<std::string>(model.begin() + static_cast<std::ptrdiff_t>(next), model.end()), Drain(spool));
  EXPECT_EQ(0u, spool.TakeSkippedBytes());
}

TEST_F(SpoolFileTest, AFileThatIsNoSpoolIsMovedAsideAndAFreshOneStarts) {
  WriteText(path_, "not a spool at all, just text that happens to sit here");
  SpoolFile spool;
  ASSERT_EQ(S_OK, spool.Open(path_.c_str(), kNoLimit));
  EXPECT_EQ(0u, spool.Count());
  EXPECT_EQ("not a spool at all, just text that happens to sit here", ReadAll(path_ + ".bad"));
}

TEST_F(SpoolFileTest, CompactionKeepsEveryWaitingRecordInOrder) {
  Fill(10, 1000);
  const ULONGLONG filled = FileSize(path_) - kHeaderSize;
  {
    SpoolFile spool;
    ASSERT_EQ(S_OK, spool.Open(path_.c_str(), filled));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(S_OK, spool.RemoveOldest());
    // Full up to the limit from the first byte: this append moves the four waiting records.
    ASSERT_EQ(S_OK, spool.Append("new", 3));
    EXPECT_EQ(kHeaderSize + 4 * (kRecordHeader + 1000) + kRecordHeader + 3, FileSize(path_));
    EXPECT_FALSE(Exists(path_ + ".new"));
  }
  SpoolFile spool;
  ASSERT_EQ(S_OK, spool.Open(path_.c_str(), filled));
  std::vector<std::string> expected;
  for (int i = 6; i < 10; ++i) expected.push_back(Message(i, 1000));
  expected.push_back("new");
  EXPECT_EQ(expected, Drain(spool));
}

// Ends a compacting process at moments spread over its run; each time, the spool opens with
// every waiting record, once, in order.
TEST_F(SpoolFileTest, AProcessKilledWhileCompactingLosesNoRecord) {
  constexpr int kRecords = 3000;
  constexpr int kSent = 1000;
  constexpr size_t kSize = 4000;
  Fill(kRecords, kSize);
  const ULONGLONG limit = FileSize(path_) - kHeaderSize;
  {
    SpoolFile spool;
    ASSERT_EQ(S_OK, spool.Open(path_.c_str(), limit));
    for (int i = 0; i < kSent; ++i) ASSERT_EQ(S_OK, spool.RemoveOldest());
  }
  const std::string master = path_ + ".master";
  ASSERT_TRUE(CopyFileA(path_.c_str(), master.c_str(), FALSE));
  std::vector<std::string> waiting;
  for (int i = kSent; i < kRecords; ++i) waiting.push_back(Message(i, kSize));

  const std::string compactor = BuildFolder() + "\\tests-bin\\spool_compactor.exe";
  const std::string eventName = "spool-compactor-" + std::to_string(GetCurrentProcessId());
  // Runs the compactor; ends it `killAfterMs` after it opened the spool (never, when negative).
  // Returns how long it ran after opening, in ms.
  auto run = [&](int killAfterMs) -> DWORD {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    std::string command = "\"" + compactor + "\" \"" + path_ + "\" " + std::to_string(limit) + " " + eventName;
    STARTUPINFOA startup = {sizeof(startup)};
    PROCESS_INFORMATION process = {};
    EXPECT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 30000)) << "the compactor did not open the spool";
    const DWORD start = GetTickCount();
    if (killAfterMs >= 0) {
      if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(killAfterMs)) == WAIT_TIMEOUT) {
        TerminateProcess(process.hProcess, 99);
      }
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 60000));
    const DWORD spent = GetTickCount() - start;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(ready);
    return spent;
  };

  const DWORD whole = run(-1);
  {
    SpoolFile spool;
    ASSERT_EQ(S_OK, spool.Open(path_.c_str(), limit));
    std::vector<std::string> expected = waiting;
    expected.push_back("after compaction");
    ASSERT_EQ(expected, Drain(spool)) << "a compaction left to finish";
  }
  for (int percent : {0, 5, 15, 30, 50, 70, 90, 100}) {
    SCOPED_TRACE("killed at " + std::to_string(percent) + "% of " + std::to_string(whole) + " ms");
    ASSERT_TRUE(CopyFileA(master.c_str(), path_.c_str(), FALSE));
    run(static_cast<int>(whole * percent / 100));
    SpoolFile spool;
    ASSERT_EQ(S_OK, spool.Open(path_.c_str(), limit));
    EXPECT_FALSE(Exists(path_ + ".new"));
    std::vector<std::string> got = Drain(spool);
    if (got.size() == waiting.size() + 1) {
      EXPECT_EQ("after compaction", got.back());
      got.pop_back();
    }
    EXPECT_TRUE(got == waiting) << got.size() << " records, " << waiting.size() << " waiting";
    EXPECT_EQ(0u, spool.TakeSkippedBytes());
  }
}

// ---- damaged spools through the product library, to rsyslogd ----

class DamagedSpoolDeliveryTest : public RillcoreTest {
 protected:
  void SetUp() override {
    RillcoreTest::SetUp();
    std::string udp;
    ASSERT_TRUE(RsyslogPorts(&udp, &tcp_)) << "run through CTest: the rsyslogd fixture writes its ports";
    appName_ = "sp" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
    CreateDirectoryA((folder_ + "\\spool").c_str(), nullptr);
    spoolPath_ = folder_ + "\\spool\\relay.spool";
  }
  // A message as the sink spools it.
  std::string Spooled(const std::string& text) {
    return "<14>1 2026-12-22T00:00:00.000Z - " + appName_ + " - - - \xEF\xBB\xBF" + text;
  }
  void Run() {
    Configure("[destinations]\r\nevents=relay\r\n[sink:relay]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" + tcp_ +
              "\r\napp-name=" + appName_ + "\r\nretry-interval-ms=0\r\n");
    Load();
    ASSERT_EQ(S_OK, library_.Send("events", "d", "fresh"));
  }
  std::vector<std::string> Messages(size_t count) {
    std::vector<Received> got = ReceivedFor(appName_, count);
    Sleep(300);  // anything more that would arrive
    got = ReceivedFor(appName_, count);
    std::vector<std::string> texts;
    for (const Received& r : got) texts.push_back(MessageText(r.msg));
    return texts;
  }
  std::string tcp_;
  std::string appName_;
  std::string spoolPath_;
};

TEST_F(DamagedSpoolDeliveryTest, IntactRecordsArriveOnceInOrderBeforeNewerEntries) {
  std::vector<ULONGLONG> offsets;
  {
    SpoolFile spool;
    ASSERT_EQ(S_OK, spool.Open(spoolPath_.c_str(), kNoLimit));
    ULONGLONG at = kHeaderSize;
    for (int i = 0; i < 5; ++i) {
      const std::string message = Spooled("spooled-" + std::to_string(i));
      ASSERT_EQ(S_OK, spool.Append(message.data(), static_cast<DWORD>(message.size())));
      offsets.push_back(at);
      at += kRecordHeader + message.size();
    }
  }
  Overwrite(spoolPath_, offsets[1] + 20, std::string(16, '#'));  // inside the message
  Overwrite(spoolPath_, offsets[3] + 4, Dword(0x7FFFFFFF));      // a huge length
  CutAt(spoolPath_, offsets[4] + 30);                             // torn last record
  Run();
  EXPECT_EQ((std::vector<std::string>{"spooled-0", "spooled-2", "fresh"}), Messages(3));
  library_.Unload();
  EXPECT_EQ("0", Counter("relay", "pending"));
}

TEST_F(DamagedSpoolDeliveryTest, EntriesSpooledByThePreviousVersionAreDelivered) {
  WriteText(spoolPath_, Version1Spool({Spooled("old-1"), Spooled("old-2")}, 0));
  Run();
  EXPECT_EQ((std::vector<std::string>{"old-1", "old-2", "fresh"}), Messages(3));
}

}  // namespace

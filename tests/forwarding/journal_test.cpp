// The journal file on its own, in a scratch folder: what comes back after a run that ended
// without handing everything over, damage and foreign files, the limit and its groups, and two
// servers of one account at once. Closing a Journal without Drained stands for a kill: nothing
// but what was written before remains.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "forwarding/journal.h"
#include "forwarding/log_entry.h"
#include "forwarding/pending_queue.h"

using namespace jotrelay;

namespace {

constexpr HRESULT kJournalFull = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA);
constexpr uint64_t kHeaderBytes = 64;
// Every entry here has a one-byte destination and detail and a 40-byte payload.
constexpr size_t kPayloadBytes = 40;
constexpr uint64_t kRecordBytes = 24 + 6 + 1 + 1 + kPayloadBytes;

std::string Payload(int n) {
  std::string text = "entry-" + std::to_string(n) + "-";
  text.resize(kPayloadBytes, '.');
  return text;
}

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteAll(const std::wstring& path, const std::string& bytes) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::wstring> FilesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// A journal opened in the test's folder, with the entries it handed back and the ones appended
// since, all kept alive so that they can be marked as taken.
class OpenJournal {
 public:
  OpenJournal(const std::wstring& folder, uint64_t limitBytes = 64 * 1024 * 1024) {
    JournalSettings settings;
    wcscpy(settings.folder, folder.c_str());
    settings.limitBytes = limitBytes;
    settings.flushMs = 0;
    EXPECT_EQ(S_OK, queue_.Init(16));
    uint32_t count = 0;
    uint64_t bytes = 0;
    openResult_ = journal_.Open(settings, &queue_, &count, &bytes);
    LogEntry* entry = nullptr;
    while (queue_.Pop(&entry)) replayed_.emplace_back(entry, LogEntry::Destroy);
    EXPECT_EQ(replayed_.size(), count);
  }

  HRESULT openResult() const { return openResult_; }
  Journal& journal() { return journal_; }

  std::vector<std::string> ReplayedPayloads() const {
    std::vector<std::string> payloads;
    for (const auto& entry : replayed_) payloads.push_back(entry->payload != nullptr ? entry->payload : "(null)");
    return payloads;
  }
  const LogEntry& Replayed(size_t i) const { return *replayed_.at(i); }

  HRESULT Append(const std::vector<int>& numbers) {
    std::vector<LogEntry*> group;
    for (int n : numbers) {
      LogEntry* entry = nullptr;
      EXPECT_EQ(S_OK, LogEntry::Create("d", "x", Payload(n).c_str(), &entry));
      group.push_back(entry);
      appended_.emplace_back(entry, LogEntry::Destroy);
    }
    return journal_.Append(group.data(), static_cast<uint32_t>(group.size()));
  }
  // The library took the i-th entry appended in this run.
  void Take(size_t i) { journal_.RecordHandedOver(*appended_.at(i)); }
  void TakeReplayed(size_t i) { journal_.RecordHandedOver(*replayed_.at(i)); }

 private:
  using Owned = std::unique_ptr<LogEntry, void (*)(LogEntry*)>;
  PendingQueue queue_;
  Journal journal_;
  HRESULT openResult_ = E_FAIL;
  std::vector<Owned> replayed_;
  std::vector<Owned> appended_;
};

std::vector<std::string> Payloads(int first, int last) {
  std::vector<std::string> payloads;
  for (int n = first; n <= last; ++n) payloads.push_back(Payload(n));
  return payloads;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathW(MAX_PATH, temp));
    folder_ = std::wstring(temp) + L"jotrelay-journal-test-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    RemoveFolder();
  }
  void TearDown() override { RemoveFolder(); }

  void RemoveFolder() {
    for (const std::wstring& name : FilesIn(folder_)) DeleteFileW((folder_ + name).c_str());
    RemoveDirectoryW(folder_.c_str());
  }

  // The one journal of a run that was written and closed without a clean end.
  std::wstring JournalPath() const {
    for (const std::wstring& name : FilesIn(folder_)) {
      if (name.size() > 8 && name.compare(name.size() - 8, 8, L".journal") == 0) return folder_ + name;
    }
    return L"";
  }

  void WriteSix() {
    OpenJournal run(folder_);
    ASSERT_EQ(S_OK, run.openResult());
    for (int n = 1; n <= 6; ++n) ASSERT_EQ(S_OK, run.Append({n}));
  }

  std::wstring folder_;
};

// Entries the library had not taken come back, in order, at the next open, with their text as
// written (a null field stays null); what was taken does not. The replayed ones are the new
// journal: they come back again until they are taken, and a journal with nothing to give back is
// its header alone.
TEST_F(JournalTest, WhatWasNotTakenComesBackInOrderUntilItIsTaken) {
  struct Case {
    const char* name;
    int taken;  // of the 5 appended
  };
  const Case kCases[] = {{"none taken", 0}, {"three taken", 3}, {"all taken", 5}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      OpenJournal run(folder_);
      ASSERT_EQ(S_OK, run.openResult());
      for (int n = 1; n <= 5; ++n) ASSERT_EQ(S_OK, run.Append({n}));
      for (int i = 0; i < c.taken; ++i) run.Take(i);
    }
    const std::vector<std::string> expected = Payloads(c.taken + 1, 5);
    {
      OpenJournal next(folder_);
      ASSERT_EQ(S_OK, next.openResult());
      EXPECT_EQ(expected, next.ReplayedPayloads());
      EXPECT_EQ(kHeaderBytes + kRecordBytes * expected.size(), next.journal().Inspect().fileBytes);
    }
    {
      OpenJournal again(folder_);
      EXPECT_EQ(expected, again.ReplayedPayloads()) << "not taken yet: still there";
      for (size_t i = 0; i < expected.size(); ++i) again.TakeReplayed(i);
    }
    OpenJournal last(folder_);
    EXPECT_TRUE(last.ReplayedPayloads().empty());
    EXPECT_EQ(kHeaderBytes, last.journal().Inspect().fileBytes);
  }

  {
    OpenJournal run(folder_);
    LogEntry* entry = nullptr;
    const std::string bytes = "\x01\t\xC3\xA9\xF0\x9F\x98\x80 \xF5JRN\\";
    ASSERT_EQ(S_OK, LogEntry::Create("dest", nullptr, bytes.c_str(), &entry));
    EXPECT_EQ(S_OK, run.journal().Append(&entry, 1));
    LogEntry::Destroy(entry);
  }
  OpenJournal next(folder_);
  ASSERT_EQ(1u, next.ReplayedPayloads().size());
  EXPECT_STREQ("dest", next.Replayed(0).destination);
  EXPECT_EQ(nullptr, next.Replayed(0).detail);
  EXPECT_EQ("\x01\t\xC3\xA9\xF0\x9F\x98\x80 \xF5JRN\\", next.ReplayedPayloads()[0]);
}

// A journal cut short or with bytes overwritten: every record that checks out comes back once and
// in order, the damaged ones never do, and the damage is counted.
TEST_F(JournalTest, DamageIsPassedOverAndEveryIntactRecordComesBackOnce) {
  auto recordAt = [](int n) { return static_cast<size_t>(kHeaderBytes + (n - 1) * kRecordBytes); };
  struct Case {
    const char* name;
    void (*damage)(std::string& bytes, size_t (*recordAt)(int));
    std::vector<int> expected;
  };
  const Case kCases[] = {
      {"cut inside the last record",
       [](std::string& b, size_t (*)(int)) { b.resize(b.size() - 5); }, {1, 2, 3, 4, 5}},
      {"cut inside the last record's header",
       [](std::string& b, size_t (*at)(int)) { b.resize(at(6) + 10); }, {1, 2, 3, 4, 5}},
      {"payload bytes of the third overwritten",
       [](std::string& b, size_t (*at)(int)) { b.replace(at(3) + 40, 8, "GARBAGE!"); }, {1, 2, 4, 5, 6}},
      {"length of the third overwritten",
       [](std::string& b, size_t (*at)(int)) { b[at(3) + 5] = '\x7F'; }, {1, 2, 4, 5, 6}},
      {"a run of zeros from the second into the fourth",
       [](std::string& b, size_t (*at)(int)) { b.replace(at(2) + 3, at(4) + 9 - (at(2) + 3), at(4) + 9 - (at(2) + 3), '\0'); },
       {1, 5, 6}},
      {"the second's marker copied into the middle of the third",
       [](std::string& b, size_t (*at)(int)) { b.replace(at(3) + 30, 24, b.substr(at(2), 24)); }, {1, 2, 4, 5, 6}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveFolder();
    WriteSix();
    const std::wstring path = JournalPath();
    std::string bytes = ReadAll(path);
    ASSERT_EQ(kHeaderBytes + 6 * kRecordBytes, bytes.size());
    c.damage(bytes, +recordAt);
    WriteAll(path, bytes);

    OpenJournal next(folder_);
    ASSERT_EQ(S_OK, next.openResult());
    std::vector<std::string> expected;
    for (int n : c.expected) expected.push_back(Payload(n));
    EXPECT_EQ(expected, next.ReplayedPayloads());
    EXPECT_GT(next.journal().Inspect().skippedBytes, 0u);
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_STREQ("d", next.Replayed(i).destination);
      EXPECT_STREQ("x", next.Replayed(i).detail);
    }
  }
}

// A file that is not a journal of this version is renamed aside, whole, and never read as
// entries; the journal starts afresh beside it. A leftover "<name>.new" from a rewrite that a
// crash cut short changes nothing.
TEST_F(JournalTest, AFileOfAnotherVersionOrNoJournalAtAllIsSetAsideNeverRead) {
  struct Case {
    const char* name;
    void (*change)(std::string& bytes);
    const wchar_t* asideMark;
  };
  const Case kCases[] = {
      {"version 2",
       [](std::string& b) {
         b[8] = 2;
         const DWORD check = ~Crc32Update(kCrc32Start, b.data(), 16);
         std::memcpy(&b[16], &check, sizeof(check));
       },
       L".v2-"},
      {"header check broken", [](std::string& b) { b[17] ^= 0x55; }, L".bad-"},
      {"a text file", [](std::string& b) { b = std::string(300, 'x'); }, L".bad-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveFolder();
    WriteSix();
    const std::wstring path = JournalPath();
    std::string bytes = ReadAll(path);
    c.change(bytes);
    WriteAll(path, bytes);
    WriteAll(path + L".new", "left by a crash");

    OpenJournal next(folder_);
    ASSERT_EQ(S_OK, next.openResult());
    EXPECT_TRUE(next.ReplayedPayloads().empty());
    EXPECT_EQ(1u, next.journal().Inspect().setAside);
    EXPECT_EQ(kHeaderBytes, next.journal().Inspect().fileBytes);
    std::wstring aside;
    for (const std::wstring& name : FilesIn(folder_)) {
      if (name.find(c.asideMark) != std::wstring::npos) aside = folder_ + name;
    }
    ASSERT_FALSE(aside.empty()) << "renamed aside";
    EXPECT_EQ(bytes, ReadAll(aside)) << "kept as it was";
    EXPECT_EQ(S_OK, next.Append({7}));
  }
}

// The file never grows past its limit: an entry or group that would pass it is refused whole with
// the documented code and leaves the file as it was; room comes back as the library takes entries
// (what is left is copied to a new file that replaces the old one whole), and what was accepted
// comes back after a kill, in order.
TEST_F(JournalTest, TheLimitRefusesWholeGroupsAndRoomComesBackAsEntriesAreTaken) {
  const uint64_t limit = kHeaderBytes + 10 * kRecordBytes;
  {
    OpenJournal run(folder_, limit);
    ASSERT_EQ(S_OK, run.openResult());
    ASSERT_EQ(S_OK, run.Append({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(kJournalFull, run.Append({9, 10, 11})) << "a group that does not fit is refused whole";
    EXPECT_EQ(kHeaderBytes + 8 * kRecordBytes, run.journal().Inspect().fileBytes) << "and leaves nothing";
    ASSERT_EQ(S_OK, run.Append({9, 10}));
    EXPECT_EQ(kJournalFull, run.Append({11}));
    EXPECT_EQ(limit, run.journal().Inspect().fileBytes);
    run.Take(0);
    EXPECT_EQ(kJournalFull, run.Append({11})) << "one taken of ten is not yet worth a copy";
    for (size_t i = 1; i < 4; ++i) run.Take(i);
    ASSERT_EQ(S_OK, run.Append({11, 12, 13}));
    EXPECT_LE(run.journal().Inspect().fileBytes, limit);
    EXPECT_EQ(kHeaderBytes + 9 * kRecordBytes, run.journal().Inspect().fileBytes) << "5 to 13";
  }
  OpenJournal next(folder_, limit);
  EXPECT_EQ(Payloads(5, 13), next.ReplayedPayloads());
}

// Two servers of one account at once: the second finds the first's file held and takes a name of
// its own; neither reads the other's file while both run. A file whose server is gone comes back
// to the next server that takes its name, or is taken over, after the taker's own entries, by the
// next server that opens the first name; the file taken over is then removed.
TEST_F(JournalTest, TwoServersOfOneAccountKeepTwoJournals) {
  auto first = std::make_unique<OpenJournal>(folder_);
  auto second = std::make_unique<OpenJournal>(folder_);
  ASSERT_EQ(S_OK, first->openResult());
  ASSERT_EQ(S_OK, second->openResult());
  const std::wstring firstPath = first->journal().path();
  const std::wstring secondPath = second->journal().path();
  EXPECT_NE(firstPath, secondPath);
  EXPECT_NE(std::wstring::npos, secondPath.find(L"-2.journal"));
  ASSERT_EQ(S_OK, first->Append({1, 2}));
  ASSERT_EQ(S_OK, second->Append({21, 22}));

  first.reset();  // killed; the second runs on
  auto third = std::make_unique<OpenJournal>(folder_);
  EXPECT_EQ(firstPath, third->journal().path());
  EXPECT_EQ(Payloads(1, 2), third->ReplayedPayloads()) << "the running server's file is not touched";
  second.reset();  // killed as well
  {
    OpenJournal fourth(folder_);
    EXPECT_EQ(secondPath, fourth.journal().path());
    EXPECT_EQ(Payloads(21, 22), fourth.ReplayedPayloads());
  }
  third.reset();
  OpenJournal fifth(folder_);
  EXPECT_EQ(firstPath, fifth.journal().path());
  std::vector<std::string> expected = Payloads(1, 2);
  for (const std::string& payload : Payloads(21, 22)) expected.push_back(payload);
  EXPECT_EQ(expected, fifth.ReplayedPayloads()) << "its own first, then the file it took over";
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(secondPath.c_str())) << "taken over and removed";
  EXPECT_EQ(kHeaderBytes + 4 * kRecordBytes, fifth.journal().Inspect().fileBytes);
}

}  // namespace

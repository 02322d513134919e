// File sinks that rotate and keep a bounded number of files, through the product library, and
// the time rules through a file sink compiled in with a clock of the test's own.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/rillcore/rill_fixture.h"

namespace {

using rill_fixture::FilesUnder;
using rill_fixture::WriteText;

class FileRotationTest : public rill_fixture::LibraryFolderTest {
 protected:
  // The rotated files of logs\<stem>.log, oldest first, then the active file: what a reader
  // concatenates to follow the log from its start.
  std::vector<std::string> FilesInOrder(const std::string& stem) {
    struct Rotated {
      std::string stamp;
      unsigned place;
      std::string name;
    };
    std::vector<Rotated> rotated;
    for (const std::string& path : FilesUnder(folder_ + "\\logs")) {
      unsigned place = 1;
      char stamp[16] = "";
      char tail[32] = "";
      // stem.yyyyMMdd-HHmmss.log or stem.yyyyMMdd-HHmmss-N.log
      if (path.compare(0, stem.size() + 1, stem + ".") != 0) continue;
      const std::string rest = path.substr(stem.size() + 1);
      if (rest.size() < 19 || rest[8] != '-') continue;
      snprintf(stamp, sizeof(stamp), "%s", rest.substr(0, 15).c_str());
      snprintf(tail, sizeof(tail), "%s", rest.substr(15).c_str());
      if (std::string(tail) != ".log" &&
          (sscanf(tail, "-%u.log", &place) != 1 || place < 2 || "-" + std::to_string(place) + ".log" != tail)) {
        continue;
      }
      rotated.push_back({stamp, place, path});
    }
    std::sort(rotated.begin(), rotated.end(), [](const Rotated& a, const Rotated& b) {
      return a.stamp != b.stamp ? a.stamp < b.stamp : a.place < b.place;
    });
    std::vector<std::string> paths;
    for (const Rotated& r : rotated) paths.push_back(folder_ + "\\logs\\" + r.name);
    paths.push_back(folder_ + "\\logs\\" + stem + ".log");
    return paths;
  }

  // The numbers of the entries in `paths`, in file order; a line that is not "...\tn\t<number>"
  // counts as -1.
  static std::vector<long> Numbers(const std::vector<std::string>& paths) {
    std::vector<long> numbers;
    for (const std::string& path : paths) {
      for (const std::string& line : Lines(ReadAll(path))) {
        const size_t tab = line.find("\tn\t");
        numbers.push_back(tab == std::string::npos ? -1 : strtol(line.c_str() + tab + 3, nullptr, 10));
      }
    }
    return numbers;
  }

  unsigned long long CounterNumber(const std::string& sink, const std::string& key) const {
    return strtoull(Counter(sink, key).c_str(), nullptr, 10);
  }
};

TEST_F(FileRotationTest, KeptFilesHoldAContiguousTailOnceAndInOrderAndForeignFilesStay) {
  Configure(
      "[destinations]\r\nbig=big\r\n"
      "[sink:big]\r\ntype=file\r\npath=logs\\big.log\r\nrotate-size-mb=1\r\nkeep-files=5\r\n");
  CreateDirectoryA((folder_ + "\\logs").c_str(), nullptr);
  const std::vector<std::string> foreign = {"big.log.bak", "big.20200101-000000.txt", "other.20200101-000000.log",
                                            "big.20200101-000000-02.log", "big.old.log", "notes.txt"};
  for (const std::string& name : foreign) WriteText(folder_ + "\\logs\\" + name, "not ours\r\n");
  Load();
  // About 7 MB: six rotations and more, several of them within one second.
  constexpr long kEntries = 40000;
  const std::string filler(150, 'z');
  for (long i = 0; i < kEntries; ++i) {
    ASSERT_EQ(S_OK, library_.Send("big", "n", (std::to_string(i) + " " + filler).c_str())) << i;
  }
  library_.Unload();
  const std::vector<std::string> files = FilesInOrder("big");
  ASSERT_EQ(6u, files.size()) << "five rotated files and the active one";
  const std::vector<long> numbers = Numbers(files);
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(kEntries - 1, numbers.back());
  for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i - 1] + 1, numbers[i]) << "at line " << i;
  // Each rotated file holds at most a MiB and one entry.
  for (size_t i = 0; i + 1 < files.size(); ++i) {
    const std::string text = ReadAll(files[i]);
    EXPECT_LT(text.size(), 1024u * 1024u + Lines(text).back().size() + 2) << files[i];
    EXPECT_GE(text.size(), 1024u * 1024u) << files[i];
  }
  const unsigned long long rotations = CounterNumber("big", "rotations");
  EXPECT_GE(rotations, 5u);
  EXPECT_EQ(rotations - 5, CounterNumber("big", "deleted-files"));
  EXPECT_EQ("0", Counter("big", "rotate-deferred"));
  EXPECT_EQ(static_cast<unsigned long long>(kEntries), CounterNumber("big", "delivered"));
  // The first kept line is the one right after what retention deleted: nothing is duplicated.
  EXPECT_EQ(static_cast<size_t>(kEntries - numbers.front()), numbers.size());
  for (const std::string& name : foreign) EXPECT_EQ("not ours\r\n", ReadAll(folder_ + "\\logs\\" + name)) << name;
}

// A reader that opens the active file without delete sharing, as some tools do, and holds it
// until told to let go (at most a minute).
struct HeldReader {
  std::string path;
  HANDLE opened = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE letGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~HeldReader() {
    CloseHandle(opened);
    CloseHandle(letGo);
  }
  static DWORD WINAPI Main(void* context) {
    HeldReader* reader = static_cast<HeldReader*>(context);
    HANDLE file = CreateFileA(reader->path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    SetEvent(reader->opened);
    WaitForSingleObject(reader->letGo, 60000);
    CloseHandle(file);
    return 0;
  }
};

TEST_F(FileRotationTest, AReaderWithoutDeleteSharingDefersRotationAndNothingIsLost) {
  Configure(
      "[destinations]\r\nheld=held\r\n"
      "[sink:held]\r\ntype=file\r\npath=logs\\held.log\r\nrotate-size-mb=1\r\nkeep-files=100\r\n");
  Load();
  long next = 0;
  ASSERT_EQ(S_OK, library_.Send("held", "n", std::to_string(next++).c_str()));
  HeldReader holder;
  holder.path = folder_ + "\\logs\\held.log";
  HANDLE reader = CreateThread(nullptr, 0, HeldReader::Main, &holder, 0, nullptr);
  ASSERT_NE(nullptr, reader);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(holder.opened, 10000)) << "the reader could not open the file";
  const DWORD heldSince = GetTickCount();
  // 3 MB of entries while the reader holds the file for 10 s: rotation is due all along and put off.
  const std::string filler(1000, 'y');
  while (next < 3000 || GetTickCount() - heldSince < 10000) {
    ASSERT_EQ(S_OK, library_.Send("held", "n", (std::to_string(next++) + " " + filler).c_str()));
    if (next >= 3000) Sleep(50);
  }
  EXPECT_EQ(1u, FilesInOrder("held").size()) << "renamed while a reader held it without delete sharing";
  SetEvent(holder.letGo);
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reader, 30000));
  CloseHandle(reader);
  // Once it let go, the next entries rotate; a retry waits a quarter of a second at most.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(S_OK, library_.Send("held", "n", std::to_string(next++).c_str()));
    Sleep(25);
  }
  library_.Unload();
  const std::vector<std::string> files = FilesInOrder("held");
  ASSERT_EQ(2u, files.size());
  EXPECT_GT(ReadAll(files[0]).size(), 2u * 1024 * 1024) << "the deferred file kept growing";
  const std::vector<long> numbers = Numbers(files);
  ASSERT_EQ(static_cast<size_t>(next), numbers.size());
  for (long i = 0; i < next; ++i) ASSERT_EQ(i, numbers[i]);
  EXPECT_EQ("1", Counter("held", "rotations"));
  EXPECT_EQ("1", Counter("held", "rotate-deferred"));
  EXPECT_EQ("0", Counter("held", "deleted-files"));
}

TEST_F(FileRotationTest, AFileEndingInsideALineGetsALineEndBeforeTheNextEntry) {
  CreateDirectoryA((folder_ + "\\logs").c_str(), nullptr);
  WriteText(folder_ + "\\logs\\part.log", "x\tpart\tcut off");
  WriteText(folder_ + "\\logs\\whole.log", "x\twhole\tended\r\n");
  Load();
  ASSERT_EQ(S_OK, library_.Send("part", "next", "the next entry"));
  ASSERT_EQ(S_OK, library_.Send("whole", "next", "the next entry"));
  library_.Unload();
  const std::vector<std::string> part = Lines(ReadAll(folder_ + "\\logs\\part.log"));
  ASSERT_EQ(2u, part.size());
  EXPECT_EQ("x\tpart\tcut off", part[0]);
  EXPECT_NE(std::string::npos, part[1].find("Z\tnext\tthe next entry")) << part[1];
  EXPECT_EQ("1", Counter("part", "cut-lines"));
  EXPECT_EQ(2u, Lines(ReadAll(folder_ + "\\logs\\whole.log")).size());
  EXPECT_EQ("0", Counter("whole", "cut-lines"));
}

// With %NAME% in a rotating sink's file name, a destination whose file would read as a rotated
// file of another destination's ("orders.20261225-101010.log" beside "orders.log") is refused and
// gets no file, so that retention for "orders" can never delete a live log; the names that only
// come close keep their files through that retention.
TEST_F(FileRotationTest, ADestinationWhoseFileLooksRotatedIsRefusedSoRetentionDeletesNoLiveLog) {
  struct Case {
    const char* name;
    bool refused;
  };
  const Case cases[] = {
      {"orders.20261225-101010", true},       {"orders.20261225-101010-2", true},
      {"Orders.20200101-000000-17", true},    {"x.99999999-999999", true},
      {"orders", false},                      {"orders.20261225-101010.eu", false},
      {"orders.2026122-101010", false},       {"orders-20261225-101010", false},
      {"orders.20261225-101010x", false},     {"orders.20261225-101010-", false},
      {"20261225-101010", false},
  };
  std::string destinations = "[destinations]\r\n";
  for (const Case& c : cases) destinations += std::string(c.name) + "=files\r\n";
  Configure(destinations +
            "[sink:files]\r\ntype=file\r\npath=logs\\%NAME%.log\r\nrotate-size-mb=1\r\nkeep-files=1\r\n");
  Load();
  for (const Case& c : cases) {
    const HRESULT hr = library_.Send(c.name, "d", "first");
    EXPECT_EQ(c.refused, FAILED(hr)) << c.name << " 0x" << std::hex << hr;
  }
  // Three rotations of "orders", each followed by retention keeping one rotated file.
  const std::string filler(1000, 'z');
  for (int i = 0; i < 3300; ++i) ASSERT_EQ(S_OK, library_.Send("orders", "n", filler.c_str())) << i;
  library_.Unload();
  EXPECT_GE(CounterNumber("files/orders", "rotations"), 3u);
  EXPECT_EQ(CounterNumber("files/orders", "rotations") - 1, CounterNumber("files/orders", "deleted-files"));
  for (const Case& c : cases) {
    const std::string record = std::string("files/") + c.name;
    if (c.refused) {
      EXPECT_EQ("1", Counter(record, "refused")) << c.name;
      EXPECT_NE(std::string::npos, Counter(record, "error").find("would look like a rotated file")) << c.name;
      EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((folder_ + "\\logs\\" + c.name + ".log").c_str()))
          << c.name;
    } else {
      EXPECT_EQ("0", Counter(record, "refused")) << c.name;
      EXPECT_EQ("(missing)", Counter(record, "error")) << c.name;
      if (std::string(c.name) != "orders") {
        EXPECT_EQ("d\tfirst", Lines(ReadAll(folder_ + "\\logs\\" + c.name + ".log")).back().substr(25)) << c.name;
      }
    }
  }
}

}  // namespace

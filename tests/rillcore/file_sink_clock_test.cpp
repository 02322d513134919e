// A file sink compiled in, with a clock of the test's own: rotation at UTC hour and day
// boundaries, at the first entry after a boundary passed while nothing ran, and the age limit of
// retention, all without waiting for an hour to pass.
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rillcore/time_source.h"
#include "rillcore/sinks/file/file_sink.h"
#include "rillcore/text/text_encoding.h"
#include "tests/rillcore/test_files.h"
#include "tests/rillcore/utc_ticks.h"

namespace jotrelay {
namespace {

class TestTime final : public TimeSource {
 public:
  FILETIME Now() override { return FileTimeOf(now); }
  ULONGLONG now = 0;
};

class FileSinkClockTest : public testing::Test {
 protected:
  void SetUp() override {
    PrepareTextEncoding();
    ASSERT_NO_FATAL_FAILURE(MakeScratchFolder(
        std::string("FileSinkClock_") + testing::UnitTest::GetInstance()->current_test_info()->name(), &folder_));
    path_ = folder_ + "\\t.log";
  }
  void TearDown() override { RemoveTree(folder_); }

  void Open(const RotationSettings& settings) {
    sink_.reset(new FileSink());
    ASSERT_EQ(S_OK, sink_->Initialize(path_.c_str(), settings, &clock_));
  }
  void Write(ULONGLONG at, const char* payload) {
    clock_.now = at;
    Entry entry = {"d", 1, true, payload, static_cast<DWORD>(strlen(payload)), FileTimeOf(at)};
    ASSERT_EQ(S_OK, sink_->Deliver(entry, counters_)) << payload;
  }
  // The payloads of a file's lines.
  std::vector<std::string> Payloads(const std::string& name) {
    std::vector<std::string> payloads;
    for (const std::string& line : Lines(ReadAll(folder_ + "\\" + name))) payloads.push_back(line.substr(line.rfind('\t') + 1));
    return payloads;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names = FilesUnder(folder_);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
  std::string path_;
  TestTime clock_;
  std::unique_ptr<FileSink> sink_;
  SinkCounters counters_;
};

TEST_F(FileSinkClockTest, RotatesBeforeTheFirstEntryOfAnotherUtcHourOrDay) {
  struct Step {
    ULONGLONG at;
    const char* payload;
  };
  struct Case {
    const char* name;
    RotateEvery every;
    std::vector<Step> steps;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> payloads;  // per name, in the order of names
  };
  const Case kCases[] = {
      {"hour",
       RotateEvery::kHour,
       {{TicksAt(2030, 1, 1, 10, 59, 59, 900), "a"},
        {TicksAt(2030, 1, 1, 11, 0, 0, 100), "b"},
        {TicksAt(2030, 1, 1, 11, 59, 59), "c"},
        {TicksAt(2030, 1, 1, 13, 30, 0), "d"}},
       {"t.20300101-110000.log", "t.20300101-133000.log", "t.log"},
       {{"a"}, {"b", "c"}, {"d"}}},
      {"day",
       RotateEvery::kDay,
       {{TicksAt(2030, 1, 1, 0, 0, 0), "a"},
        {TicksAt(2030, 1, 1, 23, 59, 59), "b"},
        {TicksAt(2030, 1, 2, 0, 0, 1), "c"},
        {TicksAt(2030, 1, 2, 0, 0, 1, 500), "d"}},
       {"t.20300102-000001.log", "t.log"},
       {{"a", "b"}, {"c", "d"}}},
      {"never",
       RotateEvery::kNever,
       {{TicksAt(2030, 1, 1, 0, 0, 0), "a"}, {TicksAt(2030, 5, 1, 0, 0, 0), "b"}},
       {"t.log"},
       {{"a", "b"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoveTree(folder_);
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
    counters_ = SinkCounters();
    RotationSettings settings;
    settings.every = c.every;
    ASSERT_NO_FATAL_FAILURE(Open(settings));
    for (const Step& step : c.steps) ASSERT_NO_FATAL_FAILURE(Write(step.at, step.payload));
    sink_.reset();
    EXPECT_EQ(c.names, Names());
    for (size_t i = 0; i < c.names.size() && i < c.payloads.size(); ++i) EXPECT_EQ(c.payloads[i], Payloads(c.names[i]));
    EXPECT_EQ(c.names.size() - 1, counters_.rotations);
  }
}

TEST_F(FileSinkClockTest, AServerThatWasDownAtTheBoundaryRotatesAtItsFirstEntry) {
  WriteText(path_, "2030-01-01T10:30:00.000Z\td\tbefore\r\n");
  {
    OwnedFile file(CreateFileA(path_.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file.valid());
    const FILETIME written = FileTimeOf(TicksAt(2030, 1, 1, 10, 30, 0));
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &written));
  }
  RotationSettings settings;
  settings.every = RotateEvery::kHour;
  ASSERT_NO_FATAL_FAILURE(Open(settings));
  ASSERT_NO_FATAL_FAILURE(Write(TicksAt(2030, 1, 1, 12, 5, 0), "after"));
  sink_.reset();
  EXPECT_EQ((std::vector<std::string>{"t.20300101-120500.log", "t.log"}), Names());
  EXPECT_EQ(std::vector<std::string>{"before"}, Payloads("t.20300101-120500.log"));
  EXPECT_EQ(std::vector<std::string>{"after"}, Payloads("t.log"));
}

TEST_F(FileSinkClockTest, KeepDaysCountsFromTheNamesTimeAtOpeningAndAtEachRotation) {
  for (const char* name : {"t.20291220-000000.log", "t.20291225-000000.log", "t.20291225-000000-2.log",
                           "t.20291230-120000.log"}) {
    WriteText(folder_ + "\\" + name, "old\r\n");
  }
  RotationSettings settings;
  settings.every = RotateEvery::kDay;
  settings.keepDays = 7;
  ASSERT_NO_FATAL_FAILURE(Open(settings));
  // Opening (at the first entry) deletes what is more than 7 days old by its name: the 20th;
  // the 25th is an hour short of it.
  ASSERT_NO_FATAL_FAILURE(Write(TicksAt(2029, 12, 31, 23, 0, 0), "a"));
  EXPECT_EQ(1u, counters_.deletedFiles);
  EXPECT_EQ((std::vector<std::string>{"t.20291225-000000-2.log", "t.20291225-000000.log", "t.20291230-120000.log", "t.log"}),
            Names());
  // Seven days and a second after the 25th began: the day's rotation takes both its files.
  ASSERT_NO_FATAL_FAILURE(Write(TicksAt(2030, 1, 1, 0, 0, 1), "b"));
  EXPECT_EQ(1u, counters_.rotations);
  EXPECT_EQ(3u, counters_.deletedFiles);
  EXPECT_EQ((std::vector<std::string>{"t.20291230-120000.log", "t.20300101-000001.log", "t.log"}), Names());
}

}  // namespace
}  // namespace jotrelay

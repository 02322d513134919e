// Rotated file names and retention, compiled in, against real folders.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/unique_handle.h"
#include "rillcore/time_source.h"
#include "rillcore/sinks/file/retention.h"
#include "rillcore/sinks/file/rotation_names.h"
#include "tests/rillcore/test_files.h"
#include "tests/rillcore/utc_ticks.h"

namespace jotrelay {
namespace {

LogPathParts Parts(const char* path) {
  LogPathParts parts;
  EXPECT_TRUE(SplitLogPath(path, &parts)) << path;
  return parts;
}

TEST(RotationNames, SplitsFolderStemAndExtension) {
  struct Case {
    const char* path;
    const char* folder;
    const char* stem;
    const char* extension;
  };
  const Case kCases[] = {
      {"C:\\data\\logs\\orders.log", "C:\\data\\logs\\", "orders", ".log"},
      {"C:\\data\\logs\\orders.app.txt", "C:\\data\\logs\\", "orders.app", ".txt"},
      {"C:\\data\\orders", "C:\\data\\", "orders", ""},
      {"\\\\server\\share\\.log", "\\\\server\\share\\", ".log", ""},
      {"C:orders.log", "C:", "orders", ".log"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const LogPathParts parts = Parts(c.path);
    EXPECT_STREQ(c.folder, parts.folder);
    EXPECT_STREQ(c.stem, parts.stem);
    EXPECT_STREQ(c.extension, parts.extension);
  }
  LogPathParts parts;
  EXPECT_FALSE(SplitLogPath("C:\\data\\", &parts));
}

TEST(RotationNames, FormatsUtcSecondAndPlace) {
  const LogPathParts parts = Parts("C:\\logs\\orders.log");
  char path[MAX_PATH * 4];
  ASSERT_TRUE(FormatRotatedPath(parts, TicksAt(2026, 12, 25, 21, 32, 7, 999), 1, path, sizeof(path)));
  EXPECT_STREQ("C:\\logs\\orders.20261225-213207.log", path);
  ASSERT_TRUE(FormatRotatedPath(parts, TicksAt(2026, 1, 2, 3, 4, 5), 12, path, sizeof(path)));
  EXPECT_STREQ("C:\\logs\\orders.20260102-030405-12.log", path);
  EXPECT_FALSE(FormatRotatedPath(parts, TicksAt(2026, 1, 2, 3, 4, 5), 1, path, 20));
}

TEST(RotationNames, TellsTheLogsOwnRotatedNamesFromEveryOtherName) {
  struct Case {
    const char* name;
    bool matches;
    DWORD suffix;
  };
  const Case kCases[] = {
      {"orders.20261225-213207.log", true, 1},
      {"orders.20261225-213207-2.log", true, 2},
      {"orders.20261225-213207-17.log", true, 17},
      {"ORDERS.20261225-213207.LOG", true, 1},  // the file system matches without case
      {"orders.log", false, 0},
      {"orders.20261225-213207.log.bak", false, 0},
      {"orders.20261225-213207.txt", false, 0},
      {"orders.20261225-213207", false, 0},
      {"orders.20261225-213207-1.log", false, 0},   // place 1 has no suffix
      {"orders.20261225-213207-02.log", false, 0},  // not the form we write
      {"orders.20261225-213207-.log", false, 0},
      {"orders.20261225-213207-2x.log", false, 0},
      {"orders.2026122-213207.log", false, 0},
      {"orders.20261225213207.log", false, 0},
      {"orders.20261325-213207.log", false, 0},  // month 13
      {"orders.20260230-213207.log", false, 0},  // 30 February
      {"orders.20261225-243207.log", false, 0},
      {"orders.20261225-213260.log", false, 0},
      {"orders-x.20261225-213207.log", false, 0},
      {"orders.x.20261225-213207.log", false, 0},
      {"order.20261225-213207.log", false, 0},
      {"xorders.20261225-213207.log", false, 0},
      {"orders.20261225-213207.log.20261225-213207.log", false, 0},
  };
  const LogPathParts parts = Parts("C:\\logs\\orders.log");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RotatedName name = {};
    ASSERT_EQ(c.matches, ParseRotatedName(parts, c.name, &name));
    if (!c.matches) continue;
    EXPECT_EQ(TicksAt(2026, 12, 25, 21, 32, 7), name.second);
    EXPECT_EQ(c.suffix, name.suffix);
  }
}

TEST(RotationNames, ReadsBackWhatItWrites) {
  const LogPathParts parts = Parts("C:\\logs\\a.b.log");
  for (DWORD suffix : {1u, 2u, 9u, 10u, 123456u}) {
    char path[MAX_PATH * 4];
    const ULONGLONG time = TicksAt(2024, 2, 29, 23, 59, 59, 500);
    ASSERT_TRUE(FormatRotatedPath(parts, time, suffix, path, sizeof(path)));
    RotatedName name = {};
    ASSERT_TRUE(ParseRotatedName(parts, path + strlen(parts.folder), &name)) << path;
    EXPECT_EQ(time - time % kTicksPerSecond, name.second);
    EXPECT_EQ(suffix, name.suffix);
  }
}

TEST(RotationNames, RetentionChoosesBeyondTheCountAndBeyondTheAgeOldestFirst) {
  const ULONGLONG now = TicksAt(2026, 12, 25, 12, 0, 0);
  // Oldest first, as listed.
  const RotatedName files[] = {
      {TicksAt(2026, 12, 20, 11, 59, 59), 1},  // 5 days and a second
      {TicksAt(2026, 12, 22, 12, 0, 0), 1},    // exactly 3 days
      {TicksAt(2026, 12, 22, 12, 0, 0), 2},
      {TicksAt(2026, 12, 24, 12, 0, 1), 1},  // under a day
      {TicksAt(2026, 12, 25, 11, 0, 0), 1},
  };
  struct Case {
    const char* name;
    DWORD keepFiles;
    DWORD keepDays;
    std::vector<bool> expired;
  };
  const Case kCases[] = {
      {"count only", 2, 0, {true, true, true, false, false}},
      {"count beyond the files", 10, 0, {false, false, false, false, false}},
      {"keep one", 1, 0, {true, true, true, true, false}},
      {"3 days: exactly 3 days is kept", 10, 3, {true, false, false, false, false}},
      {"1 day", 10, 1, {true, true, true, false, false}},
      {"count and age together", 4, 5, {true, false, false, false, false}},
      {"age and count together", 2, 4, {true, true, true, false, false}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool expired[5] = {};
    const DWORD chosen = ChooseExpired(files, 5, c.keepFiles, c.keepDays, now, expired);
    EXPECT_EQ(std::vector<bool>(expired, expired + 5), c.expired);
    EXPECT_EQ(static_cast<DWORD>(std::count(c.expired.begin(), c.expired.end(), true)), chosen);
  }
}

class RotationFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeScratchFolder(testing::UnitTest::GetInstance()->current_test_info()->name(), &folder_));
    active_ = folder_ + "\\orders.log";
    ASSERT_TRUE(SplitLogPath(active_.c_str(), &parts_));
  }
  void TearDown() override { RemoveTree(folder_); }
  void Touch(const std::string& name, const std::string& text = "x\r\n") { WriteText(folder_ + "\\" + name, text); }
  std::vector<std::string> Names() {
    std::vector<std::string> names = FilesUnder(folder_);
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string folder_;
  std::string active_;
  LogPathParts parts_;
};

TEST_F(RotationFolderTest, RetentionNeverTouchesForeignFiles) {
  const std::vector<std::string> foreign = {
      "orders.log",      "orders.20200101-000000.log.bak", "orders.20200101-000000.txt", "other.20200101-000000.log",
      "orders.2020-01-01.log", "orders.20200101-000000-1.log", "orders.20200101-000000-02.log", "orders.old.log",
      "xorders.20200101-000000.log", "readme.txt"};
  for (const std::string& name : foreign) Touch(name);
  ASSERT_TRUE(CreateDirectoryA((folder_ + "\\orders.20190101-000000.log").c_str(), nullptr));
  Touch("orders.20200101-000000.log");
  Touch("Orders.20200102-000000.LOG");
  Touch("orders.20200102-000000-2.log");
  Touch("orders.20200103-000000.log");
  DWORD deleted = 0;
  ASSERT_EQ(S_OK, ApplyRetention(parts_, 1, 0, TicksAt(2026, 1, 1, 0, 0, 0), &deleted));
  EXPECT_EQ(3u, deleted);
  std::vector<std::string> expected = foreign;
  expected.push_back("orders.20200103-000000.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, Names());
  EXPECT_TRUE(Exists(folder_ + "\\orders.20190101-000000.log"));
  // An age limit takes the newest too once it is old enough; the foreign files still stay.
  ASSERT_EQ(S_OK, ApplyRetention(parts_, 1, 1, TicksAt(2026, 1, 1, 0, 0, 0), &deleted));
  EXPECT_EQ(1u, deleted);
  expected.erase(std::find(expected.begin(), expected.end(), "orders.20200103-000000.log"));
  EXPECT_EQ(expected, Names());
}

TEST_F(RotationFolderTest, RenamesToTheNextPlaceInItsSecond) {
  const ULONGLONG second = TicksAt(2026, 12, 25, 21, 32, 7);
  const std::vector<std::pair<ULONGLONG, std::string>> steps = {
      {second + 1000, "orders.20261225-213207.log"},
      {second + 5000000, "orders.20261225-213207-2.log"},
      {second + 9999999, "orders.20261225-213207-3.log"},
      {second + kTicksPerSecond, "orders.20261225-213208.log"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].second);
    Touch("orders.log", "entry " + std::to_string(i) + "\r\n");
    ASSERT_EQ(S_OK, RenameToRotated(active_.c_str(), parts_, steps[i].first));
    EXPECT_EQ("entry " + std::to_string(i) + "\r\n", ReadAll(folder_ + "\\" + steps[i].second));
    EXPECT_FALSE(Exists(active_));
  }
  // A gap left by retention is not filled: the new place is one more than the highest.
  ASSERT_TRUE(DeleteFileA((folder_ + "\\orders.20261225-213207-2.log").c_str()));
  ASSERT_TRUE(DeleteFileA((folder_ + "\\orders.20261225-213207.log").c_str()));
  Touch("orders.log", "late\r\n");
  ASSERT_EQ(S_OK, RenameToRotated(active_.c_str(), parts_, second + 1));
  EXPECT_EQ("late\r\n", ReadAll(folder_ + "\\orders.20261225-213207-4.log"));
}

TEST_F(RotationFolderTest, AReaderWithoutDeleteSharingHoldsTheNameAndOneWithItDoesNot) {
  Touch("orders.log", "kept\r\n");
  const ULONGLONG now = TicksAt(2026, 12, 25, 21, 32, 7);
  {
    OwnedFile reader(CreateFileA(active_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(reader.valid()) << GetLastError();
    const HRESULT hr = RenameToRotated(active_.c_str(), parts_, now);
    EXPECT_TRUE(hr == HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) || hr == HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))
        << std::hex << hr;
    EXPECT_EQ("kept\r\n", ReadAll(active_));
  }
  {
    OwnedFile follower(CreateFileA(active_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(follower.valid()) << GetLastError();
    EXPECT_EQ(S_OK, RenameToRotated(active_.c_str(), parts_, now));
  }
  EXPECT_EQ("kept\r\n", ReadAll(folder_ + "\\orders.20261225-213207.log"));
}

}  // namespace
}  // namespace jotrelay

#include "registration/reg_key.h"

#include <cstdlib>
#include <string>

#include "tests/registration/scratch_root.h"

using namespace jotrelay;


namespace {

class RegKeyTest : public ScratchRoot {};

TEST_F(RegKeyTest, CloseTwiceMakesNoSecondPlatformCall) {
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(classes(), "k"));
  const LONG closedBefore = RegKey::KeysClosed();
  EXPECT_EQ(ERROR_SUCCESS, key.Close());
  EXPECT_EQ(ERROR_SUCCESS, key.Close());
  EXPECT_EQ(closedBefore + 1, RegKey::KeysClosed());
  EXPECT_EQ(nullptr, key.handle());
}

TEST_F(RegKeyTest, FailedOpenKeepsTheHeldHandleUsable) {
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(classes(), "held"));
  const HKEY held = key.handle();
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, key.Open(classes(), "missing", KEY_ALL_ACCESS));
  EXPECT_EQ(held, key.handle());
  EXPECT_EQ(ERROR_SUCCESS, key.SetStringValue("still", "v"));
  EXPECT_EQ((std::vector<std::string>{"HKCR", "HKCR\\held", "HKCR\\held [v] = sz:still"}), Classes());
}

TEST_F(RegKeyTest, CreateReportsItsDisposition) {
  RegKey key;
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(classes(), "k", nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                      &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_CREATED_NEW_KEY), disposition);
  ASSERT_EQ(ERROR_SUCCESS, key.Create(classes(), "k", nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                      &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
}

TEST_F(RegKeyTest, ABorrowedKeyIsNeverClosed) {
  const LONG closedBefore = RegKey::KeysClosed();
  {
    const BorrowedKey lent(classes());
    EXPECT_EQ(ERROR_SUCCESS, lent.SetDwordValue(7, "n"));
    const BorrowedKey copy = lent;  // a copy is the same loan
    EXPECT_EQ(classes(), copy.handle());
  }
  EXPECT_EQ(closedBefore, RegKey::KeysClosed());
  // Still open and usable by its owner.
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(classes(), "after", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2));
  EXPECT_EQ((std::vector<std::string>{"HKCR", "HKCR [after] = sz:x", "HKCR [n] = dword:7"}), Classes());
}

TEST_F(RegKeyTest, AnOwnerLendsItsKeyAndStillClosesItOnce) {
  const LONG closedBefore = RegKey::KeysClosed();
  {
    RegKey key;
    ASSERT_EQ(ERROR_SUCCESS, key.Create(classes(), "k"));
    EXPECT_EQ(ERROR_SUCCESS, key.borrow().SetStringValue("v", "lent"));
  }
  EXPECT_EQ(closedBefore + 1, RegKey::KeysClosed());
  EXPECT_EQ((std::vector<std::string>{"HKCR", "HKCR\\k", "HKCR\\k [lent] = sz:v"}), Classes());
}

TEST_F(RegKeyTest, ValuesAreStoredWithTheirTerminator) {
  RegKey key;
  ASSERT_EQ(ERROR_SUCCESS, key.Create(classes(), "k"));
  EXPECT_EQ(ERROR_SUCCESS, key.SetStringValue("", nullptr));
  EXPECT_EQ(ERROR_SUCCESS, key.SetStringValue("text", "named"));
  EXPECT_EQ(ERROR_SUCCESS, key.SetDwordValue(0xFFFFFFF9u, "number"));
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key.handle(), nullptr, nullptr, &type, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ(1u, size);
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key.handle(), "named", nullptr, &type, nullptr, &size));
  EXPECT_EQ(5u, size);
  EXPECT_EQ((std::vector<std::string>{"HKCR", "HKCR\\k", "HKCR\\k [] = sz:", "HKCR\\k [named] = sz:text",
                                      "HKCR\\k [number] = dword:4294967289"}),
            Classes());
}

TEST_F(RegKeyTest, DeleteTreeRemovesEveryLevelWithItsValues) {
  MakeKey("top\\a\\b\\c", "deep");
  MakeKey("top\\a\\b2");
  SetValue("top\\a", "v", "x");
  MakeKey("sibling");
  const BorrowedKey lent(classes());
  EXPECT_EQ(ERROR_SUCCESS, lent.DeleteTree("top"));
  EXPECT_EQ((std::vector<std::string>{"HKCR", "HKCR\\sibling"}), Classes());
}

TEST_F(RegKeyTest, DeleteTreeOfAMissingKeyReturnsTheOpenError) {
  MakeKey("present");
  const BorrowedKey lent(classes());
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, lent.DeleteTree("absent"));
  EXPECT_EQ((std::vector<std::string>{"HKCR", "HKCR\\present"}), Classes());
}

// A name of 255 characters in a double-byte code page takes 510 bytes; the tree must still go.
TEST_F(RegKeyTest, DeleteTreeTakesTheLongestDoubleByteNames) {
  if (GetACP() != 932) {
    ASSERT_EQ(nullptr, getenv("JOTRELAY_REQUIRE_DBCS")) << "the Japanese locale did not take: code page " << GetACP();
    GTEST_SKIP() << "needs the Japanese ANSI code page (JOTRELAY_LANG=ja_JP.UTF-8)";
  }
  std::wstring wide(255, L'\x8868');  // a character of two bytes in code page 932
  HKEY top = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(classes(), L"top", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &top, nullptr));
  HKEY child = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(top, wide.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr));
  RegCloseKey(child);
  RegCloseKey(top);
  const BorrowedKey lent(classes());
  EXPECT_EQ(ERROR_SUCCESS, lent.DeleteTree("top"));
  EXPECT_FALSE(KeyExists(classes(), "top"));
}

struct ValuesCase {
  const char* name;
  bool defaultValue;
  const char* defaultText;  // written as REG_SZ when defaultValue
  int namedValues;
  bool expected;
};

TEST_F(RegKeyTest, KeyHasExtraValuesTable) {
  const ValuesCase cases[] = {
      {"no values", false, "", 0, false},
      {"non-empty default only", true, "text", 0, false},
      {"one named value", false, "", 1, true},
      {"default and a named value", true, "text", 1, true},
      {"two named values", false, "", 2, true},
  };
  int index = 0;
  for (const ValuesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "k" + std::to_string(index++);
    MakeKey(name.c_str());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(classes(), name.c_str(), 0, KEY_ALL_ACCESS, &key));
    if (c.defaultValue) RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(c.defaultText), 5);
    for (int i = 0; i < c.namedValues; ++i) {
      const std::string value = "v" + std::to_string(i);
      RegSetValueExA(key, value.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
    }
    EXPECT_EQ(c.expected, KeyHasExtraValues(key));
    EXPECT_FALSE(KeyHasSubkeys(key));
    RegCloseKey(key);
  }
}

TEST_F(RegKeyTest, AnEmptyDefaultValueCountsAsExtra) {
  MakeKey("k");
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(classes(), "k", 0, KEY_ALL_ACCESS, &key));
  RegSetValueExA(key, nullptr, 0, REG_BINARY, nullptr, 0);
  EXPECT_TRUE(KeyHasExtraValues(key));
  RegCloseKey(key);
}

TEST_F(RegKeyTest, ProbesAnswerFalseForABadKey) {
  MakeKey("parent\\child");
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(classes(), "parent", 0, KEY_ALL_ACCESS, &key));
  EXPECT_TRUE(KeyHasSubkeys(key));
  RegCloseKey(key);
  EXPECT_FALSE(KeyHasSubkeys(nullptr));
  EXPECT_FALSE(KeyHasExtraValues(nullptr));
}

}  // namespace

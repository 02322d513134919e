// Runs under a double-byte ANSI code page (932): the 4090-byte rule counts narrow bytes, and no
// conversion is cut inside a character or overflows.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "forwarding/log_entry.h"
#include "tests/forwarding/delivery_fixture.h"

using namespace jotrelay;


namespace {

constexpr wchar_t kNaka = L'\x4e2d';  // two bytes in code page 932: 0x92 0x86
const std::string kNakaBytes = "\x92\x86";

std::string Repeat(const std::string& text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

TEST(DoubleByteCodePage, IsInEffect) { ASSERT_EQ(932u, GetACP()) << "JOTRELAY_LANG=ja_JP.UTF-8"; }

TEST(DoubleByteCodePage, TheLimitCountsNarrowBytes) {
  struct Case {
    const char* name;
    std::wstring source;
    bool kept;
    std::string narrow;
  };
  const Case kCases[] = {
      {"2044 double-byte characters: 4088 bytes", std::wstring(2044, kNaka), true, Repeat(kNakaBytes, 2044)},
      {"one byte and 2044 double-byte: 4089 bytes", L"a" + std::wstring(2044, kNaka), true,
       "a" + Repeat(kNakaBytes, 2044)},
      {"2045 double-byte characters: 4090 bytes", std::wstring(2045, kNaka), false, ""},
      {"3000 double-byte characters, fewer than 4090 wide", std::wstring(3000, kNaka), false, ""},
      {"half-width katakana: one byte each", std::wstring(4089, L'\xff71'), true, std::string(4089, '\xb1')},
      {"outside the code page: best fit", L"\x00e9", true, "e"},
      {"outside the code page: default character", L"\x0e01", true, "?"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogEntry* entry = nullptr;
    ASSERT_EQ(S_OK, LogEntry::CreateFromWide(L"d", c.source.c_str(), nullptr, &entry));
    if (c.kept) {
      ASSERT_NE(nullptr, entry->detail);
      EXPECT_EQ(c.narrow, std::string(entry->detail));
    } else {
      EXPECT_EQ(nullptr, entry->detail);
    }
    EXPECT_STREQ("d", entry->destination);
    LogEntry::Destroy(entry);
  }
}

TEST_F(DeliveryTest, DoubleByteTextReachesTheHelperAsItsBytes) {
  {
    TestRelay relay;
    EXPECT_EQ(S_OK, relay.Submit(Destination(), L"\x65e5\x672c", std::wstring(2044, kNaka)));
  }
  ASSERT_TRUE(WaitForQuit(20000));
  const std::vector<RecordedCall> calls = ReadRecord(tag_);
  ASSERT_EQ(6u, calls.size());
  EXPECT_EQ((std::vector<std::optional<std::string>>{Repeat(kNakaBytes, 2044), "4088"}), calls[1].args);
  EXPECT_EQ((std::vector<std::optional<std::string>>{std::string("\x93\xfa\x96\x7b")}), calls[3].args);
}

}  // namespace

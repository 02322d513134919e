// Runs with the servers' manifest, so the ANSI code page is UTF-8 (65001), as in jotrelay.exe:
// the field limit counts UTF-8 bytes, and the delivery library carries UTF-8 to the file sink
// and to rsyslogd byte for byte. (The 1252 and 932 paths are tested by the programs without the
// manifest.)
#include <gtest/gtest.h>

#include <string>

#include "forwarding/log_entry.h"
#include "tests/rillcore/rillcore_fixture.h"

using namespace jotrelay;


namespace {

const char kText[] = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 \xC3\xA9";  // 日本語 😀 é
const wchar_t kWideText[] = L"\x65E5\x672C\x8A9E \xD83D\xDE00 \xE9";

TEST(Utf8CodePage, IsInEffect) { ASSERT_EQ(65001u, GetACP()) << "the manifest asks for UTF-8"; }

TEST(Utf8CodePage, TheFieldLimitCountsUtf8Bytes) {
  std::wstring emoji;
  for (int i = 0; i < 1022; ++i) emoji += L"\xD83D\xDE00";
  struct Case {
    const char* name;
    std::wstring source;
    bool kept;
  };
  const Case cases[] = {
      {"4089 ASCII bytes are kept", std::wstring(4089, L'a'), true},
      {"4090 ASCII bytes are dropped", std::wstring(4090, L'a'), false},
      {"1363 three-byte characters (4089 bytes) are kept", std::wstring(1363, L'\x4E2D'), true},
      {"1364 three-byte characters (4092 bytes) are dropped", std::wstring(1364, L'\x4E2D'), false},
      {"1022 emoji (4088 bytes) and one letter are kept", emoji + L"a", true},
      {"1022 emoji and two letters (4090 bytes) are dropped", emoji + L"ab", false},
      {"text outside every legacy code page", kWideText, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogEntry* entry = nullptr;
    ASSERT_EQ(S_OK, LogEntry::CreateFromWide(L"d", c.source.c_str(), c.source.c_str(), &entry));
    if (c.kept) {
      ASSERT_NE(nullptr, entry->payload);
      const int size = WideCharToMultiByte(CP_UTF8, 0, c.source.c_str(), -1, nullptr, 0, nullptr, nullptr);
      std::string utf8(static_cast<size_t>(size - 1), '\0');
      WideCharToMultiByte(CP_UTF8, 0, c.source.c_str(), -1, &utf8[0], size, nullptr, nullptr);
      EXPECT_EQ(utf8, entry->payload);
    } else {
      EXPECT_EQ(nullptr, entry->payload);
    }
    LogEntry::Destroy(entry);
  }
}

// "YYYY-MM-DDThh:mm:ss.mmmZ<TAB>" and the rest of each line.
std::vector<std::string> AfterTimestamps(const std::string& text) {
  std::vector<std::string> rest;
  for (const std::string& line : Lines(text)) rest.push_back(line.size() > 25 ? line.substr(25) : "(short) " + line);
  return rest;
}

TEST_F(RillcoreTest, Utf8TextReachesTheFileSinkByteForByte) {
  Load();
  struct Case {
    const char* name;
    const char* detail;
    const char* payload;
    std::string line;  // after the timestamp
  };
  const Case cases[] = {
      {"CJK, emoji and accents", "d\xC3\xA9tail", kText, std::string("d\xC3\xA9tail\t") + kText},
      {"escapes still apply", "a\tb", "c\\d\r\n\x01\xC3\xA9", "a\\tb\tc\\\\d\\r\\n\\x01\xC3\xA9"},
      {"bytes that are not UTF-8 become U+FFFD", "x", "a\xFF" "b\x80" "c", "x\ta\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    ASSERT_EQ(S_OK, library_.Send("text", c.detail, c.payload)) << c.name;
    expected.push_back(c.line);
  }
  library_.Unload();
  EXPECT_EQ(expected, AfterTimestamps(ReadAll(folder_ + "\\logs\\text.log")));
}

TEST_F(RillcoreTest, Utf8TextReachesRsyslogByteForByte) {
  std::string udp, tcp;
  ASSERT_TRUE(RsyslogPorts(&udp, &tcp)) << "run through CTest: the rsyslogd fixture writes its ports";
  const std::string appName = "u8" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
  Configure("[destinations]\r\nevents=net\r\n[sink:net]\r\ntype=tcp\r\nhost=127.0.0.1\r\nport=" + tcp +
            "\r\nmax-message=480\r\napp-name=" + appName + "\r\n");
  Load();
  std::string emoji;
  for (int i = 0; i < 200; ++i) emoji += "\xF0\x9F\x98\x80";
  ASSERT_EQ(S_OK, library_.Send("events", "d\xC3\xA9tail", kText));
  ASSERT_EQ(S_OK, library_.Send("events", "cut", emoji.c_str()));
  const std::vector<Received> got = ReceivedFor(appName, 2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("[jotrelay@32473 detail=\"d\xC3\xA9tail\"]", got[0].structuredData);
  EXPECT_EQ(kText, MessageText(got[0].msg));
  const std::string cut = MessageText(got[1].msg);
  EXPECT_GT(cut.size(), 100u);
  EXPECT_EQ(0u, cut.size() % 4) << "cut between characters";
  EXPECT_EQ(emoji.substr(0, cut.size()), cut);
}

}  // namespace

namespace {

// The system's legacy code page here (the prefix's registry says 1252) is not the process's.
TEST_F(RillcoreTest, AnAnsiRillcoreIniIsReadInTheSystemsLegacyCodePage) {
  struct Case {
    const char* name;
    std::string bytes;  // of the path key's value
  };
  const Case cases[] = {
      {"saved as ANSI (1252)", "logs\\caf\xE9-ansi.log"},
      {"saved as UTF-8 without a byte-order mark", "logs\\caf\xC3\xA9-utf8.log"},
      {"saved as UTF-8 with one", "logs\\caf\xC3\xA9-bom.log"},
  };
  const wchar_t* const files[] = {L"caf\xE9-ansi.log", L"caf\xE9-utf8.log", L"caf\xE9-bom.log"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    library_.Unload();
    Configure(std::string(i == 2 ? "\xEF\xBB\xBF" : "") + "[destinations]\r\nd=s\r\n[sink:s]\r\ntype=file\r\npath=" +
              cases[i].bytes + "\r\n");
    Load();
    ASSERT_EQ(S_OK, library_.Send("d", "x", "y"));
    library_.Unload();
    std::wstring path;
    for (char c : folder_) path += static_cast<wchar_t>(static_cast<unsigned char>(c));
    path += L"\\logs\\";
    path += files[i];
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str())) << "no file named caf\\xE9";
  }
}

}  // namespace

/*
 * Checks the two steps that turn a registration script's text into tokens. ExpandReplacements
 * writes a new text in which each %name% reference is replaced by its value, and ReadToken copies
 * one token at a time into the caller's buffer while moving the script position forward. Most
 * checks are table rows of input and expected result. The expansion tests share a registrar that
 * holds the replacements, and memory refusals set through allocation_seam are cleared after each
 * test.
 */
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/memory.h"
#include "registration/resource_registrar.h"
#include "registration/script_registrar.h"

using namespace jotrelay;


namespace {

struct TokenCase {
  const char* name;
  std::string text;
  // A token fits only if its length plus two stays within this size: with 4096, a token of 4094
  // bytes passes and one of 4095 fails.
  int capacity;
  std::vector<std::string> tokens;  // read in order
  HRESULT last;                     // the result of the read after them
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

TEST(ReadToken, Table) {
  const TokenCase cases[] = {
      {"unquoted words", "  alpha\tbeta\r\ngamma ", 4096, {"alpha", "beta", "gamma"}, DISP_E_EXCEPTION},
      {"doubled quote", "'it''s' x", 4096, {"it's", "x"}, DISP_E_EXCEPTION},
      {"quoted blanks and braces", "'a { = } b'", 4096, {"a { = } b"}, DISP_E_EXCEPTION},
      {"quoted then adjoining text", "'a'b", 4096, {"a", "b"}, DISP_E_EXCEPTION},
      {"quotes inside unquoted", "a'b'c", 4096, {"a'b'c"}, DISP_E_EXCEPTION},
      {"empty quoted", "'' x", 4096, {"", "x"}, DISP_E_EXCEPTION},
      {"only doubled quotes", "''''", 4096, {"'"}, DISP_E_EXCEPTION},
      {"unclosed quote", "'abc", 4096, {}, DISP_E_EXCEPTION},
      {"unclosed after doubling", "'ab''", 4096, {}, DISP_E_EXCEPTION},
      {"empty text", "", 4096, {}, DISP_E_EXCEPTION},
      {"whitespace only", " \t\r\n", 4096, {}, DISP_E_EXCEPTION},
      {"form feed is text", "\fa", 4096, {"\fa"}, DISP_E_EXCEPTION},
      {"4094 bytes fit", Repeat('x', 4094), 4096, {Repeat('x', 4094)}, DISP_E_EXCEPTION},
      {"4095 bytes do not", Repeat('x', 4095), 4096, {}, DISP_E_EXCEPTION},
      {"4094 quoted bytes fit", "'" + Repeat('x', 4094) + "'", 4096, {Repeat('x', 4094)}, DISP_E_EXCEPTION},
      {"4095 quoted bytes do not", "'" + Repeat('x', 4095) + "'", 4096, {}, DISP_E_EXCEPTION},
      {"254 bytes of a value name", Repeat('n', 254), 256, {Repeat('n', 254)}, DISP_E_EXCEPTION},
      {"255 bytes of a value name", Repeat('n', 255), 256, {}, DISP_E_EXCEPTION},
      {"258 bytes at the root", Repeat('r', 258), 260, {Repeat('r', 258)}, DISP_E_EXCEPTION},
      {"259 bytes at the root", Repeat('r', 259), 260, {}, DISP_E_EXCEPTION},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptRegistrar script(nullptr);
    script.set_position(c.text.c_str());
    // Filled with '#' so that a token left without its zero byte would run on into the filler and
    // fail the comparison.
    std::vector<char> buffer(c.capacity, '#');
    for (const std::string& expected : c.tokens) {
      // Fatal, because after a failed read the following tokens would be compared from the wrong
      // position.
      ASSERT_EQ(S_OK, script.ReadToken(buffer.data(), c.capacity));
      EXPECT_EQ(expected, std::string(buffer.data()));
    }
    // Running out of text gives the same DISP_E_EXCEPTION as an unclosed quote or an oversized
    // token, so a caller cannot tell the end of the text from an error by this result.
    EXPECT_EQ(c.last, script.ReadToken(buffer.data(), c.capacity));
  }
}

TEST(ReadToken, LeavesTheWhitespaceAfterAnUnquotedToken) {
  ScriptRegistrar script(nullptr);
  const char* text = "abc  def";
  script.set_position(text);
  char token[16];
  ASSERT_EQ(S_OK, script.ReadToken(token, sizeof(token)));
  // The reader stops on the first blank, at offset 3, and SkipBlanks then passes both spaces to
  // offset 5, where "def" starts.
  EXPECT_EQ(text + 3, script.position());
  script.SkipBlanks();
  EXPECT_EQ(text + 5, script.position());
}

class ExpandTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so a refusal cannot leak into the next test.
  void TearDown() override { allocation_seam::Clear(); }

  // Copies the result and frees the block with CoTaskMemFree, since the caller owns it. On failure
  // *expanded keeps what it held.
  HRESULT Expand(const std::string& input, std::string* expanded) {
    ScriptRegistrar script(&registrar_);
    // Starts as a non-null value, so the null check below proves that the failing call itself
    // cleared the pointer.
    char* output = reinterpret_cast<char*>(1);
    const HRESULT hr = script.ExpandReplacements(input.c_str(), &output);
    if (SUCCEEDED(hr)) {
      *expanded = output;
      // The text ends with exactly one zero byte of its own.
      CoTaskMemFree(output);
    } else {
      EXPECT_EQ(nullptr, output) << "a failed pass leaves no output";
    }
    return hr;
  }

  ResourceRegistrar registrar_;
};

struct ExpandCase {
  const char* name;
  std::string input;
  HRESULT result;
  std::string expanded;
};

TEST_F(ExpandTest, Table) {
  ASSERT_EQ(S_OK, registrar_.replacements().Add(L"Module", L"C:\\dir\\jotrelay.exe"));
  // This value holds a percent sign, doubled quotes and a reference, to show that inserted text
  // goes in byte for byte.
  ASSERT_EQ(S_OK, registrar_.replacements().Add(L"Tricky", L"100% 'it''s' %MODULE%"));
  const std::wstring name31(31, L'n');
  const std::wstring name32(32, L'n');
  ASSERT_EQ(S_OK, registrar_.replacements().Add(name31.c_str(), L"thirty-one"));
  // Adding a 32-character name succeeds. Only the reference to it fails, with E_FAIL, where an
  // unknown name gives DISP_E_EXCEPTION.
  ASSERT_EQ(S_OK, registrar_.replacements().Add(name32.c_str(), L"thirty-two"));
  const std::string n31(31, 'n');
  const std::string n32(32, 'n');

  const ExpandCase cases[] = {
      {"no references", "HKCR { a }", S_OK, "HKCR { a }"},
      {"empty script", "", S_OK, ""},
      {"doubled percent", "100%% sure", S_OK, "100% sure"},
      {"four percents", "%%%%", S_OK, "%%"},
      {"module", "'%MODULE%'", S_OK, "'C:\\dir\\jotrelay.exe'"},
      {"any letter case", "%module%|%MoDuLe%", S_OK, "C:\\dir\\jotrelay.exe|C:\\dir\\jotrelay.exe"},
      {"inserted text is not expanded again", "[%Tricky%]", S_OK, "[100% 'it''s' %MODULE%]"},
      {"31-byte name", "%" + n31 + "%", S_OK, "thirty-one"},
      {"32-byte name", "%" + n32 + "%", E_FAIL, ""},
      {"lone percent", "abc %", DISP_E_EXCEPTION, ""},
      {"unclosed name", "%MODULE", DISP_E_EXCEPTION, ""},
      {"unknown name", "%Nobody%", DISP_E_EXCEPTION, ""},
      {"empty text between a doubled pair is an escape", "a%%b", S_OK, "a%b"},
  };
  for (const ExpandCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expanded;
    EXPECT_EQ(c.result, Expand(c.input, &expanded));
    if (SUCCEEDED(c.result)) EXPECT_EQ(c.expanded, expanded);
  }
}

// A long replacement makes the buffer grow many times over from twice the script's length.
TEST_F(ExpandTest, GrowsForLongReplacements) {
  const std::wstring longValue(5000, L'v');
  ASSERT_EQ(S_OK, registrar_.replacements().Add(L"Long", longValue.c_str()));
  std::string expanded;
  // The 16 bytes of script become 2 * (1 + 5000 + 1) = 10004 bytes.
  ASSERT_EQ(S_OK, Expand("<%Long%><%Long%>", &expanded));
  EXPECT_EQ("<" + std::string(5000, 'v') + "><" + std::string(5000, 'v') + ">", expanded);
}

TEST_F(ExpandTest, EmptyScriptExpandsToOneZeroByte) {
  ScriptRegistrar script(&registrar_);
  char* output = nullptr;
  ASSERT_EQ(S_OK, script.ExpandReplacements("", &output));
  ASSERT_NE(nullptr, output);
  EXPECT_EQ('\0', output[0]);
  CoTaskMemFree(output);
}

TEST_F(ExpandTest, RefusedMemoryFailsCleanly) {
  const std::wstring longValue(500, L'v');
  ASSERT_EQ(S_OK, registrar_.replacements().Add(L"Long", longValue.c_str()));
  std::string expanded;
  allocation_seam::RefuseAfter(0, 1);  // the first block
  EXPECT_EQ(E_OUTOFMEMORY, Expand("%Long%", &expanded));
  allocation_seam::RefuseAfter(1, -1);  // every growth after the first block
  EXPECT_EQ(E_OUTOFMEMORY, Expand("%Long%", &expanded));
  // The same registrar must still expand correctly after both refusals, so a failed pass may not
  // spoil the stored replacements.
  allocation_seam::Clear();
  EXPECT_EQ(S_OK, Expand("%Long%", &expanded));
}

}  // namespace

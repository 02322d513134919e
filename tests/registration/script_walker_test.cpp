/*
 * Runs whole registration scripts against a scratch registry root and compares the complete list
 * of keys and values left behind. Run takes a script and a direction, true to register and false
 * to unregister; tests plant keys with MakeKey beforehand and read the outcome through Classes or
 * User. Because the full listing is compared, a leftover key fails a test just as a lacking one
 * does. The cases cover the program's own two scripts, the keywords that alter creation and
 * removal, syntax errors, the undo of a failed block and the limit on nesting.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "tests/registration/scratch_root.h"

namespace {

using Lines = std::vector<std::string>;

const char* const kClsid = "{5D2B9C40-1E7A-4F63-A8D1-3C6E0B9F2471}";
const char* const kAppId = "{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}";

class WalkerTest : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    // The program's own class script needs this replacement, which becomes the LocalServer32 text
    // in the expected list.
    ASSERT_EQ(S_OK, replacements_.replacements().Add(L"Module", L"C:\\bin\\jotrelay.exe"));
  }
};

// Lists the lines in reading order, not in the order of the registry listing, so callers pass the
// result through Sorted before comparing.
Lines ClassScriptKeys(const std::string& module) {
  const std::string clsid = std::string("HKCR\\CLSID\\") + kClsid;
  return Lines{
      "HKCR",
      "HKCR\\CLSID",
      clsid,
      clsid + " [" + "AppID] = sz:" + kAppId,
      clsid + " [] = sz:Jotrelay Class",
      clsid + "\\LocalServer32",
      clsid + "\\LocalServer32 [] = sz:" + module,
      clsid + "\\ProgID",
      clsid + "\\ProgID [] = sz:Jotrelay.Jotrelay.1",
      clsid + "\\Programmable",
      clsid + "\\VersionIndependentProgID",
      clsid + "\\VersionIndependentProgID [] = sz:Jotrelay.Jotrelay",
      "HKCR\\Jotrelay.Jotrelay",
      "HKCR\\Jotrelay.Jotrelay [] = sz:Jotrelay Class",
      "HKCR\\Jotrelay.Jotrelay.1",
      "HKCR\\Jotrelay.Jotrelay.1 [] = sz:Jotrelay Class",
      "HKCR\\Jotrelay.Jotrelay.1\\CLSID",
      std::string("HKCR\\Jotrelay.Jotrelay.1\\CLSID [] = sz:") + kClsid,
      "HKCR\\Jotrelay.Jotrelay\\CurVer",
      "HKCR\\Jotrelay.Jotrelay\\CurVer [] = sz:Jotrelay.Jotrelay.1",
  };
}

// Sorts by byte value, in which '.' comes before the backslash: "Jotrelay.Jotrelay.1" lands ahead
// of "Jotrelay.Jotrelay\CurVer".
Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(WalkerTest, ClassScriptRegistersExactlyItsKeysAndUnregistersToCLSID) {
  const std::string script = OwnScript(101);
  // Pins the exact length, so an edit that changes the script's size must update this number and
  // prompts a look at the expected keys.
  ASSERT_EQ(525u, script.size());
  ASSERT_EQ(S_OK, Run(script.c_str(), true));
  EXPECT_EQ(Sorted(ClassScriptKeys("C:\\bin\\jotrelay.exe")), Classes()) << Joined(Classes());

  ASSERT_EQ(S_OK, Run(script.c_str(), true)) << "registering again";
  EXPECT_EQ(Sorted(ClassScriptKeys("C:\\bin\\jotrelay.exe")), Classes());

  ASSERT_EQ(S_OK, Run(script.c_str(), false));
  // The class's own keys go, but the shared CLSID key stays even though nothing is left in it.
  EXPECT_EQ((Lines{"HKCR", "HKCR\\CLSID"}), Classes()) << Joined(Classes());
  // The second run finds none of the keys, walks their items skipping and changes nothing.
  ASSERT_EQ(S_OK, Run(script.c_str(), false));
  EXPECT_EQ((Lines{"HKCR", "HKCR\\CLSID"}), Classes());
}

TEST_F(WalkerTest, ApplicationIdScriptRegistersExactlyItsKeysAndKeepsAppID) {
  const std::string script = OwnScript(100);
  // The length is pinned here as for the class script.
  ASSERT_EQ(179u, script.size());
  ASSERT_EQ(S_OK, Run(script.c_str(), true));
  const std::string id = std::string("HKCR\\AppID\\") + kAppId;
  EXPECT_EQ(Sorted(Lines{"HKCR", "HKCR\\AppID", id, id + " [] = sz:jotrelay", "HKCR\\AppID\\jotrelay.EXE",
                         std::string("HKCR\\AppID\\jotrelay.EXE [AppID] = sz:") + kAppId}),
            Classes())
      << Joined(Classes());
  ASSERT_EQ(S_OK, Run(script.c_str(), false));
  EXPECT_EQ((Lines{"HKCR", "HKCR\\AppID"}), Classes()) << Joined(Classes());
  ASSERT_EQ(S_OK, Run(script.c_str(), false));
  EXPECT_EQ((Lines{"HKCR", "HKCR\\AppID"}), Classes());
}

TEST_F(WalkerTest, UnregisteringKeepsWhatTheScriptDoesNotDescribe) {
  const std::string script = OwnScript(101);
  MakeKey("CLSID\\{00000000-0000-0000-0000-000000000001}", "other class");
  ASSERT_EQ(S_OK, Run(script.c_str(), true));
  // Added after registration, so the script knows nothing of this subkey when it unregisters.
  MakeKey((std::string("CLSID\\") + kClsid + "\\InprocServer32").c_str(), "not ours");
  ASSERT_EQ(S_OK, Run(script.c_str(), false));
  const std::string clsid = std::string("HKCR\\CLSID\\") + kClsid;
  // The class key survives because it still has a subkey. Its default text stays with it, while
  // the named AppID value is gone: named values are deleted one by one, but default text goes only
  // with its key.
  EXPECT_EQ(Sorted(Lines{"HKCR", "HKCR\\CLSID", "HKCR\\CLSID\\{00000000-0000-0000-0000-000000000001}",
                         "HKCR\\CLSID\\{00000000-0000-0000-0000-000000000001} [] = sz:other class", clsid,
                         clsid + " [] = sz:Jotrelay Class", clsid + "\\InprocServer32", clsid + "\\InprocServer32 [] = sz:not ours"}),
            Classes())
      << Joined(Classes());
}

TEST_F(WalkerTest, ForceRemoveReplacesATreeButNeverANeverDeleteName) {
  MakeKey("Fresh\\stale\\deeper", "old");
  MakeKey("CLSID\\kept", "old");
  MakeKey("TypeLib\\kept");
  // Fresh loses its old subtree and default text before it is created again. CLSID and TypeLib are
  // protected names, matched in any letter case, so ForceRemove leaves their contents alone and
  // "added" simply joins "kept".
  ASSERT_EQ(S_OK, Run("HKCR { ForceRemove Fresh = s new { sub } ForceRemove clsid { added } "
                      "ForceRemove TYPELIB }",
                      true));
  EXPECT_EQ(Sorted(Lines{"HKCR", "HKCR\\Fresh", "HKCR\\Fresh [] = sz:new", "HKCR\\Fresh\\sub", "HKCR\\CLSID",
                         "HKCR\\CLSID\\kept", "HKCR\\CLSID\\kept [] = sz:old", "HKCR\\CLSID\\added",
                         "HKCR\\TypeLib", "HKCR\\TypeLib\\kept"}),
            Classes())
      << Joined(Classes());
}

TEST_F(WalkerTest, DeleteRemovesATreeWithoutCreatingIt) {
  MakeKey("Gone\\child", "x");
  MakeKey("Stays");
  // "Never" does not exist and must not be created. Its "= s skipped" still has to be read past,
  // or "skipped" would be taken for the next key name.
  ASSERT_EQ(S_OK, Run("HKCR { Delete Gone Delete Never = s skipped Stays }", true));
  EXPECT_EQ((Lines{"HKCR", "HKCR\\Stays"}), Classes()) << Joined(Classes());
  // Unregistering walks a Delete item like a plain key item.
  MakeKey("Gone");
  ASSERT_EQ(S_OK, Run("HKCR { Delete Gone }", false));
  EXPECT_EQ((Lines{"HKCR", "HKCR\\Stays"}), Classes());
}

TEST_F(WalkerTest, NoRemoveProtectsTheRestOfItsBlock) {
  ASSERT_EQ(S_OK, Run("HKCR { first NoRemove second third { inner } } HKCR { other }", true));
  // NoRemove lasts until the end of the block it stands in. It does not reach into the nested
  // block of "third", nor into the second HKCR block, so "inner" and "other" are removed.
  ASSERT_EQ(S_OK, Run("HKCR { first NoRemove second third { inner } } HKCR { other }", false));
  // first goes (before the word), second and third stay even though empty; inner goes.
  EXPECT_EQ((Lines{"HKCR", "HKCR\\second", "HKCR\\third"}), Classes()) << Joined(Classes());
}

TEST_F(WalkerTest, EarlyRemovalAndKeysWithFurtherValues) {
  MakeKey("defaultOnly", "some text");
  SetValue("named", "extra", "x");
  MakeKey("named", "d");
  MakeKey("withChild\\unlisted");
  // A differing default text or an unlisted named value does not save a key, but an unlisted
  // subkey does: "named" goes despite "extra", and "withChild" stays. The blocks of absent keys
  // are still read, so that the walk goes on with the items after them.
  ASSERT_EQ(S_OK, Run("HKCR { defaultOnly = s 'other text' { never { deeper } } named missing = s x { y } "
                      "withChild after }",
                      false));
  EXPECT_EQ((Lines{"HKCR", "HKCR\\withChild", "HKCR\\withChild\\unlisted"}), Classes()) << Joined(Classes());
}

TEST_F(WalkerTest, ValuesBelongToTheBlockKey) {
  // Keywords and type letters count in any letter case. "top" stands directly in the root block,
  // so it is written to HKCR itself, and -7 is stored as 2^32 - 7 = 4294967289.
  ASSERT_EQ(S_OK, Run("hkcr { key = S default { VAL n = d 12 val s = s 'text' } Val top = D -7 }", true));
  EXPECT_EQ(Sorted(Lines{"HKCR", "HKCR [top] = dword:4294967289", "HKCR\\key", "HKCR\\key [] = sz:default",
                         "HKCR\\key [n] = dword:12", "HKCR\\key [s] = sz:text"}),
            Classes())
      << Joined(Classes());
  ASSERT_EQ(S_OK, Run("hkcr { key = S default { VAL n = d 12 val s = s 'text' } Val top = D -7 }", false));
  // Unregistering deletes "top" from the root key, which itself stays.
  EXPECT_EQ((Lines{"HKCR"}), Classes()) << Joined(Classes());
}

TEST_F(WalkerTest, BracesAreTheFirstByteOfAToken) {
  // '{' after a opens its block and '}' closes it; {b} follows a block, so it names a key, and
  // {c} directly after that key item opens {b}'s block.
  ASSERT_EQ(S_OK, Run("HKCR '{' a '{' '}' {b} {c} } '}'", true));
  // No key is named {c}, since that token served only as an opening brace.
  EXPECT_EQ(Sorted(Lines{"HKCR", "HKCR\\a", "HKCR\\{b}"}), Classes()) << Joined(Classes());
}

// The stored field counts only in rows that succeed.
struct DwordCase {
  const char* text;
  HRESULT result;
  DWORD stored;
};

// D values take plain decimal integers with an optional sign; anything else fails the walk.
TEST_F(WalkerTest, DwordValuesArePlainDecimalOnly) {
  // The accepted range is that of a signed 32-bit integer, so 2147483647 passes and 2147483648
  // fails although a DWORD could hold it. Quoting keeps the blanks in ' 42 ', and they make it
  // fail.
  const DwordCase cases[] = {
      {"12", S_OK, 12},
      {"-7", S_OK, 0xFFFFFFF9u},
      {"+5", S_OK, 5},
      {"2147483647", S_OK, 2147483647u},
      {"-2147483648", S_OK, 0x80000000u},
      {"0", S_OK, 0},
      {"1.6", DISP_E_EXCEPTION, 0},
      {"&H10", DISP_E_EXCEPTION, 0},
      {"0x10", DISP_E_EXCEPTION, 0},
      {"' 42 '", DISP_E_EXCEPTION, 0},
      {"12abc", DISP_E_EXCEPTION, 0},
      {"''", DISP_E_EXCEPTION, 0},
      {"-", DISP_E_EXCEPTION, 0},
      {"99999999999", DISP_E_EXCEPTION, 0},
      {"2147483648", DISP_E_EXCEPTION, 0},
  };
  for (const DwordCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The text goes in unquoted, so rows that need quotes carry their own.
    const std::string script = std::string("HKCR { k { val n = d ") + c.text + " } }";
    EXPECT_EQ(c.result, Run(script.c_str(), true));
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ((Lines{"HKCR", "HKCR\\k", "HKCR\\k [n] = dword:" + std::to_string(c.stored)}), Classes());
    } else {
      EXPECT_EQ((Lines{"HKCR"}), Classes()) << "the failing block is undone";
    }
    // Unregistering never reads the number.
    EXPECT_EQ(S_OK, Run(script.c_str(), false));
    // Rows share one scratch root, so each must leave it empty for the next.
    EXPECT_EQ((Lines{"HKCR"}), Classes());
  }
}

// The two directions have separate results because unregistering reads a value without checking
// its type: an unknown type letter fails only when registering.
struct FailureCase {
  const char* name;
  const char* script;
  HRESULT registering;
  HRESULT unregistering;
};

TEST_F(WalkerTest, SyntaxTable) {
  // An empty script succeeds but one of blanks alone fails, while blanks after a complete block
  // are accepted. An unknown replacement fails in both directions, because expansion comes before
  // either walk.
  const FailureCase cases[] = {
      {"empty script", "", S_OK, S_OK},
      {"trailing whitespace", "HKCR { a }\r\n\t ", S_OK, S_OK},
      {"whitespace only", " \r\n", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"unknown root", "HKXX { a }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"no brace after the root", "HKCR a }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"backslash in a key name", "HKCR { a\\b }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"backslash after ForceRemove", "HKCR { ForceRemove a\\b }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"empty key name", "HKCR { '' }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"empty name after ForceRemove", "HKCR { ForceRemove '' }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"Val without =", "HKCR { val n s x }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"unknown type letter", "HKCR { a = x y }", DISP_E_EXCEPTION, S_OK},
      {"missing close brace", "HKCR { a", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"missing value token", "HKCR { a = s", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"value name too long", "HKCR { val nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                              "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"
                              "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn = s x }",
       DISP_E_EXCEPTION, DISP_E_EXCEPTION},
      {"quoted close brace", "HKCR { a '}'", S_OK, S_OK},
      {"unknown replacement", "HKCR { a = s '%Missing%' }", DISP_E_EXCEPTION, DISP_E_EXCEPTION},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.registering, Run(c.script, true));
    EXPECT_EQ(c.unregistering, Run(c.script, false));
    // Checked after both runs, so it shows that the pair together leaves nothing behind, not what
    // each run did alone.
    EXPECT_EQ((Lines{"HKCR"}), Classes()) << Joined(Classes());
  }
}

TEST_F(WalkerTest, PassOneFailureLeavesTheRegistryUntouched) {
  MakeKey("existing");
  // The stray percent sign comes after a complete block. Had that block been walked before the
  // whole text was expanded, "fresh" would appear in the listing.
  EXPECT_EQ(DISP_E_EXCEPTION, Run("HKCR { ForceRemove existing fresh } %", true));
  // The name between the percent signs is over the 31-byte limit, hence E_FAIL in place of
  // DISP_E_EXCEPTION.
  EXPECT_EQ(E_FAIL, Run("HKCR { ForceRemove existing } %aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa%", true));
  EXPECT_EQ((Lines{"HKCR", "HKCR\\existing"}), Classes());
}

TEST_F(WalkerTest, AFailingRootBlockIsUndoneAndEarlierOnesStay) {
  MakeKey("preexisting");
  // The unknown type letter q fails the second block after the key "bad" has been made. Since
  // "bad" also follows NoRemove, the undo leaves it, along with "kept". The first block had
  // finished and is not undone.
  const char* script = "HKCR { first = s one } HKCR { second { third } preexisting { new } NoRemove kept bad = q x }";
  EXPECT_EQ(DISP_E_EXCEPTION, Run(script, true));
  // The undo removes what the block describes, the emptied pre-existing key too, but not a key
  // kept by NoRemove.
  EXPECT_EQ(Sorted(Lines{"HKCR", "HKCR\\bad", "HKCR\\first", "HKCR\\first [] = sz:one", "HKCR\\kept"}), Classes())
      << Joined(Classes());
}

TEST_F(WalkerTest, AMissingKeyDoesNotStopLaterRemovals) {
  ASSERT_EQ(S_OK, Run("HKCR { b { c } d }", true));
  // "a" was never registered. Its nested blocks must be read past without losing count of the
  // braces, or "b", "c" and "d" would not be found and removed.
  ASSERT_EQ(S_OK, Run("HKCR { a { x { y } } b { c } d }", false));
  EXPECT_EQ((Lines{"HKCR"}), Classes()) << Joined(Classes());
}

TEST_F(WalkerTest, RootNamesSelectTheirKeysInAnyCase) {
  RedirectCurrentUser();
  ASSERT_EQ(S_OK, Run("hkcu { viaShort } HKEY_CURRENT_USER { viaLong } HkEy_ClAsSeS_rOoT { classes }", true));
  EXPECT_EQ((Lines{"HKCR", "HKCR\\classes"}), Classes());
  EXPECT_EQ((Lines{"HKCU", "HKCU\\viaLong", "HKCU\\viaShort"}), User());
  // A null key marks a name that must not be recognized.
  struct RootCase {
    const char* name;
    HKEY key;
  };
  const RootCase roots[] = {
      {"HKCR", HKEY_CLASSES_ROOT}, {"hkcu", HKEY_CURRENT_USER}, {"HKLM", HKEY_LOCAL_MACHINE},
      {"HKU", HKEY_USERS},         {"HKPD", HKEY_PERFORMANCE_DATA}, {"HKDD", HKEY_DYN_DATA},
      {"HKCC", HKEY_CURRENT_CONFIG}, {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
      {"hkey_users", HKEY_USERS},  {"HKEY_DYN_DATA", HKEY_DYN_DATA}, {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA},
      {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKEYCR", nullptr}, {"", nullptr},
  };
  // These names are only looked up, and no script is run on them, so the table can include
  // machine-wide roots.
  for (const RootCase& r : roots) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.key, FindRootKey(r.name));
  }
}

// Nested(2) gives "HKCR { k { k { } } }", that is, depth blocks inside the root block.
std::string Nested(int depth) {
  std::string script = "HKCR {";
  for (int i = 0; i < depth; ++i) script += " k {";
  for (int i = 0; i < depth; ++i) script += " }";
  return script + " }";
}

// Each level of a block holds its token buffers on the stack; too deep a script must fail, not
// overflow the stack.
TEST_F(WalkerTest, NestingIsBounded) {
  // The root block counts toward the limit, so kMaximumBlockDepth - 1 nested blocks are the most
  // that pass.
  EXPECT_EQ(S_OK, Run(Nested(ScriptRegistrar::kMaximumBlockDepth - 1).c_str(), true));
  EXPECT_EQ(S_OK, Run(Nested(ScriptRegistrar::kMaximumBlockDepth - 1).c_str(), false));
  EXPECT_EQ((Lines{"HKCR"}), Classes());
  // The undo stops at the same depth: only the deepest level, removed early, goes.
  EXPECT_EQ(DISP_E_EXCEPTION, Run(Nested(ScriptRegistrar::kMaximumBlockDepth).c_str(), true));
  // One line for HKCR and one for each of the kMaximumBlockDepth - 1 keys that remain. The failing
  // run had made one more key before its block was refused.
  EXPECT_EQ(static_cast<size_t>(ScriptRegistrar::kMaximumBlockDepth), Classes().size());
  EXPECT_EQ(DISP_E_EXCEPTION, Run(Nested(5000).c_str(), true));
  EXPECT_EQ(DISP_E_EXCEPTION, Run(Nested(5000).c_str(), false));
}

}  // namespace

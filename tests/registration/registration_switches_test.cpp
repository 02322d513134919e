#include "registration_switches.h"

#include <string>

#include <jotrelay.h>

#include "scratch_root.h"
#include "server_module.h"

namespace {

int g_registered = 0;
int g_unregistered = 0;
HRESULT CountDirection(BOOL registering) {
  ++(registering ? g_registered : g_unregistered);
  return S_OK;
}
ObjectMapEntry g_map[] = {
    {&CLSID_Jotrelay, CountDirection, nullptr, nullptr, 0, nullptr},
    {nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

TEST(FindSwitch, Table) {
  struct Case {
    const char* text;
    int expected;  // offset of the result, or -1 for null
  };
  const Case cases[] = {
      {"", -1}, {"abc", -1}, {"/x", 1}, {"a-b/c", 2}, {"ab/", 3}, {"\"C:\\a b\\x.exe\" -Embedding", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* found = FindSwitch(c.text, "-/");
    EXPECT_EQ(c.expected, found == nullptr ? -1 : static_cast<int>(found - c.text));
  }
  // Bytes, not characters: a marker byte anywhere counts, even inside quotes.
  EXPECT_EQ(nullptr, FindSwitch("abc", ""));
}

class SwitchTest : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    PrepareServerModule(g_map);
    g_registered = 0;
    g_unregistered = 0;
  }
};

TEST_F(SwitchTest, OnlyASwitchAtTheVeryEndRuns) {
  struct Case {
    const char* line;
    bool ran;
    int registered;
    int unregistered;
  };
  const Case cases[] = {
      {"jotrelay.exe /RegServer", true, 1, 0},
      {"jotrelay.exe -regserver", true, 1, 0},
      {"jotrelay.exe /REGSERVER", true, 1, 0},
      {"jotrelay.exe /UnregServer", true, 0, 1},
      {"jotrelay.exe -unregserver", true, 0, 1},
      {"\"C:\\my-tools\\jotrelay.exe\" /RegServer", true, 1, 0},
      {"C:\\my-tools\\jotrelay.exe -UnregServer", true, 0, 1},
      {"C:\\my-tools\\jotrelay.exe -Embedding", false, 0, 0},
      {"jotrelay.exe /RegServer ", false, 0, 0},
      {"jotrelay.exe /RegServer /x", false, 0, 0},
      {"jotrelay.exe RegServer", false, 0, 0},
      {"jotrelay.exe /Reg", false, 0, 0},
      {"jotrelay.exe", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    g_registered = 0;
    g_unregistered = 0;
    const SwitchScan scan = ScanSwitches(c.line);
    EXPECT_EQ(c.ran, scan.ranRegistration);
    EXPECT_EQ(S_OK, scan.result);
    EXPECT_EQ(c.registered, g_registered);
    EXPECT_EQ(c.unregistered, g_unregistered);
  }
}

// The application identifier's script runs first and its result never decides the exit code.
TEST_F(SwitchTest, RegistrationRunsTheApplicationIdScriptAndTheTypeLibrary) {
  SwitchScan scan = ScanSwitches("x.exe /RegServer");
  EXPECT_TRUE(scan.ranRegistration);
  EXPECT_EQ(S_OK, scan.result);
  EXPECT_TRUE(KeyExists(classes(), "AppID\\{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}"));
  EXPECT_TRUE(KeyExists(classes(), "TypeLib\\{6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}"));
  scan = ScanSwitches("x.exe /UnregServer");
  EXPECT_EQ(S_OK, scan.result);
  EXPECT_FALSE(KeyExists(classes(), "AppID\\{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}"));
  EXPECT_TRUE(KeyExists(classes(), "AppID"));
}

TEST_F(SwitchTest, TheTypeLibraryFailureIsTheResult) {
  g_serverModule.typeLibInstance = GetModuleHandleA("kernel32.dll");
  const SwitchScan scan = ScanSwitches("x.exe /RegServer");
  EXPECT_TRUE(scan.ranRegistration);
  EXPECT_TRUE(FAILED(scan.result));
  EXPECT_EQ(1, g_registered);
  EXPECT_TRUE(KeyExists(classes(), "AppID\\jotrelay.EXE"));
}

}  // namespace

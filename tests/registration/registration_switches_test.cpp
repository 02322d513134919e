#include <string>

#include "include/jotrelay.h"

#include "server/server_module.h"
#include "tests/registration/scratch_root.h"

using namespace jotrelay;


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

class SwitchTest : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    PrepareServerModule(g_map);
    g_registered = 0;
    g_unregistered = 0;
  }
};

TEST_F(SwitchTest, EachSwitchRunsItsOwnDirection) {
  EXPECT_EQ(S_OK, g_serverModule.RunRegistrationSwitch(true));
  EXPECT_EQ(1, g_registered);
  EXPECT_EQ(0, g_unregistered);
  EXPECT_EQ(S_OK, g_serverModule.RunRegistrationSwitch(false));
  EXPECT_EQ(1, g_registered);
  EXPECT_EQ(1, g_unregistered);
}

// The application identifier's script runs first and its result never decides the exit code.
TEST_F(SwitchTest, RegistrationRunsTheApplicationIdScriptAndTheTypeLibrary) {
  EXPECT_EQ(S_OK, g_serverModule.RunRegistrationSwitch(true));
  EXPECT_TRUE(KeyExists(classes(), "AppID\\{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}"));
  EXPECT_TRUE(KeyExists(classes(), "TypeLib\\{6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}"));
  EXPECT_EQ(S_OK, g_serverModule.RunRegistrationSwitch(false));
  EXPECT_FALSE(KeyExists(classes(), "AppID\\{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}"));
  EXPECT_TRUE(KeyExists(classes(), "AppID"));
}

TEST_F(SwitchTest, TheTypeLibraryFailureIsTheResult) {
  g_serverModule.typeLibInstance = GetModuleHandleA("kernel32.dll");
  EXPECT_TRUE(FAILED(g_serverModule.RunRegistrationSwitch(true)));
  EXPECT_EQ(1, g_registered);
  EXPECT_TRUE(KeyExists(classes(), "AppID\\jotrelay.EXE"));
}

}  // namespace

#include "registration/registration_driver.h"

#include <string>
#include <vector>

#include "include/jotrelay.h"

#include "common/module_files.h"
#include "server/server_module.h"
#include "tests/registration/scratch_root.h"

using namespace jotrelay;


namespace {

using Lines = std::vector<std::string>;

std::string OwnPath() {
  char path[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}

std::string Value(HKEY root, const std::string& key, const char* name) {
  char data[2048] = {};
  DWORD size = sizeof(data);
  if (RegGetValueA(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return "<none>";
  return data;
}

const std::string kClassKey = "CLSID\\{5D2B9C40-1E7A-4F63-A8D1-3C6E0B9F2471}";
const std::string kTypeLibKey = "TypeLib\\{6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}";
// What registering the type library writes for its automation interfaces.
const std::string kInterfaceKeys[] = {"Interface\\{C3F7A915-2D64-4E8B-B0A2-7D91E4F65C38}",
                                      "Interface\\{ED4FB110-7834-4CE8-8BD0-26C1E6D94DF6}"};

int g_calls = 0;
HRESULT g_rowResult = S_OK;
HRESULT RegisterJotrelay(BOOL registering) {
  ++g_calls;
  return g_serverModule.ApplyRegistryResource(101, registering);
}
HRESULT CountedRow(BOOL) {
  ++g_calls;
  return g_rowResult;
}
const void* StayIn() { return nullptr; }
const void* StayOut() { return reinterpret_cast<const void*>(1); }

ObjectMapEntry g_map[] = {
    {&CLSID_Jotrelay, RegisterJotrelay, nullptr, nullptr, 0, StayIn},
    {&IID_IJotrelay, CountedRow, nullptr, nullptr, 0, StayOut},
    {&APPID_Jotrelay, CountedRow, nullptr, nullptr, 0, nullptr},
    {nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

class DriverTest : public ScratchRoot {
 protected:
  void SetUp() override {
    ScratchRoot::SetUp();
    PrepareServerModule(g_map);
    g_calls = 0;
    g_rowResult = S_OK;
  }
};

TEST(DirectoryPartLength, Table) {
  struct Case {
    const wchar_t* path;
    int expected;
  };
  const Case cases[] = {
      {L"", 0},          {L"jotrelay.tlb", 0}, {L"C:\\x.tlb", 3},     {L"C:x.tlb", 2},
      {L"C:\\dir/", 7},  {L"\\\\server\\share\\f", 15}, {L"a/b:c\\d", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    EXPECT_EQ(c.expected, DirectoryPartLength(c.path));
  }
}

// One rule for the files beside a module: the registration of the type library and the scripting
// class both read kTypeLibraryFileName in the module's folder, whatever the module is called.
TEST(GetFileBesideModule, PutsTheNameInTheModulesFolder) {
  wchar_t path[kModuleFilePathCapacity] = {};
  ASSERT_EQ(S_OK, GetFileBesideModule(nullptr, kTypeLibraryFileName, path));
  std::string expected = OwnPath();
  expected = expected.substr(0, expected.rfind('\\') + 1) + "jotrelay.tlb";
  EXPECT_EQ(std::wstring(expected.begin(), expected.end()), std::wstring(path));
  EXPECT_EQ(E_INVALIDARG, GetFileBesideModule(nullptr, std::wstring(33, L'x').c_str(), path));
}

TEST(QuoteModulePath, DoublesEveryApostrophe) {
  wchar_t quoted[64];
  QuoteModulePath(quoted, L"C:\\Program Files\\O'Brien\\'x''.exe");
  EXPECT_STREQ(L"C:\\Program Files\\O''Brien\\''x''''.exe", quoted);
  QuoteModulePath(quoted, L"");
  EXPECT_STREQ(L"", quoted);
}

// The class script quotes the module path; an apostrophe in it must neither split the token nor
// reach the registry doubled.
TEST_F(DriverTest, AnApostrophePathRegistersExactly) {
  const wchar_t* path = L"C:\\Program Files\\O'Brien\\jotrelay.exe";
  wchar_t quoted[128];
  QuoteModulePath(quoted, path);
  ASSERT_EQ(S_OK, replacements_.replacements().Add(L"Module", quoted));
  ASSERT_EQ(S_OK, Run(OwnScript(101).c_str(), true));
  EXPECT_EQ("C:\\Program Files\\O'Brien\\jotrelay.exe", Value(classes(), kClassKey + "\\LocalServer32", nullptr));
}

TEST_F(DriverTest, ApplyRegistryResourceRunsTheScriptsOfItsOwnFile) {
  ASSERT_EQ(S_OK, g_serverModule.ApplyRegistryResource(101, TRUE));
  EXPECT_EQ(OwnPath(), Value(classes(), kClassKey + "\\LocalServer32", nullptr));
  ASSERT_EQ(S_OK, g_serverModule.ApplyRegistryResource(100, TRUE));
  EXPECT_EQ("jotrelay", Value(classes(), "AppID\\{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}", nullptr));
  ASSERT_EQ(S_OK, g_serverModule.ApplyRegistryResource(101, FALSE));
  ASSERT_EQ(S_OK, g_serverModule.ApplyRegistryResource(100, FALSE));
  EXPECT_EQ((Lines{"HKCR", "HKCR\\AppID", "HKCR\\CLSID"}), Classes()) << Joined(Classes());
}

TEST_F(DriverTest, AMissingResourceGivesTheNotFoundErrorAndWritesNothing) {
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND), g_serverModule.ApplyRegistryResource(999, TRUE));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND), g_serverModule.ApplyRegistryResource(999, FALSE));
  EXPECT_EQ((Lines{"HKCR"}), Classes());
}

// A module path that cannot be had is a failure, never a run over an unterminated buffer.
TEST_F(DriverTest, AModulePathThatCannotBeHadFails) {
  g_serverModule.instance = reinterpret_cast<HINSTANCE>(0x00ABC000);
  g_serverModule.typeLibInstance = g_serverModule.instance;
  const HRESULT hr = g_serverModule.ApplyRegistryResource(101, TRUE);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_EQ(hr, g_serverModule.RegisterModuleTypeLibrary());
  EXPECT_EQ((Lines{"HKCR"}), Classes());
}

TEST_F(DriverTest, RegisterClassesSkipsOptedOutRowsAndRegistersTheTypeLibrary) {
  ASSERT_EQ(S_OK, g_serverModule.RegisterClasses(TRUE));
  EXPECT_EQ(2, g_calls) << "the opted-out row is skipped";
  EXPECT_EQ(OwnPath(), Value(classes(), kClassKey + "\\LocalServer32", nullptr));
  // The type library beside this executable, under the package's name for it.
  std::string tlb = OwnPath();
  tlb = tlb.substr(0, tlb.rfind('\\') + 1) + "jotrelay.tlb";
  EXPECT_EQ(tlb, Value(classes(), kTypeLibKey + "\\1.0\\0\\win32", nullptr));
  EXPECT_EQ(tlb.substr(0, tlb.rfind('\\') + 1), Value(classes(), kTypeLibKey + "\\1.0\\HELPDIR", nullptr));

  for (const std::string& key : kInterfaceKeys) EXPECT_TRUE(KeyExists(classes(), key.c_str())) << key;

  g_calls = 0;
  EXPECT_EQ(S_OK, g_serverModule.UnregisterClasses());
  EXPECT_EQ(2, g_calls);
  EXPECT_FALSE(KeyExists(classes(), kClassKey.c_str()));
  EXPECT_FALSE(KeyExists(classes(), kTypeLibKey.c_str())) << Joined(Classes());
  for (const std::string& key : kInterfaceKeys) EXPECT_FALSE(KeyExists(classes(), key.c_str())) << key;
}

// Another copy of the server registered the same library from its own folder since: its
// registration is not ours to remove.
TEST_F(DriverTest, ATypeLibraryRegisteredFromAnotherFolderStaysRegistered) {
  ASSERT_EQ(S_OK, g_serverModule.RegisterClasses(TRUE));
  const std::string elsewhere = "C:\\elsewhere\\jotrelay.tlb";
  SetValue((kTypeLibKey + "\\1.0\\0\\win32").c_str(), nullptr, elsewhere.c_str());
  EXPECT_EQ(S_OK, g_serverModule.UnregisterClasses());
  EXPECT_FALSE(KeyExists(classes(), kClassKey.c_str()));
  EXPECT_EQ(elsewhere, Value(classes(), kTypeLibKey + "\\1.0\\0\\win32", nullptr));
  for (const std::string& key : kInterfaceKeys) EXPECT_TRUE(KeyExists(classes(), key.c_str())) << key;
}

TEST_F(DriverTest, AFailingRowEndsTheWalkWithoutTheTypeLibrary) {
  g_rowResult = E_ACCESSDENIED;
  EXPECT_EQ(E_ACCESSDENIED, g_serverModule.RegisterClasses(TRUE));
  EXPECT_TRUE(KeyExists(classes(), kClassKey.c_str())) << "rows before the failure stay registered";
  EXPECT_FALSE(KeyExists(classes(), "TypeLib"));
  EXPECT_EQ(S_OK, g_serverModule.UnregisterClasses()) << "whatever the rows answer";
}

TEST_F(DriverTest, UnregisteringWhatWasNeverRegisteredSucceeds) {
  EXPECT_EQ(S_OK, g_serverModule.UnregisterClasses());
  EXPECT_EQ((Lines{"HKCR"}), Classes());
}

TEST_F(DriverTest, ATypeLibraryFoundNowhereGivesTheLoadFailure) {
  // No jotrelay.tlb lies beside kernel32.
  g_serverModule.typeLibInstance = GetModuleHandleA("kernel32.dll");
  wchar_t wide[kModuleFilePathCapacity] = {};
  ASSERT_EQ(S_OK, GetFileBesideModule(g_serverModule.typeLibInstance, kTypeLibraryFileName, wide));
  ITypeLib* typeLib = nullptr;
  const HRESULT expected = LoadTypeLib(wide, &typeLib);
  ASSERT_TRUE(FAILED(expected));
  EXPECT_EQ(expected, g_serverModule.RegisterModuleTypeLibrary());
  EXPECT_EQ(expected, g_serverModule.RegisterClasses(TRUE));
  EXPECT_TRUE(KeyExists(classes(), kClassKey.c_str())) << "the keys are written all the same";
}

}  // namespace

namespace {

// A module whose path fills all 260 characters: the call truncates it, and the driver must fail
// instead of working on a cut-off path (or, on older systems, an unterminated one).
TEST_F(DriverTest, AModulePathOfAllTwoHundredSixtyCharactersFails) {
  wchar_t self[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring directory(self);
  directory = directory.substr(0, directory.rfind(L'\\')) + L"\\long-path-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring longDirectory = directory + L"\\" + std::wstring(240, L'd');
  const std::wstring copy = longDirectory + L"\\copy.exe";
  ASSERT_GT(copy.size(), static_cast<size_t>(MAX_PATH));
  CreateDirectoryW((L"\\\\?\\" + directory).c_str(), nullptr);
  CreateDirectoryW((L"\\\\?\\" + longDirectory).c_str(), nullptr);
  ASSERT_TRUE(CopyFileW(self, (L"\\\\?\\" + copy).c_str(), FALSE)) << GetLastError();
  HMODULE module = LoadLibraryExW((L"\\\\?\\" + copy).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (module != nullptr) {
    char probe[MAX_PATH + 1];
    SetLastError(0);
    const DWORD length = GetModuleFileNameA(module, probe, MAX_PATH);
    const HRESULT expected = GetLastError() == 0 ? E_FAIL : HRESULT_FROM_WIN32(GetLastError());
    EXPECT_EQ(static_cast<DWORD>(MAX_PATH), length) << "the platform truncates to the buffer";
    g_serverModule.instance = module;
    g_serverModule.typeLibInstance = module;
    EXPECT_EQ(expected, g_serverModule.ApplyRegistryResource(101, TRUE));
    EXPECT_EQ(expected, g_serverModule.RegisterModuleTypeLibrary());
    EXPECT_EQ((Lines{"HKCR"}), Classes());
    FreeLibrary(module);
  }
  DeleteFileW((L"\\\\?\\" + copy).c_str());
  RemoveDirectoryW((L"\\\\?\\" + longDirectory).c_str());
  RemoveDirectoryW((L"\\\\?\\" + directory).c_str());
  ASSERT_NE(nullptr, module) << "LoadLibraryExW " << GetLastError();
}

}  // namespace

// jotrelay.exe registering and unregistering itself, read back from the real HKEY_CLASSES_ROOT of
// the test prefix. Exit codes are read in full with GetExitCodeProcess.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/process_launch.h"
#include "tests/support/registry_dump.h"

namespace {

using Lines = std::vector<std::string>;

const char* const kClsid = "{5D2B9C40-1E7A-4F63-A8D1-3C6E0B9F2471}";
const char* const kAppId = "{9A41E6C2-7B35-4D08-96F2-E15C38A0D7B4}";
const char* const kLibId = "{6E1F0B3A-94C2-4D57-8A1E-5B7C2D90F3A6}";
// IJotrelay and IJotrelayScripting: the automation interfaces the type library registers.
const char* const kInterfaceIds[] = {"{C3F7A915-2D64-4E8B-B0A2-7D91E4F65C38}", "{ED4FB110-7834-4CE8-8BD0-26C1E6D94DF6}"};

std::string Directory(const std::string& path) { return path.substr(0, path.rfind('\\')); }

// <build>\tests-bin\this.exe -> <build>
std::string BuildDirectory() {
  char path[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return Directory(Directory(path));
}

// The folder of the jotrelay.exe under test, beside a rillcore.dll that it imports.
std::string ServerDirectory() { return BuildDirectory() + "\\" JOTRELAY_SERVER_FOLDER; }

DWORD RunLine(const std::string& commandLine) {
  DWORD exitCode = 0xFFFFFFFF;
  const DWORD status = RunCommandLine(commandLine.c_str(), 60000, &exitCode);
  EXPECT_EQ(ERROR_SUCCESS, status) << commandLine;
  return exitCode;
}

DWORD Server(const std::string& directory, const char* switchText) {
  return RunLine("\"" + directory + "\\jotrelay.exe\" " + switchText);
}

// Everything the two scripts write, for a server in `directory`.
Lines ScriptKeys(const std::string& directory) {
  const std::string clsid = std::string("CLSID\\") + kClsid;
  const std::string appId = std::string("AppID\\") + kAppId;
  Lines lines;
  for (const char* name : {clsid.c_str(), "Jotrelay.Jotrelay.1", "Jotrelay.Jotrelay", appId.c_str(), "AppID\\jotrelay.EXE"}) {
    const Lines tree = DumpTree(HKEY_CLASSES_ROOT, name, name);
    lines.insert(lines.end(), tree.begin(), tree.end());
  }
  (void)directory;
  return lines;
}

Lines ExpectedScriptKeys(const std::string& module) {
  const std::string c = std::string("CLSID\\") + kClsid;
  const std::string a = std::string("AppID\\") + kAppId;
  return Lines{
      c,
      c + " [AppID] = sz:" + kAppId,
      c + " [] = sz:Jotrelay Class",
      c + "\\LocalServer32",
      c + "\\LocalServer32 [] = sz:" + module,
      c + "\\ProgID",
      c + "\\ProgID [] = sz:Jotrelay.Jotrelay.1",
      c + "\\Programmable",
      c + "\\VersionIndependentProgID",
      c + "\\VersionIndependentProgID [] = sz:Jotrelay.Jotrelay",
      "Jotrelay.Jotrelay.1",
      "Jotrelay.Jotrelay.1 [] = sz:Jotrelay Class",
      "Jotrelay.Jotrelay.1\\CLSID",
      std::string("Jotrelay.Jotrelay.1\\CLSID [] = sz:") + kClsid,
      "Jotrelay.Jotrelay",
      "Jotrelay.Jotrelay [] = sz:Jotrelay Class",
      "Jotrelay.Jotrelay\\CurVer",
      "Jotrelay.Jotrelay\\CurVer [] = sz:Jotrelay.Jotrelay.1",
      a,
      a + " [] = sz:jotrelay",
      "AppID\\jotrelay.EXE",
      std::string("AppID\\jotrelay.EXE [AppID] = sz:") + kAppId,
  };
}

// Everything registering the type library writes.
Lines TypeLibraryKeys() {
  const std::string typeLib = std::string("TypeLib\\") + kLibId;
  Lines lines = DumpTree(HKEY_CLASSES_ROOT, typeLib.c_str(), typeLib);
  for (const char* iid : kInterfaceIds) {
    const std::string key = std::string("Interface\\") + iid;
    const Lines tree = DumpTree(HKEY_CLASSES_ROOT, key.c_str(), key);
    lines.insert(lines.end(), tree.begin(), tree.end());
  }
  return lines;
}

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string TypeLibValue(const char* subkey) {
  char data[1024] = {};
  DWORD size = sizeof(data);
  const std::string key = std::string("TypeLib\\") + kLibId + "\\1.0" + subkey;
  if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) {
    return "<none>";
  }
  return data;
}

void CopyInto(const std::string& directory, const std::vector<std::string>& names) {
  CreateDirectoryA(directory.c_str(), nullptr);
  for (const std::string& name : names) {
    ASSERT_TRUE(CopyFileA((ServerDirectory() + "\\" + name).c_str(), (directory + "\\" + name).c_str(), FALSE))
        << name << " " << GetLastError();
  }
}

void RemoveCopies(const std::string& directory, const std::vector<std::string>& names) {
  for (const std::string& name : names) DeleteFileA((directory + "\\" + name).c_str());
  RemoveDirectoryA(directory.c_str());
}

bool Exists(const std::string& key) { return KeyExists(HKEY_CLASSES_ROOT, key.c_str()); }

TEST(RegistrationEndToEnd, RegServerWritesExactlyTheScriptsKeysAndUnregServerRemovesThem) {
  const std::string dir = ServerDirectory();
  ASSERT_EQ(0u, Server(dir, "/RegServer"));
  EXPECT_EQ(Sorted(ExpectedScriptKeys(dir + "\\jotrelay.exe")), Sorted(ScriptKeys(dir))) << Joined(ScriptKeys(dir));
  EXPECT_EQ("Jotrelay 1.0 Type Library", TypeLibValue(""));
  EXPECT_EQ(dir + "\\jotrelay.tlb", TypeLibValue("\\0\\win32"));
  EXPECT_EQ(dir, TypeLibValue("\\HELPDIR").substr(0, dir.size()));
  for (const char* iid : kInterfaceIds) EXPECT_TRUE(Exists(std::string("Interface\\") + iid + "\\ProxyStubClsid32")) << iid;

  ASSERT_EQ(0u, Server(dir, "-unregserver"));
  EXPECT_EQ(Lines{}, ScriptKeys(dir)) << Joined(ScriptKeys(dir));
  EXPECT_EQ(Lines{}, TypeLibraryKeys()) << Joined(TypeLibraryKeys());
  EXPECT_TRUE(Exists("CLSID"));
  EXPECT_TRUE(Exists("AppID"));
  EXPECT_TRUE(Exists("Interface"));
  EXPECT_TRUE(Exists("TypeLib"));

  EXPECT_EQ(0u, Server(dir, "/UnregServer")) << "unregistering twice";
  EXPECT_EQ(Lines{}, ScriptKeys(dir));
}

// Run through jr_launch, which prints and returns the full 32-bit code.
TEST(RegistrationEndToEnd, WithoutTheTypeLibraryTheKeysAreWrittenAndTheLoadFailureIsTheExitCode) {
  const std::string dir = BuildDirectory() + "\\e2e-no-type-library";
  const std::vector<std::string> files = {"jotrelay.exe", "rillcore.dll"};
  CopyInto(dir, files);
  const std::wstring missing = std::wstring(dir.begin(), dir.end()) + L"\\jotrelay.tlb";
  ITypeLib* typeLib = nullptr;
  const HRESULT expected = LoadTypeLib(missing.c_str(), &typeLib);
  ASSERT_TRUE(FAILED(expected));

  SetEnvironmentVariableA("JOTRELAY_LAUNCH_COMMAND", ("\"" + dir + "\\jotrelay.exe\" /RegServer").c_str());
  const DWORD exitCode = RunLine("\"" + BuildDirectory() + "\\tests-bin\\jr_launch.exe\"");
  EXPECT_EQ(static_cast<DWORD>(expected), exitCode) << std::hex << exitCode;
  EXPECT_EQ(Sorted(ExpectedScriptKeys(dir + "\\jotrelay.exe")), Sorted(ScriptKeys(dir))) << Joined(ScriptKeys(dir));

  EXPECT_EQ(0u, Server(dir, "/UnregServer"));
  EXPECT_EQ(Lines{}, ScriptKeys(dir));
  RemoveCopies(dir, files);
}

TEST(RegistrationEndToEnd, AnInstallFolderWithAnApostropheRegistersExactly) {
  const std::string dir = BuildDirectory() + "\\e2e-O'Brien's";
  const std::vector<std::string> files = {"jotrelay.exe", "jotrelay.tlb", "rillcore.dll"};
  CopyInto(dir, files);
  ASSERT_EQ(0u, Server(dir, "/RegServer"));
  EXPECT_EQ(Sorted(ExpectedScriptKeys(dir + "\\jotrelay.exe")), Sorted(ScriptKeys(dir))) << Joined(ScriptKeys(dir));
  EXPECT_EQ(0u, Server(dir, "/UnregServer"));
  EXPECT_EQ(Lines{}, ScriptKeys(dir));
  EXPECT_EQ(Lines{}, TypeLibraryKeys()) << Joined(TypeLibraryKeys());
  RemoveCopies(dir, files);
}

}  // namespace

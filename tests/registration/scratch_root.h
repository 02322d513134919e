// A scratch key of the test's own under HKCU\Software\JotrelayScratch, with HKEY_CLASSES_ROOT
// (and, on request, HKEY_CURRENT_USER) of this process redirected to it. The tree goes in TearDown.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registration/reg_key.h"
#include "registration/resource_registrar.h"
#include "registration/script_registrar.h"
#include "server/server_module.h"
#include "tests/support/registry_dump.h"

using namespace jotrelay;


class ScratchRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = "Software\\JotrelayScratch\\" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(GetTickCount());
    LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &root_, nullptr);
    ASSERT_EQ(ERROR_SUCCESS, status) << "RegCreateKeyExA " << status;
    status = RegCreateKeyExA(root_, "classes", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &classes_, nullptr);
    ASSERT_EQ(ERROR_SUCCESS, status) << "RegCreateKeyExA " << status;
    status = RegOverridePredefKey(HKEY_CLASSES_ROOT, classes_);
    ASSERT_EQ(ERROR_SUCCESS, status) << "RegOverridePredefKey " << status;
    keysOpenedAtStart_ = RegKey::KeysOpened() - RegKey::KeysClosed();
  }

  void TearDown() override {
    EXPECT_EQ(keysOpenedAtStart_, RegKey::KeysOpened() - RegKey::KeysClosed()) << "keys left open";
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    if (classes_ != nullptr) RegCloseKey(classes_);
    if (user_ != nullptr) RegCloseKey(user_);
    if (root_ != nullptr) RegCloseKey(root_);
    RegDeleteTreeA(HKEY_CURRENT_USER, name_.c_str());
  }

  // Redirects HKEY_CURRENT_USER too, to a sibling of the classes key.
  void RedirectCurrentUser() {
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(root_, "user", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &user_, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CURRENT_USER, user_));
  }

  // The redirected HKEY_CLASSES_ROOT as sorted lines, paths starting at "HKCR".
  std::vector<std::string> Classes() const { return DumpTree(classes_, "", "HKCR"); }
  std::vector<std::string> User() const { return DumpTree(user_, "", "HKCU"); }

  HRESULT Run(const char* script, bool registering) {
    ScriptRegistrar registrar(&replacements_);
    return registrar.RunScript(script, registering);
  }

  // Creates a key path (backslashes allowed) under the redirected classes root, with an optional
  // default string value.
  void MakeKey(const char* path, const char* defaultValue = nullptr) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(classes_, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    if (defaultValue != nullptr) {
      RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(defaultValue),
                     static_cast<DWORD>(lstrlenA(defaultValue) + 1));
    }
    RegCloseKey(key);
  }
  void SetValue(const char* path, const char* name, const char* text) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(classes_, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr));
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(lstrlenA(text) + 1));
    RegCloseKey(key);
  }

  // The server module as a registration run finds it: this executable, with the given map.
  void PrepareServerModule(ObjectMapEntry* map) {
    g_serverModule.recordSize = kServerModuleRecordSize;
    ASSERT_EQ(S_OK, g_serverModule.Initialize(map, GetModuleHandleA(nullptr)));
  }

  HKEY classes() const { return classes_; }
  ResourceRegistrar replacements_;

 private:
  std::string name_;
  HKEY root_ = nullptr;
  HKEY classes_ = nullptr;
  HKEY user_ = nullptr;
  LONG keysOpenedAtStart_ = 0;
};

// The text of one of this executable's own REGISTRY resources.
inline std::string OwnScript(UINT id) {
  HMODULE self = GetModuleHandleA(nullptr);
  HRSRC info = FindResourceA(self, MAKEINTRESOURCEA(id), "REGISTRY");
  if (info == nullptr) return std::string();
  const char* data = static_cast<const char*>(LockResource(LoadResource(self, info)));
  return std::string(data, SizeofResource(self, info));
}

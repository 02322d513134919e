#include "rillcore/config/library_paths.h"

#include <stdio.h>
#include <string.h>

#include "common/result_macros.h"
#include "common/settings_key.h"
#include "common/unique_handle.h"

namespace jotrelay {

namespace {

// The value under the product's key where the installer records the data folder.
constexpr char kDataFolderValue[] = "DataFolder";
constexpr char kConfigName[] = "rillcore.ini";
constexpr char kStatusName[] = "rillcore-status.ini";
// The platform's narrow file functions take no longer path; the files inside need room too.
constexpr char kTooLong[] = "259 characters";

bool Concatenate(char* out, size_t capacity, const char* a, const char* b, const char* c = "", const char* d = "") {
  return static_cast<size_t>(snprintf(out, capacity, "%s%s%s%s", a, b, c, d)) < capacity;
}

bool IsAbsoluteFolder(const char* path) {
  const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  const bool share = path[0] == '\\' && path[1] == '\\' && path[2] != '\0';
  return drive || share;
}

// Reads DataFolder into `folder`: S_FALSE when there is none (the key or the value is missing),
// a failure with `problem` written when the value is there but cannot be used.
HRESULT ReadDataFolder(char* folder, size_t capacity, char* problem, size_t problemCapacity) {
  OwnedKey key;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerSettingsKey, 0, KEY_QUERY_VALUE, key.put());
  if (status == ERROR_FILE_NOT_FOUND) return S_FALSE;
  if (status != ERROR_SUCCESS) {
    snprintf(problem, problemCapacity, "HKLM\\%s cannot be read (error %ld), so the data folder is unknown",
             kServerSettingsKey, status);
    return HRESULT_FROM_WIN32(status);
  }
  DWORD type = 0;
  DWORD size = static_cast<DWORD>(capacity - 1);
  status = RegQueryValueExA(key.get(), kDataFolderValue, nullptr, &type, reinterpret_cast<BYTE*>(folder), &size);
  if (status == ERROR_FILE_NOT_FOUND) return S_FALSE;
  if (status == ERROR_MORE_DATA) {
    snprintf(problem, problemCapacity, "%s under HKLM\\%s is longer than %s", kDataFolderValue, kServerSettingsKey,
             kTooLong);
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  if (status != ERROR_SUCCESS) {
    snprintf(problem, problemCapacity, "%s under HKLM\\%s cannot be read (error %ld)", kDataFolderValue,
             kServerSettingsKey, status);
    return HRESULT_FROM_WIN32(status);
  }
  if (type != REG_SZ) {
    snprintf(problem, problemCapacity, "%s under HKLM\\%s is not a REG_SZ value (type %lu)", kDataFolderValue,
             kServerSettingsKey, type);
    return HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH);
  }
  folder[size < capacity ? size : capacity - 1] = '\0';
  // One trailing separator, whichever way it was written.
  size_t length = strlen(folder);
  while (length > 3 && (folder[length - 1] == '\\' || folder[length - 1] == '/')) folder[--length] = '\0';
  HRESULT hr = S_OK;
  const char* reason = nullptr;
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  if (!IsAbsoluteFolder(folder)) {
    hr = HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME);
    reason = "is not an absolute path (C:\\... or \\\\server\\share\\...)";
  } else if (length >= MAX_PATH) {
    hr = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    reason = "is longer than 259 characters";
  } else if ((attributes = GetFileAttributesA(folder)) == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    hr = HRESULT_FROM_WIN32(error != 0 ? error : ERROR_PATH_NOT_FOUND);
    reason = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == 0 ? "does not exist"
                                                                                          : "cannot be reached";
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    hr = HRESULT_FROM_WIN32(ERROR_DIRECTORY);
    reason = "is not a folder";
  }
  if (FAILED(hr)) {
    snprintf(problem, problemCapacity, "%s \"%s\" under HKLM\\%s %s", kDataFolderValue, folder, kServerSettingsKey,
             reason);
    return hr;
  }
  if (folder[length - 1] != '\\' && folder[length - 1] != '/') {
    folder[length] = '\\';
    folder[length + 1] = '\0';
  }
  return S_OK;
}

}  // namespace

HRESULT FindModuleFolder(HMODULE module, char* folder, size_t capacity) {
  const DWORD length = GetModuleFileNameA(module, folder, static_cast<DWORD>(capacity));
  if (length == 0) return LastErrorOrFail();
  if (length >= capacity) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  char* slash = strrchr(folder, '\\');
  if (slash == nullptr) return E_UNEXPECTED;
  slash[1] = '\0';
  return S_OK;
}

HRESULT LibraryPaths::Find(HMODULE module) {
  RETURN_IF_FAILED(FindModuleFolder(module, moduleFolder_, sizeof(moduleFolder_)));
  char dataFolder[MAX_PATH * 2] = "";
  const HRESULT hr = ReadDataFolder(dataFolder, sizeof(dataFolder), problem_, sizeof(problem_));
  fromRegistry_ = hr != S_FALSE;
  if (FAILED(hr)) {
    failure_ = hr;
    folder_[0] = '\0';
    configPath_[0] = '\0';
    // The reason has to be readable somewhere: beside the DLL is where a copy without an
    // installer keeps its status, and where an operator looks when the data folder is empty.
    if (!Concatenate(statusPath_, sizeof(statusPath_), moduleFolder_, kStatusName)) {
      return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    return S_OK;
  }
  failure_ = S_OK;
  problem_[0] = '\0';
  if (!Concatenate(folder_, sizeof(folder_), hr == S_OK ? dataFolder : moduleFolder_, "") ||
      !Concatenate(configPath_, sizeof(configPath_), folder_, kConfigName) ||
      !Concatenate(statusPath_, sizeof(statusPath_), folder_, kStatusName)) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  return S_OK;
}

bool LibraryPaths::Join(char* out, size_t capacity, const char* a, const char* b, const char* c) const {
  return usable() && Concatenate(out, capacity, folder_, a, b, c);
}

bool IsAbsolutePath(const char* path) {
  return (path[0] != '\0' && path[1] == ':') || (path[0] == '\\' && path[1] == '\\');
}

}  // namespace jotrelay

#include "server/server_settings.h"

#include <cwchar>

#include "common/module_files.h"
#include "common/unique_handle.h"
#include "server/server_module.h"

namespace jotrelay {

DWORD ReadServerSetting(const char* valueName, DWORD fallback) {
  OwnedKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerSettingsKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
    return fallback;
  }
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExA(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return fallback;
  }
  return value;
}

namespace {

// DataFolder as it stands (the library checks it and says what is wrong with it); "" when it is
// missing, not a REG_SZ or too long to have a journal folder inside.
void ReadDataFolder(wchar_t* folder, DWORD capacity) {
  folder[0] = L'\0';
  OwnedKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Jotrelay", 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return;
  DWORD type = 0;
  DWORD size = (capacity - 1) * sizeof(wchar_t);
  if (RegQueryValueExW(key.get(), L"DataFolder", nullptr, &type, reinterpret_cast<BYTE*>(folder), &size) !=
          ERROR_SUCCESS ||
      type != REG_SZ) {
    folder[0] = L'\0';
    return;
  }
  folder[size / sizeof(wchar_t) < capacity ? size / sizeof(wchar_t) : capacity - 1] = L'\0';
}

// `folder` with one trailing backslash and the journal folder's name after it; false when it does
// not fit.
bool JournalFolderIn(const wchar_t* folder, wchar_t* out, size_t capacity) {
  size_t length = wcslen(folder);
  while (length > 0 && (folder[length - 1] == L'\\' || folder[length - 1] == L'/')) --length;
  if (length + 1 + wcslen(kJournalFolderName) + 1 > capacity) return false;
  wmemcpy(out, folder, length);
  out[length] = L'\\';
  wcscpy(out + length + 1, kJournalFolderName);
  return true;
}

}  // namespace

ServerSettings ReadServerSettings() {
  ServerSettings settings;
  settings.queueLimitMB = ReadServerSetting(kQueueLimitValue, kDefaultQueueLimitMB);
  settings.lingerMs = ReadServerSetting(kLingerValue, kDefaultLingerMs);
  settings.journal = ReadServerSetting(kJournalValue, 1) != 0;
  settings.journalFlushMs = ReadServerSetting(kJournalFlushValue, kDefaultJournalFlushMs);
  settings.journalLimitMB = ReadServerSetting(kJournalLimitValue, kDefaultJournalLimitMB);
  ReadDataFolder(settings.dataFolder, MAX_PATH);
  return settings;
}

void HandDownToDelivery(const ServerSettings& settings) {
  DeliverySettings delivery;
  delivery.keepAlive = &g_serverModule;
  delivery.queueLimitBytes = static_cast<uint64_t>(settings.queueLimitMB) * kBytesPerMegabyte;
  delivery.journal.flushMs = settings.journalFlushMs;
  delivery.journal.limitBytes = static_cast<uint64_t>(settings.journalLimitMB) * kBytesPerMegabyte;
  if (settings.journal) {
    wchar_t libraryPath[kModuleFilePathCapacity];
    const wchar_t* folder = settings.dataFolder;
    if (folder[0] == L'\0') {
      // A library that is not loaded, or whose path is too long, leaves the folder unknown: the
      // journal then cannot be opened, and submissions say so.
      if (SUCCEEDED(GetModuleFilePath(GetModuleHandleW(kDeliveryLibraryName), libraryPath))) {
        libraryPath[DirectoryPartLength(libraryPath)] = L'\0';
      } else {
        libraryPath[0] = L'\0';
      }
      folder = libraryPath;
    }
    if (folder[0] == L'\0' || !JournalFolderIn(folder, delivery.journal.folder, MAX_PATH)) {
      // Named so that opening it fails with a reason, rather than leaving the journal off.
      wcscpy(delivery.journal.folder, L"\\\\?\\unknown-journal-folder\\");
    }
  }
  ConfigureDelivery(delivery);
}

}  // namespace jotrelay

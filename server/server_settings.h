// The server's own settings, which the administrator sets as REG_DWORD values under
// HKEY_LOCAL_MACHINE\SOFTWARE\Jotrelay. A missing key or value, or a value that is not a
// REG_DWORD, gives the default. Read once per run, when the server starts; the delivery code
// gets its part handed down (HandDownToDelivery).
#pragma once

#include <windows.h>

#include "common/settings_key.h"
#include "forwarding/delivery_settings.h"

namespace jotrelay {

constexpr char kQueueLimitValue[] = "QueueLimitMB";
constexpr char kLingerValue[] = "LingerMs";
constexpr DWORD kDefaultQueueLimitMB = 64;
constexpr DWORD kDefaultLingerMs = 5000;
constexpr char kJournalValue[] = "Journal";
constexpr char kJournalFlushValue[] = "JournalFlushMs";
constexpr char kJournalLimitValue[] = "JournalLimitMB";
constexpr DWORD kDefaultJournalFlushMs = 1000;
constexpr DWORD kDefaultJournalLimitMB = 64;
// Where the journal folder is made when no data folder is recorded: beside this library.
constexpr wchar_t kDeliveryLibraryName[] = L"rillcore.dll";
constexpr wchar_t kJournalFolderName[] = L"journal\\";

struct ServerSettings {
  DWORD queueLimitMB = kDefaultQueueLimitMB;  // queued text the server holds at most
  DWORD lingerMs = kDefaultLingerMs;          // class objects stay published after the last lock
  bool journal = true;                        // Journal: 0 turns it off
  DWORD journalFlushMs = kDefaultJournalFlushMs;
  DWORD journalLimitMB = kDefaultJournalLimitMB;
  // The REG_SZ DataFolder, the delivery library's data folder; empty when there is none.
  wchar_t dataFolder[MAX_PATH] = L"";
};

// On the thread that starts serving.
ServerSettings ReadServerSettings();
// One value; `fallback` when it is missing or not a REG_DWORD.
DWORD ReadServerSetting(const char* valueName, DWORD fallback);

// Gives delivery what it needs of `settings`, with the server's module record as the record that
// keeps the server alive: the journal goes to "journal\" in the data folder, or beside the
// loaded rillcore.dll when none is recorded (where the library keeps its files then). Before the
// first object is made.
void HandDownToDelivery(const ServerSettings& settings);

}  // namespace jotrelay

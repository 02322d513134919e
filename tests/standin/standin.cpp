// A recording rillcore.dll for tests. It takes its orders from the destination text (a server
// started by the COM runtime does not inherit a test's environment) and appends one line per
// call to records\<tag>.log beside itself, so a test can read what the server handed over, on
// which thread, and in which order. It also records the server's optional report of refused
// submissions.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "include/rillcore.h"

namespace {

wchar_t g_recordFolder[MAX_PATH + 16];  // "<folder of this dll>\records\"

bool IsTagCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// One line, one WriteFile, on a handle opened for appending with full sharing: concurrent
// writers (server and test processes) never interleave inside a line.
void AppendLine(const std::string& file, const std::string& line) {
  std::wstring path = g_recordFolder;
  path.append(file.begin(), file.end());  // file names are ASCII
  HANDLE handle = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(handle);
}

std::string Quote(const char* text) {
  if (text == nullptr) return "null";
  std::string quoted = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    switch (*p) {
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      case '\t': quoted += "\\t"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      default:
        if (*p < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02X", *p);
          quoted += escape;
        } else {
          quoted += static_cast<char>(*p);
        }
    }
  }
  quoted += '"';
  return quoted;
}

std::string LinePrefix() {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%lu\t%lu\t", GetCurrentProcessId(), GetCurrentThreadId());
  return prefix;
}

struct Orders {
  std::string tag = "default";
  bool failObtain = false;
  bool failObtainWithHelper = false;
  bool failPayload = false;
  bool failDestination = false;
  bool failDetail = false;
  DWORD sleepMs = 0;
};

Orders ReadOrders(const char* destination) {
  Orders orders;
  if (destination == nullptr) return orders;
  const char* p = destination;
  while (*p != 0) {
    while (*p == ' ') ++p;
    const char* start = p;
    while (*p != 0 && *p != ' ') ++p;
    const std::string word(start, p);
    const size_t equals = word.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = word.substr(0, equals);
    const std::string value = word.substr(equals + 1);
    if (key == "tag") {
      bool valid = !value.empty();
      for (char c : value) valid = valid && IsTagCharacter(c);
      if (valid) orders.tag = value;
    } else if (key == "fail") {
      if (value == "obtain") orders.failObtain = true;
      if (value == "obtain-helper") orders.failObtainWithHelper = true;
      if (value == "payload") orders.failPayload = true;
      if (value == "destination") orders.failDestination = true;
      if (value == "detail") orders.failDetail = true;
    } else if (key == "sleep") {
      orders.sleepMs = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    }
  }
  return orders;
}

struct RecordingHelper {
  DeliveryHelper base;  // first: the caller sees only this
  volatile LONG references;
  Orders orders;

  void Record(const std::string& operationAndArguments) {
    AppendLine(orders.tag + ".log", LinePrefix() + operationAndArguments + "\n");
  }
};

RecordingHelper* Self(DeliveryHelper* helper) { return reinterpret_cast<RecordingHelper*>(helper); }

HRESULT WINAPI HelperQueryInterface(DeliveryHelper* helper, REFIID, void** out) {
  Self(helper)->Record("QueryInterface");
  if (out != nullptr) *out = nullptr;
  return E_NOINTERFACE;
}

ULONG WINAPI HelperAddRef(DeliveryHelper* helper) {
  Self(helper)->Record("AddRef");
  return static_cast<ULONG>(InterlockedIncrement(&Self(helper)->references));
}

ULONG WINAPI HelperRelease(DeliveryHelper* helper) {
  RecordingHelper* self = Self(helper);
  self->Record("Release");
  const LONG count = InterlockedDecrement(&self->references);
  if (count == 0) delete self;
  return static_cast<ULONG>(count);
}

HRESULT WINAPI HelperTakeDestination(DeliveryHelper* helper, const char* destination) {
  Self(helper)->Record("TakeDestination\t" + Quote(destination));
  return Self(helper)->orders.failDestination ? E_FAIL : S_OK;
}

HRESULT WINAPI HelperReserved4(DeliveryHelper* helper) {
  Self(helper)->Record("Reserved4");
  return S_OK;
}

HRESULT WINAPI HelperReserved5(DeliveryHelper* helper) {
  Self(helper)->Record("Reserved5");
  return S_OK;
}

HRESULT WINAPI HelperFinish(DeliveryHelper* helper) {
  if (Self(helper)->orders.sleepMs != 0) Sleep(Self(helper)->orders.sleepMs);
  Self(helper)->Record("Finish");
  return S_OK;
}

HRESULT WINAPI HelperTakePayload(DeliveryHelper* helper, const char* payload, ULONG length) {
  Self(helper)->Record("TakePayload\t" + Quote(payload) + "\t" + std::to_string(length));
  return Self(helper)->orders.failPayload ? E_FAIL : S_OK;
}

HRESULT WINAPI HelperTakeDetail(DeliveryHelper* helper, const char* detail) {
  Self(helper)->Record("TakeDetail\t" + Quote(detail));
  return Self(helper)->orders.failDetail ? E_FAIL : S_OK;
}

const DeliveryHelperVtbl kRecordingHelperTable = {
    HelperQueryInterface, HelperAddRef,  HelperRelease,     HelperTakeDestination, HelperReserved4,
    HelperReserved5,      HelperFinish,  HelperTakePayload, HelperTakeDetail,
};

void RecordProcessEvent(const char* event) {
  char line[48];
  std::snprintf(line, sizeof line, "%lu\t%s\n", GetCurrentProcessId(), event);
  AppendLine("process.log", line);
}

}  // namespace

extern "C" HRESULT WINAPI RillObtain(const char* destination, DeliveryHelper** helper) {
  const Orders orders = ReadOrders(destination);
  AppendLine(orders.tag + ".log", LinePrefix() + "RillObtain\t" + Quote(destination) + "\n");
  if (helper == nullptr) return E_POINTER;
  if (orders.failObtain) return E_FAIL;
  RecordingHelper* created = new RecordingHelper{{&kRecordingHelperTable}, 1, orders};
  *helper = &created->base;
  return orders.failObtainWithHelper ? E_FAIL : S_OK;
}

// Recorded in records\refused-submissions.log, one line per report with the figure as its
// argument; a test picks the lines of the server process it started.
extern "C" HRESULT WINAPI RillNoteRefusedSubmissions(ULONG refusedSinceStart) {
  AppendLine("refused-submissions.log",
             LinePrefix() + "RillNoteRefusedSubmissions\t" + std::to_string(refusedSinceStart) + "\n");
  return S_OK;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return FALSE;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash != nullptr) slash[1] = L'\0';
    lstrcpyW(g_recordFolder, path);
    lstrcatW(g_recordFolder, L"records\\");
    CreateDirectoryW(g_recordFolder, nullptr);
    RecordProcessEvent("attach");
  } else if (reason == DLL_PROCESS_DETACH) {
    RecordProcessEvent("detach");
  }
  return TRUE;
}

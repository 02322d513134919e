#include "tools/jotsend/reporting.h"

#include <stdarg.h>
#include <stdio.h>

namespace jotrelay {

namespace {
bool g_verbose = false;
}  // namespace

void SetVerbose(bool verbose) { g_verbose = verbose; }
bool Verbose() { return g_verbose; }

void WriteTo(DWORD which, const char* text, int length) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text, static_cast<DWORD>(length), &written, nullptr);
}

void Complain(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(text, sizeof(text), format, arguments);
  va_end(arguments);
  if (length < 0) return;
  if (length >= static_cast<int>(sizeof(text))) length = sizeof(text) - 1;
  WriteTo(STD_ERROR_HANDLE, text, length);
}

void DescribeResult(HRESULT hr, char* text, DWORD capacity) {
  text[0] = '\0';
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(hr), 0, text, capacity, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) {
    text[--length] = '\0';
  }
}

void ComplainAboutResult(const char* what, HRESULT hr) {
  char description[256];
  DescribeResult(hr, description, sizeof(description));
  // The server's answer at its queue bound: the platform's text for the code says nothing of it.
  if (hr == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)) {
    lstrcpynA(description, "queue full, try later (the server's queue is at its bound)", sizeof(description));
  }
  if (hr == REGDB_E_CLASSNOTREG) {
    lstrcpynA(description,
              "the Jotrelay server is not registered; register it from an administrator prompt with "
              "\"jotrelay.exe /RegServer\" in its folder (or install the MSI)",
              sizeof(description));
  }
  // The call was cut off after it reached the server, which ended or was ended: the entry may or
  // may not have been queued, so it is not sent again.
  if (hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)) {
    lstrcpynA(description, "the call was cut off; the entry may or may not have been queued", sizeof(description));
  }
  Complain("jotsend: %s failed with HRESULT 0x%08lX%s%s\n", what, static_cast<unsigned long>(hr),
           description[0] != '\0' ? ": " : "", description);
}

}  // namespace jotrelay

// held_client DESTINATION COUNT INTERVAL_MS
// A C++ client that holds one object of the server for its whole run and submits COUNT entries,
// "0" to "COUNT-1", one every INTERVAL_MS, so that the server stays the same process meanwhile.
// Exit code 0 when every call returned S_OK.
#include <windows.h>
#include <ole2.h>

#include <stdio.h>
#include <stdlib.h>

#include "include/jotrelay.h"
#include "tests/rillcore/relay_client.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const long count = strtol(argv[2], nullptr, 10);
  const DWORD interval = strtoul(argv[3], nullptr, 10);
  IJotrelay* relay = nullptr;
  if (const int failed = ActivateRelay(&relay)) return failed;
  wchar_t name[64] = L"";
  MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, name, 64);
  BSTR destination = SysAllocString(name);
  BSTR detail = SysAllocString(L"n");
  int failures = 0;
  for (long i = 0; i < count; ++i) {
    wchar_t number[16];
    swprintf(number, 16, L"%ld", i);
    BSTR payload = SysAllocString(number);
    const HRESULT hr = relay->SubmitLogEntry(destination, detail, payload);
    SysFreeString(payload);
    if (FAILED(hr)) {
      fprintf(stderr, "SubmitLogEntry(%ld): 0x%08lX\n", i, static_cast<unsigned long>(hr));
      ++failures;
    }
    Sleep(interval);
  }
  SysFreeString(detail);
  SysFreeString(destination);
  relay->Release();
  CoUninitialize();
  return failures == 0 ? 0 : 1;
}

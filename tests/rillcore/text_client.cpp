// text_client DESTINATION...
// A C++ client of the server: submits "日本語 😀 é" with the detail "détail" to each destination,
// as UTF-16 straight from the source, through CoCreateInstance and IJotrelay. Exit code 0 when
// every call returned S_OK.
#include <windows.h>
#include <ole2.h>

#include <stdio.h>

#include "include/jotrelay.h"
#include "tests/rillcore/relay_client.h"

int main(int argc, char** argv) {
  IJotrelay* relay = nullptr;
  if (const int failed = ActivateRelay(&relay)) return failed;
  HRESULT hr = S_OK;
  BSTR detail = SysAllocString(L"d\x00E9tail");
  BSTR payload = SysAllocString(L"\x65E5\x672C\x8A9E \xD83D\xDE00 \x00E9");
  int failures = 0;
  for (int i = 1; i < argc && SUCCEEDED(hr); ++i) {
    wchar_t name[64] = L"";
    MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, name, 64);
    BSTR destination = SysAllocString(name);
    hr = relay->SubmitLogEntry(destination, detail, payload);
    if (FAILED(hr)) {
      fprintf(stderr, "SubmitLogEntry(%s): 0x%08lX\n", argv[i], static_cast<unsigned long>(hr));
      ++failures;
    }
    SysFreeString(destination);
  }
  SysFreeString(payload);
  SysFreeString(detail);
  relay->Release();
  CoUninitialize();
  return failures == 0 ? 0 : 1;
}

// A client of the journal's kill tests (journal_kill_test.sh): submits the numbered entries
// NAME-1, NAME-2, ... to DESTINATION as fast as the server answers, and appends the number of
// every one answered S_OK to ACKS (one per line, written before the next call). A call or an
// activation that fails (the server was killed) drops the object and goes on with a fresh one and
// the next number, so that no number is ever sent twice. Ends once the file STOP exists, or at
// the latest after BOUND_S seconds. PAD, when given, adds that many bytes of filler to each
// payload.
//
//   journal_client DESTINATION NAME ACKS STOP BOUND_S [PAD]
//
// Exit code 0 when it stopped as asked, 1 when it could not start, 2 when the bound ran out.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "common/unique_handle.h"
#include "include/jotrelay.h"

using namespace jotrelay;

namespace {

constexpr DWORD kPauseAfterFailureMs = 100;

struct Bstr {
  BSTR text;
  explicit Bstr(const std::wstring& value) : text(SysAllocStringLen(value.data(), static_cast<UINT>(value.size()))) {}
  ~Bstr() { SysFreeString(text); }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: journal_client DESTINATION NAME ACKS STOP BOUND_S [PAD]\n");
    return 1;
  }
  const std::wstring filler(argc == 7 ? static_cast<size_t>(_wtoi(argv[6])) : 0, L'x');
  const std::wstring name = argv[2];
  const ULONGLONG deadline = GetTickCount64() + 1000ull * static_cast<ULONGLONG>(_wtoi(argv[5]));
  OwnedFile acks(CreateFileW(argv[3], FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!acks || FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  int exitCode = 2;
  {
    const Bstr destination(argv[1]);
    const Bstr detail(name);
    ComPtr<IJotrelay> relay;
    for (unsigned long number = 1; GetTickCount64() < deadline; ++number) {
      if (GetFileAttributesW(argv[4]) != INVALID_FILE_ATTRIBUTES) {
        exitCode = 0;
        break;
      }
      HRESULT hr = S_OK;
      if (!relay) {
        hr = CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay.put_void());
      }
      if (SUCCEEDED(hr)) {
        const Bstr payload(name + L"-" + std::to_wstring(number) + (filler.empty() ? L"" : L" ") + filler);
        hr = relay->SubmitLogEntry(destination.text, detail.text, payload.text);
      }
      if (hr == S_OK) {
        char line[32];
        const int length = std::snprintf(line, sizeof(line), "%lu\n", number);
        DWORD written = 0;
        (void)WriteFile(acks.get(), line, static_cast<DWORD>(length), &written, nullptr);
        continue;
      }
      relay.reset();
      Sleep(kPauseAfterFailureMs);
    }
  }
  CoUninitialize();
  return exitCode;
}

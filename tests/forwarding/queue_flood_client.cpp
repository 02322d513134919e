// One client of the flood against the queue's bound (queue_flood_test.sh): activates the
// server, says "ready", waits until the file GO exists, then submits entries of about 8 KB of text for
// FLOOD_MS and prints one line of counts. Every call is timed; the slowest is reported.
//
//   queue_flood_client DESTINATION GO FLOOD_MS
//
// Exit code 0 once it has flooded (the counts say how it went), 1 when it could not start.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "common/unique_handle.h"
#include "include/jotrelay.h"

using namespace jotrelay;


namespace {

constexpr DWORD kGoBoundMs = 120000;

double NowMs() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

struct Bstr {
  BSTR text;
  explicit Bstr(const std::wstring& value) : text(SysAllocStringLen(value.data(), static_cast<UINT>(value.size()))) {}
  ~Bstr() { SysFreeString(text); }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: queue_flood_client DESTINATION GO FLOOD_MS\n");
    return 1;
  }
  const DWORD floodMs = static_cast<DWORD>(_wtoi(argv[3]));
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  int exitCode = 1;
  {
    ComPtr<IJotrelay> relay;
    const HRESULT created =
        CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay.put_void());
    if (FAILED(created)) {
      std::fprintf(stderr, "CoCreateInstance failed: 0x%08lX\n", static_cast<unsigned long>(created));
    } else {
      std::printf("ready\n");
      std::fflush(stdout);
      const ULONGLONG goDeadline = GetTickCount64() + kGoBoundMs;
      while (GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < goDeadline) Sleep(20);
      const Bstr destination(argv[1]);
      const Bstr detail(std::wstring(4000, L'd'));
      unsigned long accepted = 0, refused = 0, other = 0;
      HRESULT firstOther = S_OK;
      double slowest = 0;
      const double end = NowMs() + floodMs;
      for (unsigned long n = 0; NowMs() < end; ++n) {
        std::wstring payloadText = std::to_wstring(n) + L"-";
        payloadText.resize(4000, L'p');
        const Bstr payload(payloadText);
        const double start = NowMs();
        const HRESULT hr = relay->SubmitLogEntry(destination.text, detail.text, payload.text);
        const double took = NowMs() - start;
        if (took > slowest) slowest = took;
        if (hr == S_OK) {
          ++accepted;
        } else if (hr == HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA)) {
          ++refused;
        } else {
          if (other++ == 0) firstOther = hr;
        }
      }
      std::printf("accepted=%lu refused=%lu other=%lu slowest_ms=%.0f first_other=0x%08lX\n", accepted, refused,
                  other, slowest, static_cast<unsigned long>(firstOther));
      std::fflush(stdout);
      exitCode = 0;
    }
  }
  CoUninitialize();
  return exitCode;
}

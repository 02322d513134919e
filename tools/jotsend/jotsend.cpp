// jotsend: submits log entries to the Jotrelay server through its COM class, out of process.
//
//   jotsend DESTINATION DETAIL PAYLOAD
//   jotsend < entries.txt      one entry per UTF-8 line: DESTINATION<TAB>DETAIL<TAB>PAYLOAD
//
// Exit codes are small and positive so that batch files can test them with "if errorlevel".
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/memory.h"
#include "common/unique_handle.h"
#include "include/jotrelay.h"
#include "jotrelay_version.h"

namespace jotrelay {

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitServerFailed = 1;  // activation or a call failed
constexpr int kExitBadInput = 2;      // wrong arguments or a malformed input line

const char kHelp[] =
    "Usage: jotsend DESTINATION DETAIL PAYLOAD\n"
    "       jotsend < FILE\n"
    "       jotsend --verbose ...\n"
    "       jotsend --replay\n"
    "       jotsend --help | --version\n"
    "\n"
    "Submits log entries to the Jotrelay server (Jotrelay.Jotrelay.1), which is started if it\n"
    "is not running. The server queues each entry and delivers the entries in order.\n"
    "\n"
    "With three arguments, submits one entry. With none, reads entries from standard input,\n"
    "one per line in UTF-8: DESTINATION, a tab, DETAIL, a tab, and the rest of the line as\n"
    "PAYLOAD (tabs included). Empty lines are skipped; a CR before the line feed is dropped.\n"
    "\n"
    "A server that is ending when jotsend reaches it is retried, a few times over a few\n"
    "seconds: activation, and a call that failed before the server accepted the entry.\n"
    "--verbose reports each retry on standard error.\n"
    "\n"
    "--replay starts the server and sends nothing: a server that starts hands over first what\n"
    "an earlier run of it had accepted but not yet delivered (its journal).\n"
    "\n"
    "Exit codes: 0 every entry was accepted; 1 the server could not be reached or refused an\n"
    "entry (the message names the HRESULT); 2 bad arguments or malformed input lines (the\n"
    "well-formed lines are still submitted).\n";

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

// The platform's description of hr, without its line end; empty when it has none.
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
  Complain("jotsend: %s failed with HRESULT 0x%08lX%s%s\n", what, static_cast<unsigned long>(hr),
           description[0] != '\0' ? ": " : "", description);
}

// Transient failures: the server was ending, or had ended, when the client reached it. A new
// activation then finds a running server or starts a fresh one.
bool IsTransientActivationFailure(HRESULT hr) {
  switch (hr) {
    case HRESULT_FROM_WIN32(RPC_S_CALL_FAILED):
    case HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF):
    case HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE):
    case RPC_E_DISCONNECTED:
    case CO_E_SERVER_STOPPING:
    case E_FAIL:
      return true;
    default:
      return false;
  }
}

// A call that failed with one of these never reached the server, so the entry was not accepted
// and sending it again cannot duplicate it. RPC_S_CALL_FAILED is not among them: the server may
// have queued the entry before the reply was lost.
bool IsDisconnectionBeforeAcceptance(HRESULT hr) {
  switch (hr) {
    case HRESULT_FROM_WIN32(RPC_S_UNKNOWN_IF):
    case HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE):
    case RPC_E_DISCONNECTED:
    case CO_E_SERVER_STOPPING:
      return true;
    default:
      return false;
  }
}

// Attempts in all, and the pause before each further one (it grows with the attempt): the whole
// series outlasts the end of a server that is going away.
constexpr int kAttempts = 6;
constexpr DWORD kRetryPauseMs = 250;

bool g_verbose = false;

void NoteRetry(const char* what, HRESULT hr, int attempt) {
  if (!g_verbose) return;
  Complain("jotsend: %s failed with HRESULT 0x%08lX; trying again (attempt %d of %d)\n", what,
           static_cast<unsigned long>(hr), attempt + 1, kAttempts);
}

struct BstrTraits {
  using Handle = BSTR;
  static Handle Invalid() { return nullptr; }
  static void Close(Handle text) { SysFreeString(text); }
};
using OwnedBstr = UniqueHandle<BstrTraits>;

// The server, activated when the first entry is ready so that empty input starts nothing.
class Relay {
 public:
  // Reaches the server without submitting anything.
  [[nodiscard]] HRESULT Connect() { return relay_ ? S_OK : Activate(); }

  [[nodiscard]] HRESULT Submit(const wchar_t* destination, int destinationLength, const wchar_t* detail,
                               int detailLength, const wchar_t* payload, int payloadLength,
                               const char* where) {
    OwnedBstr destinationText(SysAllocStringLen(destination, destinationLength));
    OwnedBstr detailText(SysAllocStringLen(detail, detailLength));
    OwnedBstr payloadText(SysAllocStringLen(payload, payloadLength));
    if (!destinationText || !detailText || !payloadText) {
      ComplainAboutResult("allocating the strings of an entry", E_OUTOFMEMORY);
      return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    for (int attempt = 1;; ++attempt) {
      if (!relay_) {
        hr = Activate();
        if (FAILED(hr)) return hr;
      }
      hr = relay_->SubmitLogEntry(destinationText.get(), detailText.get(), payloadText.get());
      if (!IsDisconnectionBeforeAcceptance(hr) || attempt == kAttempts) break;
      // The server went away under this proxy: a fresh activation, then the same entry again.
      NoteRetry("SubmitLogEntry", hr, attempt);
      relay_.reset();
      Sleep(kRetryPauseMs * attempt);
    }
    if (FAILED(hr)) {
      char what[96];
      snprintf(what, sizeof(what), "SubmitLogEntry%s%s", where[0] != '\0' ? " for " : "", where);
      ComplainAboutResult(what, hr);
    }
    return hr;
  }

 private:
  [[nodiscard]] HRESULT Activate() {
    HRESULT hr = S_OK;
    for (int attempt = 1;; ++attempt) {
      hr = CoCreateInstance(CLSID_Jotrelay, nullptr, CLSCTX_LOCAL_SERVER, IID_IJotrelay, relay_.put_void());
      if (!IsTransientActivationFailure(hr) || attempt == kAttempts) break;
      NoteRetry("activating the Jotrelay server", hr, attempt);
      Sleep(kRetryPauseMs * attempt);
    }
    if (FAILED(hr)) ComplainAboutResult("activating the Jotrelay server (CoCreateInstance)", hr);
    return hr;
  }

  ComPtr<IJotrelay> relay_;
};

// Wide text of a UTF-8 span, in a buffer of its own; null with an empty result when the bytes are
// not UTF-8 or memory is short.
class WideText {
 public:
  WideText() = default;
  ~WideText() { FreeRecord(text_); }
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;

  [[nodiscard]] bool Convert(const char* bytes, int length) {
    length_ = 0;
    if (length == 0) return true;
    const int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, length, nullptr, 0);
    if (needed <= 0) return false;
    if (needed > capacity_) {
      FreeRecord(text_);
      text_ = static_cast<wchar_t*>(AllocateRecord(sizeof(wchar_t) * needed));
      capacity_ = text_ == nullptr ? 0 : needed;
      if (text_ == nullptr) return false;
    }
    length_ = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, length, text_, capacity_);
    return length_ == needed;
  }
  const wchar_t* text() const { return text_ != nullptr ? text_ : L""; }
  int length() const { return length_; }

 private:
  wchar_t* text_ = nullptr;
  int capacity_ = 0;
  int length_ = 0;
};

const char* FindByte(const char* begin, const char* end, char wanted) {
  for (const char* p = begin; p != end; ++p) {
    if (*p == wanted) return p;
  }
  return nullptr;
}

// Splits one line (without its line end) and submits it. Returns the exit code it earns.
int SubmitLine(Relay& relay, const char* line, const char* end, unsigned long lineNumber, bool* stop) {
  if (end != line && end[-1] == '\r') --end;
  if (end == line) return kExitSuccess;
  const char* firstTab = FindByte(line, end, '\t');
  const char* secondTab = firstTab == nullptr ? nullptr : FindByte(firstTab + 1, end, '\t');
  if (secondTab == nullptr) {
    Complain("jotsend: line %lu: expected DESTINATION<TAB>DETAIL<TAB>PAYLOAD; line skipped\n", lineNumber);
    return kExitBadInput;
  }
  WideText destination, detail, payload;
  if (!destination.Convert(line, static_cast<int>(firstTab - line)) ||
      !detail.Convert(firstTab + 1, static_cast<int>(secondTab - firstTab - 1)) ||
      !payload.Convert(secondTab + 1, static_cast<int>(end - secondTab - 1))) {
    Complain("jotsend: line %lu: not valid UTF-8 (or out of memory); line skipped\n", lineNumber);
    return kExitBadInput;
  }
  char where[32];
  snprintf(where, sizeof(where), "line %lu", lineNumber);
  if (FAILED(relay.Submit(destination.text(), destination.length(), detail.text(), detail.length(),
                          payload.text(), payload.length(), where))) {
    *stop = true;
    return kExitServerFailed;
  }
  return kExitSuccess;
}

// Reads standard input to its end, line by line; a line may be of any length.
int SubmitStandardInput(Relay& relay) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  constexpr DWORD kChunk = 64 * 1024;
  DWORD capacity = kChunk;
  char* buffer = static_cast<char*>(AllocateRecord(capacity));
  if (buffer == nullptr) {
    ComplainAboutResult("allocating the input buffer", E_OUTOFMEMORY);
    return kExitServerFailed;
  }
  int exitCode = kExitSuccess;
  unsigned long lineNumber = 0;
  DWORD held = 0;  // bytes of an unfinished line at the start of buffer
  bool atStart = true, atEnd = false, stop = false;
  while (!atEnd && !stop) {
    if (capacity - held < kChunk / 2) {
      char* larger = static_cast<char*>(AllocateRecord(capacity * 2));
      if (larger == nullptr) {
        ComplainAboutResult("allocating the input buffer", E_OUTOFMEMORY);
        exitCode = kExitServerFailed;
        break;
      }
      CopyMemory(larger, buffer, held);
      FreeRecord(buffer);
      buffer = larger;
      capacity *= 2;
    }
    DWORD read = 0;
    if (!ReadFile(input, buffer + held, capacity - held, &read, nullptr) || read == 0) atEnd = true;
    held += read;
    const char* start = buffer;
    const char* limit = buffer + held;
    if (atStart) {
      if (held < 3 && !atEnd) continue;  // too little yet to tell a byte-order mark
      if (held >= 3 && memcmp(buffer, "\xEF\xBB\xBF", 3) == 0) start += 3;
      atStart = false;
    }
    for (const char* lineEnd; !stop && (lineEnd = FindByte(start, limit, '\n')) != nullptr; start = lineEnd + 1) {
      const int code = SubmitLine(relay, start, lineEnd, ++lineNumber, &stop);
      if (code > exitCode) exitCode = code;
    }
    if (atEnd && !stop && start != limit) {
      const int code = SubmitLine(relay, start, limit, ++lineNumber, &stop);
      if (code > exitCode) exitCode = code;
      start = limit;
    }
    held = static_cast<DWORD>(limit - start);
    MoveMemory(buffer, start, held);
  }
  FreeRecord(buffer);
  // A server failure outranks malformed lines: nothing after it was submitted.
  return stop ? kExitServerFailed : exitCode;
}

const char kVersion[] = "jotsend " JOTRELAY_VERSION_TEXT "\n";

bool IsVersion(const wchar_t* argument) { return lstrcmpW(argument, L"--version") == 0; }

bool IsHelp(const wchar_t* argument) {
  return lstrcmpW(argument, L"--help") == 0 || lstrcmpW(argument, L"-h") == 0 || lstrcmpW(argument, L"/?") == 0;
}

// jotsend --replay: one object made and released. Making it starts the server's delivery, which
// hands over first what its journal holds.
int StartReplay() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    ComplainAboutResult("CoInitializeEx", hr);
    return kExitServerFailed;
  }
  int exitCode = kExitSuccess;
  {
    Relay relay;
    if (FAILED(relay.Connect())) exitCode = kExitServerFailed;
  }
  CoUninitialize();
  return exitCode;
}

int Run() {
  int count = 0;
  wchar_t** const allArguments = CommandLineToArgvW(GetCommandLineW(), &count);
  wchar_t** arguments = allArguments;
  if (arguments == nullptr) {
    ComplainAboutResult("reading the command line", HRESULT_FROM_WIN32(GetLastError()));
    return kExitBadInput;
  }
  int exitCode = kExitSuccess;
  // --verbose first, then the usual arguments.
  if (count >= 2 && lstrcmpW(arguments[1], L"--verbose") == 0) {
    g_verbose = true;
    ++arguments, --count;  // arguments[0], the program, is not looked at again
  }
  if (count == 2 && IsHelp(arguments[1])) {
    WriteTo(STD_OUTPUT_HANDLE, kHelp, sizeof(kHelp) - 1);
  } else if (count == 2 && IsVersion(arguments[1])) {
    WriteTo(STD_OUTPUT_HANDLE, kVersion, sizeof(kVersion) - 1);
  } else if (count == 2 && lstrcmpW(arguments[1], L"--replay") == 0) {
    exitCode = StartReplay();
  } else if (count != 1 && count != 4) {
    Complain("jotsend: expected DESTINATION DETAIL PAYLOAD, or no arguments to read standard input\n"
             "Try 'jotsend --help'.\n");
    exitCode = kExitBadInput;
  } else {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) {
      ComplainAboutResult("CoInitializeEx", hr);
      exitCode = kExitServerFailed;
    } else {
      {
        Relay relay;
        if (count == 4) {
          exitCode = FAILED(relay.Submit(arguments[1], lstrlenW(arguments[1]), arguments[2], lstrlenW(arguments[2]),
                                         arguments[3], lstrlenW(arguments[3]), ""))
                         ? kExitServerFailed
                         : kExitSuccess;
        } else {
          exitCode = SubmitStandardInput(relay);
        }
      }
      CoUninitialize();
    }
  }
  LocalFree(allArguments);
  return exitCode;
}

}  // namespace

}  // namespace jotrelay

using namespace jotrelay;

int main() { return Run(); }

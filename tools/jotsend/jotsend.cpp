// jotsend: submits log entries to the Jotrelay server through its COM class, out of process.
//
//   jotsend DESTINATION DETAIL PAYLOAD
//   jotsend < entries.txt      one entry per UTF-8 line: DESTINATION<TAB>DETAIL<TAB>PAYLOAD
//
// Exit codes are small and positive so that batch files can test them with "if errorlevel".
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "jotrelay_version.h"
#include "tools/jotsend/reload_command.h"
#include "tools/jotsend/relay.h"
#include "tools/jotsend/reporting.h"
#include "tools/jotsend/stdin_import.h"

namespace jotrelay {

namespace {

const char kHelp[] =
    "Usage: jotsend DESTINATION DETAIL PAYLOAD\n"
    "       jotsend < FILE\n"
    "       jotsend --batch-lines N < FILE\n"
    "       jotsend --verbose ...\n"
    "       jotsend --reload\n"
    "       jotsend --replay\n"
    "       jotsend --help | --version\n"
    "\n"
    "Submits log entries to the Jotrelay server (Jotrelay.Jotrelay.1), which is started if it\n"
    "is not running. The server queues each entry and delivers the entries in order.\n"
    "\n"
    "With three arguments, submits one entry. With none, reads entries from standard input,\n"
    "one per line in UTF-8: DESTINATION, a tab, DETAIL, a tab, and the rest of the line as\n"
    "PAYLOAD (tabs included). Empty lines are skipped; a CR before the line feed is dropped.\n"
    "The lines go to the server in batches of up to 1,000 lines or 1 MB, each batch in one\n"
    "call; --batch-lines N (1 to 1000) sets the most lines per batch, and 1 sends every line\n"
    "with a call of its own. A batch the server does not take whole is sent again line by line.\n"
    "\n"
    "A server that is ending when jotsend reaches it is retried, a few times over a few\n"
    "seconds: activation, and a call that failed before the server accepted the entry.\n"
    "An entry refused with \"queue full, try later\" is sent again for up to 10 seconds; once\n"
    "an entry waited that long in vain, later ones are tried once each until one goes through.\n"
    "--verbose reports each retry on standard error.\n"
    "\n"
    "Reading standard input, a line that is malformed or that the server refuses is reported\n"
    "with its line number, and the lines after it are still sent; only a server that cannot\n"
    "be reached at all ends the import, with the line it stopped at.\n"
    "\n"
    "--reload asks the running server to apply rillcore.ini now: exit code 0 when it was applied,\n"
    "3 when it was rejected (the reason follows; the running configuration stays), 1 when no\n"
    "running server has it loaded.\n"
    "\n"
    "--replay starts the server and sends nothing: a server that starts hands over first what\n"
    "an earlier run of it had accepted but not yet delivered (its journal).\n"
    "\n"
    "Exit codes: 0 every entry (every line) was accepted; 1 the server could not be reached or\n"
    "refused an entry (the message names the HRESULT); 2 bad arguments or malformed input lines,\n"
    "and every well-formed line was accepted.\n";

const char kVersion[] = "jotsend " JOTRELAY_VERSION_TEXT "\n";

bool IsVersion(const wchar_t* argument) { return lstrcmpW(argument, L"--version") == 0; }

bool IsHelp(const wchar_t* argument) {
  return lstrcmpW(argument, L"--help") == 0 || lstrcmpW(argument, L"-h") == 0 || lstrcmpW(argument, L"/?") == 0;
}

// The number of --batch-lines, or 0 when it is not a whole number from 1 to kBatchLines.
int ParseBatchLines(const wchar_t* text) {
  int value = 0;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    if (*p < L'0' || *p > L'9') return 0;
    value = value * 10 + (*p - L'0');
    if (value > kBatchLines) return 0;
  }
  return value;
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
  // --verbose and --batch-lines N first, then the usual arguments.
  int batchLines = kBatchLines;
  for (bool more = true; more && count >= 2;) {
    more = false;
    if (lstrcmpW(arguments[1], L"--verbose") == 0) {
      SetVerbose(true);
      ++arguments, --count;  // arguments[0], the program, is not looked at again
      more = true;
    } else if (lstrcmpW(arguments[1], L"--batch-lines") == 0) {
      batchLines = count >= 3 ? ParseBatchLines(arguments[2]) : 0;
      if (batchLines == 0) {
        Complain("jotsend: --batch-lines takes a number of lines from 1 to %d\n", kBatchLines);
        LocalFree(allArguments);
        return kExitBadInput;
      }
      arguments += 2, count -= 2;
      more = true;
    }
  }
  if (count == 2 && IsHelp(arguments[1])) {
    WriteTo(STD_OUTPUT_HANDLE, kHelp, sizeof(kHelp) - 1);
  } else if (count == 2 && lstrcmpW(arguments[1], L"--reload") == 0) {
    exitCode = RunReloadCommand();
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
          exitCode = SubmitStandardInput(relay, batchLines);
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

#include "tools/jotsend/reload_command.h"

#include <windows.h>

#include <stdio.h>

#include "rillcore/config/reload_channel.h"
#include "rillcore/config/library_paths.h"

namespace jotrelay {

namespace {

constexpr int kExitApplied = 0;
constexpr int kExitNoServer = 1;
constexpr int kExitRejected = 3;
// Reading and checking even a large rillcore.ini takes well under this; a server stuck for
// longer is reported as not answering.
constexpr DWORD kAnswerWaitMs = 15000;

void Say(DWORD which, const char* text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

}  // namespace

int RunReloadCommand() {
  // The library finds its folder from its own module; jotsend is installed beside it, so the
  // same rule from jotsend's module names the same folder: DataFolder, else this folder.
  LibraryPaths paths;
  char text[1024];
  HRESULT hr = paths.Find(nullptr);
  if (FAILED(hr) || !paths.usable()) {
    snprintf(text, sizeof(text), "jotsend: the data folder cannot be used: %s\n",
             FAILED(hr) ? "this program's folder is unknown" : paths.problem());
    Say(STD_ERROR_HANDLE, text);
    return kExitNoServer;
  }
  HRESULT result = E_FAIL;
  char reason[512] = "";
  hr = RequestReload(paths.folder(), kAnswerWaitMs, &result, reason, sizeof(reason));
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    snprintf(text, sizeof(text),
             "jotsend: no server is running with rillcore.ini from %s loaded; a server reads it when it delivers "
             "its first entry\n",
             paths.folder());
    Say(STD_ERROR_HANDLE, text);
    return kExitNoServer;
  }
  if (FAILED(hr)) {
    snprintf(text, sizeof(text), "jotsend: the server did not answer the reload request (0x%08lX)\n",
             static_cast<unsigned long>(hr));
    Say(STD_ERROR_HANDLE, text);
    return kExitNoServer;
  }
  if (FAILED(result)) {
    snprintf(text, sizeof(text), "jotsend: rillcore.ini was rejected; the running configuration stays: %s\n", reason);
    Say(STD_ERROR_HANDLE, text);
    return kExitRejected;
  }
  snprintf(text, sizeof(text), "jotsend: %s\n", reason[0] != '\0' ? reason : "rillcore.ini applied");
  Say(STD_OUTPUT_HANDLE, text);
  return kExitApplied;
}

}  // namespace jotrelay

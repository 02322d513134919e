#include "tools/jotsend/reload_command.h"

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "rillcore/config/reload_channel.h"
#include "rillcore/config/library_paths.h"
#include "tools/jotsend/reporting.h"

namespace jotrelay {

namespace {

constexpr int kExitRejected = 3;  // beside reporting.h's 0 (applied) and 1 (no server answered)
// Reading and checking even a large rillcore.ini takes well under this; a server stuck for
// longer is reported as not answering.
constexpr DWORD kAnswerWaitMs = 15000;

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
    Complain("%s", text);
    return kExitServerFailed;
  }
  HRESULT result = E_FAIL;
  char reason[512] = "";
  hr = RequestReload(paths.folder(), kAnswerWaitMs, &result, reason, sizeof(reason));
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    snprintf(text, sizeof(text),
             "jotsend: no server is running with rillcore.ini from %s loaded; a server reads it when it delivers "
             "its first entry\n",
             paths.folder());
    Complain("%s", text);
    return kExitServerFailed;
  }
  if (FAILED(hr)) {
    snprintf(text, sizeof(text), "jotsend: the server did not answer the reload request (0x%08lX)\n",
             static_cast<unsigned long>(hr));
    Complain("%s", text);
    return kExitServerFailed;
  }
  if (FAILED(result)) {
    snprintf(text, sizeof(text), "jotsend: rillcore.ini was rejected; the running configuration stays: %s\n", reason);
    Complain("%s", text);
    return kExitRejected;
  }
  snprintf(text, sizeof(text), "jotsend: %s\n", reason[0] != '\0' ? reason : "rillcore.ini applied");
  WriteTo(STD_OUTPUT_HANDLE, text, static_cast<int>(strlen(text)));
  return kExitSuccess;
}

}  // namespace jotrelay

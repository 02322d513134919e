// spool_compactor SPOOL LIMIT READY-EVENT
// Opens the spool with the given limit, signals the named event, then appends one message
// ("after compaction"), which compacts a spool whose records fill the limit. The spool test ends
// this process at chosen moments to show that a compaction cut short loses nothing.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "rillcore/store/spool_file.h"

using namespace jotrelay;


int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: spool_compactor SPOOL LIMIT READY-EVENT\n");
    return 2;
  }
  SpoolFile spool;
  HRESULT hr = spool.Open(argv[1], _strtoui64(argv[2], nullptr, 10));
  if (FAILED(hr)) {
    fprintf(stderr, "open: 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
  if (ready != nullptr) {
    SetEvent(ready);
    CloseHandle(ready);
  }
  const char message[] = "after compaction";
  hr = spool.Append(message, sizeof(message) - 1);
  if (FAILED(hr)) {
    fprintf(stderr, "append: 0x%08lX\n", static_cast<unsigned long>(hr));
    return 1;
  }
  return 0;
}

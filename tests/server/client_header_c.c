/* The client header compiled as C: the vtable form that C clients use. */
#include <windows.h>

#include "include/jotrelay.h"

int JotrelayHeaderSlotsInC(void) {
  IJotrelayVtbl table;
  (void)table;
  (void)&CLSID_Jotrelay;
  (void)&IID_IJotrelay;
  (void)&APPID_Jotrelay;
  (void)&LIBID_JotrelayLib;
  return (int)(sizeof(IJotrelayVtbl) / sizeof(void*));
}

int JotrelayBatchHeaderSlotsInC(void) {
  IJotrelayBatchVtbl table;
  (void)table;
  (void)&IID_IJotrelayBatch;
  return (int)(sizeof(IJotrelayBatchVtbl) / sizeof(void*));
}

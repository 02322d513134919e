/* The client header's scripting interface compiled as C: the vtable form that C clients use. */
#include <windows.h>

#include "include/jotrelay.h"

int JotrelayScriptingHeaderSlotsInC(void) {
  IJotrelayScriptingVtbl table;
  (void)table;
  (void)&CLSID_JotrelayScripting;
  (void)&IID_IJotrelayScripting;
  return (int)(sizeof(IJotrelayScriptingVtbl) / sizeof(void*));
}

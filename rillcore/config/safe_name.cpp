#include "rillcore/config/safe_name.h"

#include <windows.h>

#include <string.h>

namespace jotrelay {

bool IsSafeName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    const char c = *p;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed || length >= 64) return false;
  }
  // Device names stay devices whatever extension follows: "con.log" is the console.
  char stem[8] = "";
  size_t stemLength = strcspn(name, ".");
  if (stemLength >= sizeof(stem)) return true;
  memcpy(stem, name, stemLength);
  stem[stemLength] = '\0';
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* device : kDevices) {
    if (lstrcmpiA(stem, device) == 0) return false;
  }
  if (stemLength == 4 && (_strnicmp(stem, "COM", 3) == 0 || _strnicmp(stem, "LPT", 3) == 0) && stem[3] >= '0' &&
      stem[3] <= '9') {
    return false;
  }
  return true;
}

}  // namespace jotrelay

#include "rillcore/text/fixed_text.h"

#include <string.h>

namespace jotrelay {

bool CopyText(char* destination, size_t capacity, const char* source) {
  const size_t length = strlen(source);
  if (length >= capacity) return false;
  memcpy(destination, source, length + 1);
  return true;
}

}  // namespace jotrelay

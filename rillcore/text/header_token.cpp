#include "rillcore/text/header_token.h"

namespace jotrelay {

bool IsHeaderToken(const char* text, DWORD length, DWORD limit) {
  if (text == nullptr || length == 0 || length > limit) return false;
  for (DWORD i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 33 || c > 126) return false;
  }
  return true;
}

}  // namespace jotrelay

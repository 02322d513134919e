#include "common/string_conversion.h"

namespace jotrelay {

char* WideToNarrow(char* destination, const wchar_t* source, int capacity) {
  destination[0] = '\0';
  const int written = WideCharToMultiByte(CP_ACP, 0, source, -1, destination, capacity, nullptr, nullptr);
  // A conversion that stops short (buffer too small) may leave a partial, unterminated text.
  if (written <= 0) destination[0] = '\0';
  return destination;
}

wchar_t* NarrowToWide(wchar_t* destination, const char* source, int capacity) {
  destination[0] = L'\0';
  const int written = MultiByteToWideChar(CP_ACP, 0, source, -1, destination, capacity);
  if (written <= 0) destination[0] = L'\0';
  return destination;
}

int NarrowSizeOf(const wchar_t* source) {
  return WideCharToMultiByte(CP_ACP, 0, source, -1, nullptr, 0, nullptr, nullptr);
}

int WideSizeOf(const char* source) { return MultiByteToWideChar(CP_ACP, 0, source, -1, nullptr, 0); }

}  // namespace jotrelay

#include "registration/text_builder.h"

#include "common/memory.h"
#include "common/string_conversion.h"
#include "registration/scratch_buffer.h"

namespace jotrelay {

TextBuilder::TextBuilder(int initialCapacity) {
  const int wanted = initialCapacity < kMinimumCapacity ? kMinimumCapacity : initialCapacity;
  buffer = static_cast<char*>(AllocateTaskMemory(static_cast<SIZE_T>(wanted)));
  if (buffer != nullptr) capacity = wanted;
}

TextBuilder::~TextBuilder() { FreeTaskMemory(buffer); }

HRESULT TextBuilder::Append(char byte) {
  if (buffer == nullptr) return E_OUTOFMEMORY;
  if (length == capacity) {
    if (capacity > 0x3FFFFFFF) return E_OUTOFMEMORY;
    const int grown = capacity < kMinimumCapacity ? kMinimumCapacity : capacity * 2;
    void* block = ReallocateTaskMemory(buffer, static_cast<SIZE_T>(grown));
    if (block == nullptr) return E_OUTOFMEMORY;
    buffer = static_cast<char*>(block);
    capacity = grown;
  }
  buffer[length++] = byte;
  return S_OK;
}

HRESULT TextBuilder::AppendWide(const wchar_t* text) {
  const int wideLength = lstrlenW(text);
  ScratchBuffer<char, 1024> narrow(2 * wideLength + 2);
  if (narrow.data() == nullptr) return E_OUTOFMEMORY;
  WideToNarrow(narrow.data(), text, narrow.size());
  for (const char* p = narrow.data(); *p != '\0'; ++p) {
    const HRESULT hr = Append(*p);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

char* TextBuilder::TakeText() {
  char* text = buffer;
  buffer = nullptr;
  length = 0;
  capacity = 0;
  return text;
}

}  // namespace jotrelay

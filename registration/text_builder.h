// The growing output of the replacement pass: a block of task memory that doubles when full.
#pragma once

#include <windows.h>

namespace jotrelay {

class TextBuilder {
 public:
  // Allocates `capacity` bytes, at least kMinimumCapacity; ok() tells whether that worked.
  explicit TextBuilder(int capacity);
  ~TextBuilder();
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  bool ok() const { return buffer != nullptr; }
  // E_OUTOFMEMORY when the block cannot grow; the text held so far stays.
  [[nodiscard]] HRESULT Append(char byte);
  // Appends the text in the ANSI code page, without its terminator.
  [[nodiscard]] HRESULT AppendWide(const wchar_t* text);
  // Hands the block to the caller, who frees it with CoTaskMemFree; the builder forgets it.
  [[nodiscard]] char* TakeText();

  // A zero capacity would never grow by doubling.
  static constexpr int kMinimumCapacity = 16;

  int length = 0;
  int capacity = 0;
  char* buffer = nullptr;
};

}  // namespace jotrelay

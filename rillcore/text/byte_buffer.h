// A growable byte buffer on the process heap. Growth reports failure instead of throwing, so a
// caller can answer E_OUTOFMEMORY and keep what it already has.
#pragma once

#include <windows.h>

#include <string.h>

namespace jotrelay {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  const char* data() const { return data_ != nullptr ? data_ : ""; }
  char* mutable_data() { return data_; }
  DWORD size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  void resize_down(DWORD size) {
    if (size < size_) size_ = size;
  }

  // Makes room for `extra` more bytes; false (and nothing changed) when the heap refuses.
  [[nodiscard]] bool Reserve(DWORD extra) { return extra <= capacity_ - size_ || Grow(extra); }
  [[nodiscard]] bool Append(const void* bytes, DWORD count) {
    if (!Reserve(count)) return false;
    if (count != 0) memcpy(data_ + size_, bytes, count);
    size_ += count;
    return true;
  }
  // Appends a terminated text without its terminator, in one pass.
  [[nodiscard]] bool Append(const char* text);
  [[nodiscard]] bool AppendByte(char byte) { return Append(&byte, 1); }
  // Adds the terminator without counting it, so data() is a C string.
  [[nodiscard]] bool Terminate() {
    if (!Reserve(1)) return false;
    data_[size_] = '\0';
    return true;
  }
  // Appends unchecked after a Reserve that covered it.
  void AppendReserved(const void* bytes, DWORD count) {
    memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  void AppendReservedByte(char byte) { data_[size_++] = byte; }
  // Counts `count` bytes written straight into the reserved room after size().
  void CommitReserved(DWORD count) { size_ += count; }

 private:
  bool Grow(DWORD extra);

  char* data_ = nullptr;
  DWORD size_ = 0;
  DWORD capacity_ = 0;
};

}  // namespace jotrelay

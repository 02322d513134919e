#include "rillcore/text/byte_buffer.h"

#include "common/memory.h"

namespace jotrelay {

ByteBuffer::~ByteBuffer() { FreeRecord(data_); }

bool ByteBuffer::Grow(DWORD extra) {
  if (extra > 0x7FFFFFFFu - size_) return false;
  DWORD wanted = capacity_ < 256 ? 256 : capacity_;
  while (wanted < size_ + extra) wanted = wanted > 0x3FFFFFFFu ? size_ + extra : wanted * 2;
  char* grown = static_cast<char*>(AllocateRecord(wanted));
  if (grown == nullptr) return false;
  if (size_ != 0) memcpy(grown, data_, size_);
  FreeRecord(data_);
  data_ = grown;
  capacity_ = wanted;
  return true;
}

bool ByteBuffer::Append(const char* text) {
  const DWORD start = size_;
  for (const char* p = text; *p != '\0'; ++p) {
    if (size_ == capacity_ && !Grow(1)) {
      size_ = start;
      return false;
    }
    data_[size_++] = *p;
  }
  return true;
}

}  // namespace jotrelay

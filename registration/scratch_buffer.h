// A temporary buffer for one conversion or copy: on the stack up to Inline elements, in task
// memory beyond that, so that a long input costs memory instead of overrunning the stack.
#pragma once

#include <windows.h>

#include "common/memory.h"

namespace jotrelay {

template <typename T, int Inline>
class ScratchBuffer {
 public:
  // Null data() when the size is not positive or the memory is refused.
  explicit ScratchBuffer(int elements) {
    if (elements <= 0) return;
    if (elements <= Inline) {
      data_ = local_;
    } else if (static_cast<unsigned long long>(elements) * sizeof(T) < 0x40000000ull) {
      data_ = static_cast<T*>(AllocateTaskMemory(static_cast<SIZE_T>(elements) * sizeof(T)));
    }
    if (data_ != nullptr) size_ = elements;
  }
  ~ScratchBuffer() {
    if (data_ != local_) FreeTaskMemory(data_);
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  T* data() { return data_; }
  int size() const { return size_; }

 private:
  T local_[Inline];
  T* data_ = nullptr;
  int size_ = 0;
};

}  // namespace jotrelay

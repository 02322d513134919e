#include "rillcore/store/memory_backlog.h"

#include <string.h>

#include "common/memory.h"
#include "common/result_macros.h"

namespace jotrelay {

struct MemoryBacklog::Message {
  Message* next;
  DWORD length;
  // the bytes follow
};

MemoryBacklog::~MemoryBacklog() {
  while (head_ != nullptr) (void)RemoveOldest();
}

HRESULT MemoryBacklog::Append(const char* bytes, DWORD length) {
  if (bytes_ + length > kLimit) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
  Message* message = static_cast<Message*>(AllocateRecord(sizeof(Message) + length));
  RETURN_IF_NULL_ALLOC(message);
  message->next = nullptr;
  message->length = length;
  memcpy(message + 1, bytes, length);
  if (tail_ == nullptr) {
    head_ = message;
  } else {
    tail_->next = message;
  }
  tail_ = message;
  ++count_;
  bytes_ += length;
  return S_OK;
}

HRESULT MemoryBacklog::ReadOldest(ByteBuffer& out) {
  if (head_ == nullptr) return E_UNEXPECTED;
  return out.Append(head_ + 1, head_->length) ? S_OK : E_OUTOFMEMORY;
}

HRESULT MemoryBacklog::ReadPosition(ULONGLONG position, ByteBuffer& out) {
  if (position >= count_) return E_UNEXPECTED;
  if (cursor_ == nullptr || cursorPosition_ > position) {
    cursor_ = head_;
    cursorPosition_ = 0;
  }
  while (cursorPosition_ < position) {
    cursor_ = cursor_->next;
    ++cursorPosition_;
  }
  return out.Append(cursor_ + 1, cursor_->length) ? S_OK : E_OUTOFMEMORY;
}

HRESULT MemoryBacklog::RemoveOldest() {
  Message* oldest = head_;
  if (oldest == nullptr) return S_OK;
  if (cursor_ == oldest) {
    cursor_ = nullptr;
  } else if (cursor_ != nullptr) {
    --cursorPosition_;
  }
  head_ = oldest->next;
  if (head_ == nullptr) tail_ = nullptr;
  --count_;
  bytes_ -= oldest->length;
  FreeRecord(oldest);
  return S_OK;
}

}  // namespace jotrelay

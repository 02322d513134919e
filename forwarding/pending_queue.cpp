#include "forwarding/pending_queue.h"

namespace jotrelay {

namespace {
constexpr uint32_t kNodeAlignment = 4;
}

HRESULT PendingQueue::Init(uint32_t nodesPerPage) {
  if (initialised_ != 0) return E_UNEXPECTED;
  if (nodesPerPage == 0) return E_INVALIDARG;
  if (FAILED(pool_.Init(sizeof(QueueNode), nodesPerPage, 1, 0, kNodeAlignment))) return E_OUTOFMEMORY;
  head_ = nullptr;
  tail_ = nullptr;
  count_ = 0;
  initialised_ = 1;
  return S_OK;
}

HRESULT PendingQueue::Push(LogEntry* entry) {
  void* element = nullptr;
  if (FAILED(pool_.Alloc(&element))) return E_OUTOFMEMORY;
  QueueNode* node = static_cast<QueueNode*>(element);
  node->next = nullptr;
  node->entry = entry;
  if (tail_ != nullptr) {
    tail_->next = node;
  } else {
    head_ = node;
  }
  count_ += 1;
  tail_ = node;
  return S_OK;
}

HRESULT PendingQueue::PushAll(LogEntry* const* entries, uint32_t count) {
  // The nodes are chained apart first, so that a node that cannot be had leaves the queue as it
  // was.
  QueueNode* first = nullptr;
  QueueNode* last = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    void* element = nullptr;
    if (FAILED(pool_.Alloc(&element))) {
      while (first != nullptr) {
        QueueNode* next = first->next;
        (void)pool_.Free(first);  // handed out a moment ago: giving it back cannot fail
        first = next;
      }
      return E_OUTOFMEMORY;
    }
    QueueNode* node = static_cast<QueueNode*>(element);
    node->entry = entries[i];
    node->next = nullptr;
    if (last != nullptr) {
      last->next = node;
    } else {
      first = node;
    }
    last = node;
  }
  if (first == nullptr) return S_OK;
  if (tail_ != nullptr) {
    tail_->next = first;
  } else {
    head_ = first;
  }
  tail_ = last;
  count_ += count;
  return S_OK;
}

bool PendingQueue::Pop(LogEntry** entryOut) {
  if (head_ == nullptr) return false;
  *entryOut = head_->entry;
  QueueNode* next = head_->next;
  // The node came from this pool a moment ago, so giving it back cannot fail.
  (void)pool_.Free(head_);
  head_ = next;
  if (head_ == nullptr) tail_ = nullptr;
  count_ -= 1;
  return true;
}

}  // namespace jotrelay

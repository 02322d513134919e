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

HRESULT PendingQueue::Reserve(uint32_t count) {
  // Taken and given back at once: the pool keeps the pages, so the slots stay free for Push.
  QueueNode* taken = nullptr;
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < count; ++i) {
    void* element = nullptr;
    if (FAILED(pool_.Alloc(&element))) {
      hr = E_OUTOFMEMORY;
      break;
    }
    QueueNode* node = static_cast<QueueNode*>(element);
    node->next = taken;
    taken = node;
  }
  while (taken != nullptr) {
    QueueNode* next = taken->next;
    (void)pool_.Free(taken);  // from this pool a moment ago: cannot fail
    taken = next;
  }
  return hr;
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

// The first-in, first-out list of log entries between submission and delivery. It holds
// pointers only and never creates or destroys an entry. No lock: every call after start-up is
// made with the delivery lock held.
//
// Inner-container rule: an out-argument is written only on success.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "forwarding/node_pool.h"

namespace jotrelay {

struct LogEntry;

struct QueueNode {
  LogEntry* entry;
  QueueNode* next;  // toward the tail; null for the tail
};
static_assert(sizeof(QueueNode) == 8 && offsetof(QueueNode, next) == 4, "queue node: two words");

class PendingQueue {
 public:
  PendingQueue() = default;
  // The teardown frees the pages; entries still queued are not released.
  ~PendingQueue() { pool_.Destroy(); }
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  // S_OK; E_UNEXPECTED once initialised (nothing changes); E_INVALIDARG for 0;
  // E_OUTOFMEMORY when the first page cannot be made (a later call may try again).
  [[nodiscard]] HRESULT Init(uint32_t nodesPerPage);
  // S_OK, or E_OUTOFMEMORY with the queue unchanged and the entry still the caller's.
  [[nodiscard]] HRESULT Push(LogEntry* entry);
  // Makes sure that the next `count` pushes need no memory (pages are kept once made), so that a
  // caller can commit to an entry elsewhere first and then push it without a way to fail.
  // S_OK, or E_OUTOFMEMORY with the queue unchanged.
  [[nodiscard]] HRESULT Reserve(uint32_t count);
  // True with the oldest entry, now the caller's; false when empty.
  bool Pop(LogEntry** entryOut);

  bool empty() const { return head_ == nullptr; }
  bool initialised() const { return initialised_ != 0; }
  uint32_t count() const { return count_; }
  const NodePool& pool() const { return pool_; }

 private:
  NodePool pool_;
  QueueNode* head_ = nullptr;
  QueueNode* tail_ = nullptr;
  uint32_t count_ = 0;
  uint32_t initialised_ = 0;
};

}  // namespace jotrelay

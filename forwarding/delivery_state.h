// The process-wide delivery state shared by every submission object: the delivery lock and its
// wake condition, the pending queue with its bound, and the one worker. An object is a member
// while it lives; the worker ends once the last member has left and the queue is empty, and the
// next member to join starts a fresh one.
#pragma once

#include <windows.h>

#include <cstdint>

namespace jotrelay {

struct LogEntry;

// One object's membership in delivery: construction joins (first use sets up the queue, takes
// the settings the server handed down and starts the worker when there is none), destruction leaves, and the
// last member to leave asks the worker to stop once it has delivered what is queued. A join
// that fails leaves the object a non-member: nothing of the attempt is left but the queue,
// which a later join reuses. Construct and destroy on one thread; not copyable.
class DeliveryMembership {
 public:
  DeliveryMembership();
  ~DeliveryMembership();
  DeliveryMembership(const DeliveryMembership&) = delete;
  DeliveryMembership& operator=(const DeliveryMembership&) = delete;

  bool joined() const { return joined_; }

 private:
  bool joined_;
};

// Converts and queues one entry and returns at once. S_OK (also when a field was dropped for its
// length); HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA) when the entry would take the queued text
// past the bound ("queue full, try later"; counted as a refused submission); E_OUTOFMEMORY when
// the record, a copy or a queue node could not be allocated; E_UNEXPECTED when there is no
// worker. On failure nothing was queued.
[[nodiscard]] HRESULT SubmitToDelivery(const wchar_t* destination, const wchar_t* detail,
                                       const wchar_t* payload);

// A first look at a batch holding `textBytes` of text, before its copies are made: S_OK when
// the queue has room for it now; HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA) when it would pass
// the bound (counted as one refused submission); E_UNEXPECTED when there is no worker. The batch
// then goes through SubmitGroupToDelivery, which looks again (and at the journal's limit).
[[nodiscard]] HRESULT CheckRoomForBatch(uint64_t textBytes);

// Queues `count` entries (made with LogEntry::CreateFromWide) as one unit, in their order, for a
// batch submission: all of them or none, against the queue's bound and the journal's limit alike,
// and written to the journal as one write before the call returns. The answers are those of
// SubmitToDelivery; a refusal at a bound counts as one refused submission. On S_OK the entries
// belong to delivery; on failure nothing was queued and they are still the caller's to destroy.
[[nodiscard]] HRESULT SubmitGroupToDelivery(LogEntry* const* entries, uint32_t count);

}  // namespace jotrelay

// Batched submission: the entries of three string arrays queued in one call, all or none.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>

namespace jotrelay {

// The most entries one batch may carry.
inline constexpr uint32_t kBatchEntryLimit = 65536;

// Queues the entries of three one-dimensional SAFEARRAYs of BSTR of equal length, entry i made
// of element i of each (any lower bound; null elements are null fields, and long ones are
// dropped, as SubmitToDelivery does). The entries follow everything queued before, in array
// order. S_OK when every entry is queued; otherwise none is:
// - E_INVALIDARG: a null array, one that is not one-dimensional or not of BSTR, lengths that
//   differ, none or more than kBatchEntryLimit entries;
// - HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_QUOTA): the batch would take the queued text past the
//   bound, or the journal past its limit (counted as one refused submission); a batch past the
//   queue's bound is refused before any copy is made;
// - E_OUTOFMEMORY, E_UNEXPECTED and the journal's failures as SubmitToDelivery.
// With a journal the batch is written there as one unit before the call returns. The arrays
// stay the caller's and are only read.
[[nodiscard]] HRESULT SubmitEntryArrays(SAFEARRAY* destinations, SAFEARRAY* details, SAFEARRAY* payloads);

}  // namespace jotrelay

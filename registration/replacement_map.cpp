#include "registration/replacement_map.h"

#include "common/memory.h"
#include "common/string_conversion.h"
#include "registration/scratch_buffer.h"

namespace jotrelay {

namespace {

wchar_t* CopyToTaskMemory(const wchar_t* text) {
  const SIZE_T bytes = (static_cast<SIZE_T>(lstrlenW(text)) + 1) * sizeof(wchar_t);
  wchar_t* copy = static_cast<wchar_t*>(AllocateTaskMemory(bytes));
  if (copy != nullptr) CopyMemory(copy, text, bytes);
  return copy;
}

void FreePair(Replacement* pair) {
  FreeTaskMemory(pair->value);
  FreeTaskMemory(pair->name);
  FreeRecord(pair);
}

}  // namespace

ReplacementMap::ReplacementMap() {
  pairs_ = static_cast<Replacement**>(AllocateRecord(kInitialCapacity * sizeof(Replacement*)));
  capacity_ = pairs_ != nullptr ? kInitialCapacity : 0;
}

ReplacementMap::~ReplacementMap() {
  // Clearing only frees what the map holds; it has nothing to report in a destructor.
  (void)Clear();
  FreeRecord(pairs_);
}

HRESULT ReplacementMap::Add(const wchar_t* name, const wchar_t* value) {
  if (name == nullptr || value == nullptr) return E_INVALIDARG;
  Replacement* pair = static_cast<Replacement*>(AllocateRecord(sizeof(Replacement)));
  if (pair == nullptr) return E_OUTOFMEMORY;
  pair->name = CopyToTaskMemory(name);
  pair->value = CopyToTaskMemory(value);
  if (pair->name == nullptr || pair->value == nullptr) {
    FreePair(pair);
    return E_OUTOFMEMORY;
  }
  if (count_ == capacity_) {
    const int grown = capacity_ < kInitialCapacity ? kInitialCapacity : capacity_ * 2;
    Replacement** array = static_cast<Replacement**>(AllocateRecord(static_cast<SIZE_T>(grown) * sizeof(Replacement*)));
    if (array == nullptr) {
      FreePair(pair);
      return E_OUTOFMEMORY;
    }
    if (count_ > 0) CopyMemory(array, pairs_, static_cast<SIZE_T>(count_) * sizeof(Replacement*));
    FreeRecord(pairs_);
    pairs_ = array;
    capacity_ = grown;
  }
  pairs_[count_++] = pair;
  return S_OK;
}

const wchar_t* ReplacementMap::Find(const char* name) const {
  for (int i = 0; i < count_; ++i) {
    ScratchBuffer<char, 256> stored(2 * lstrlenW(pairs_[i]->name) + 2);
    if (stored.data() == nullptr) continue;
    WideToNarrow(stored.data(), pairs_[i]->name, stored.size());
    if (lstrcmpiA(stored.data(), name) == 0) return pairs_[i]->value;
  }
  return nullptr;
}

HRESULT ReplacementMap::Clear() {
  for (int i = 0; i < count_; ++i) FreePair(pairs_[i]);
  count_ = 0;
  return S_OK;
}

}  // namespace jotrelay

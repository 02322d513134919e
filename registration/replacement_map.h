// The replacements a registry script may name between two % signs, in the order of addition.
// Names need not be unique: a lookup returns the first pair added under a name.
#pragma once

#include <windows.h>

namespace jotrelay {

// Both strings are separate copies in task memory; the pair itself is a heap record.
struct Replacement {
  wchar_t* name;
  wchar_t* value;
};

class ReplacementMap {
 public:
  // Room for kInitialCapacity pairs; capacity 0 when that array cannot be had, so the first Add
  // grows it instead of writing through null.
  ReplacementMap();
  ~ReplacementMap();
  ReplacementMap(const ReplacementMap&) = delete;
  ReplacementMap& operator=(const ReplacementMap&) = delete;

  // S_OK or E_OUTOFMEMORY; on failure the map is as it was.
  [[nodiscard]] HRESULT Add(const wchar_t* name, const wchar_t* value);
  // The stored value (the map keeps it) of the first pair whose name matches, ignoring case; or null.
  const wchar_t* Find(const char* name) const;
  // Frees every pair; the array and its capacity stay.
  HRESULT Clear();

  int count() const { return count_; }
  int capacity() const { return capacity_; }
  const Replacement* at(int index) const { return pairs_[index]; }

  static constexpr int kInitialCapacity = 10;

 private:
  Replacement** pairs_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

}  // namespace jotrelay

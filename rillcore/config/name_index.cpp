#include "rillcore/config/name_index.h"

#include <string.h>

namespace jotrelay {

bool NameIndex::Prepare(DWORD count) {
  slots_.clear();
  if (count > 0x01000000u) return false;  // more names than a 16 MB file can hold
  DWORD capacity = 8;
  while (capacity < count * 2) capacity *= 2;
  if (!slots_.Reserve(capacity * sizeof(Slot))) return false;
  memset(slots_.mutable_data(), 0, capacity * sizeof(Slot));
  slots_.CommitReserved(capacity * sizeof(Slot));
  mask_ = capacity - 1;
  return true;
}

// FNV-1a over the name with ASCII letters folded, to match _stricmp.
DWORD NameIndex::Hash(const char* name) {
  DWORD hash = 2166136261u;
  for (; *name != '\0'; ++name) {
    unsigned char c = static_cast<unsigned char>(*name);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    hash = (hash ^ c) * 16777619u;
  }
  return hash;
}

DWORD NameIndex::Add(const char* name, DWORD value) {
  Slot* slots = reinterpret_cast<Slot*>(slots_.mutable_data());
  for (DWORD i = Hash(name) & mask_;; i = (i + 1) & mask_) {
    if (slots[i].name == nullptr) {
      slots[i] = Slot{name, value};
      return value;
    }
    if (_stricmp(slots[i].name, name) == 0) return slots[i].value;
  }
}

DWORD NameIndex::Find(const char* name) const {
  if (slots_.empty()) return kAbsent;
  const Slot* slots = reinterpret_cast<const Slot*>(slots_.data());
  for (DWORD i = Hash(name) & mask_;; i = (i + 1) & mask_) {
    if (slots[i].name == nullptr) return kAbsent;
    if (_stricmp(slots[i].name, name) == 0) return slots[i].value;
  }
}

}  // namespace jotrelay

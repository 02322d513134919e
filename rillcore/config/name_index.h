// An index of names compared without case, as the profile functions compare them.
#pragma once

#include <windows.h>

#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

// Names without case (ASCII letters folded, as _stricmp does) to the value added first for
// them. Sized once for all the names it will hold, so that a file of any size is indexed in one
// pass rather than compared name by name.
class NameIndex {
 public:
  static constexpr DWORD kAbsent = 0xFFFFFFFFu;
  // Empties the index and makes room for `count` names; false when memory ran out.
  [[nodiscard]] bool Prepare(DWORD count);
  // The value of an equal name added before; else adds `name` (borrowed, must outlive the index)
  // and returns `value`. At most the prepared count of names.
  DWORD Add(const char* name, DWORD value);
  DWORD Find(const char* name) const;  // kAbsent when absent

 private:
  struct Slot {
    const char* name;
    DWORD value;
  };
  static DWORD Hash(const char* name);
  ByteBuffer slots_;
  DWORD mask_ = 0;
};

}  // namespace jotrelay

// Text arrives in the process's ANSI code page; every sink writes UTF-8. These append converted
// (and, where a format needs it, escaped) text to a buffer.
#pragma once

#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

enum class Escaping {
  kNone,
  // One field of a log line: backslash, CR, LF, TAB and other control bytes become \\, \r, \n,
  // \t and \xHH, so an entry is always one line and fields stay apart.
  kLineField,
  // A structured-data parameter value: '"', '\' and ']' get a backslash.
  kParamValue,
};

// Prepares the conversion for the ANSI code page once per process. Safe to call again.
void PrepareTextEncoding();

// Appends `length` bytes of ANSI text as UTF-8 with the escaping asked for. False when memory ran
// out; the buffer then holds what it held before.
[[nodiscard]] bool AppendUtf8(ByteBuffer& out, const char* text, DWORD length, Escaping escaping);

// The longest prefix of `length` UTF-8 bytes, at most `limit`, that does not cut a character.
DWORD Utf8PrefixLength(const char* text, DWORD length, DWORD limit);

}  // namespace jotrelay

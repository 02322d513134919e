// Conversions between the COM boundary's UTF-16 and the ANSI code page used everywhere inside.
#pragma once

#include <windows.h>

namespace jotrelay {

// Converts source into destination (capacity bytes, at least 1) in the ANSI code page. Characters
// the code page cannot represent become its default character. The destination is always
// terminated: a conversion that fails or does not fit leaves an empty string.
char* WideToNarrow(char* destination, const wchar_t* source, int capacity);

// Converts source into destination (capacity wide characters, at least 1). Always terminated;
// a conversion that fails or does not fit leaves an empty string.
wchar_t* NarrowToWide(wchar_t* destination, const char* source, int capacity);

// Bytes that WideToNarrow needs for source, terminator included; 0 when it cannot be converted.
int NarrowSizeOf(const wchar_t* source);
// Wide characters that NarrowToWide needs for source, terminator included; 0 on failure.
int WideSizeOf(const char* source);

}  // namespace jotrelay

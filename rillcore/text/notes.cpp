#include "rillcore/text/notes.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace jotrelay {

void AddNote(char* notes, size_t capacity, const char* format, ...) {
  size_t used = strlen(notes);
  if (capacity < 8 || used + 4 >= capacity) return;  // already full and ending in "..."
  if (used != 0) {
    memcpy(notes + used, "; ", 3);
    used += 2;
  }
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(notes + used, capacity - used, format, arguments);
  va_end(arguments);
  if (length < 0 || used + static_cast<size_t>(length) >= capacity) memcpy(notes + capacity - 4, "...", 4);
}

void SetNote(char* note, size_t capacity, const char* format, ...) {
  if (note == nullptr || capacity == 0) return;
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(note, capacity, format, arguments);
  va_end(arguments);
}

Quoted::Quoted(const char* text) {
  const size_t length = strlen(text);
  snprintf(value, sizeof(value), length < 64 ? "\"%s\"" : "\"%.60s...\"", text);
}

}  // namespace jotrelay

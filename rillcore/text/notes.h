// Findings in words, for the status file and the operator: what is wrong with a setting, why a
// connection failed. A note list joins several findings with "; ".
#pragma once

#include <stddef.h>

namespace jotrelay {

// Adds one finding to `notes` ("; " between findings); a list that does not fit ends in "...".
void AddNote(char* notes, size_t capacity, const char* format, ...) __attribute__((format(gnu_printf, 3, 4)));
// Replaces `note` with one finding; a null or empty buffer is left alone.
void SetNote(char* note, size_t capacity, const char* format, ...) __attribute__((format(gnu_printf, 3, 4)));

// `text` in quotes for a note, cut with "..." so that one long value cannot crowd out the rest.
struct Quoted {
  explicit Quoted(const char* text);
  char value[72];
};

}  // namespace jotrelay

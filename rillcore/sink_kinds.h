// The kinds of sink a [sink:NAME] section may name in its type=, one row each.
#pragma once

#include "rillcore/sinks/sink_kind.h"

namespace jotrelay {

// Without case; null for a name that is no kind.
const SinkKind* FindSinkKind(const char* name);
// What every safe destination gets without a rillcore.ini.
const SinkKind& DefaultSinkKind();
// "file, udp, tcp or tls", for the notes about a wrong type.
void ListSinkKinds(char* text, size_t capacity);

// The rows, for the key table of doc/configuration.md.
unsigned SinkKindCount();
const SinkKind& SinkKindAt(unsigned index);

}  // namespace jotrelay

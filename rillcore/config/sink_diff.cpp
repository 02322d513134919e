#include "rillcore/config/sink_diff.h"

#include <stdio.h>
#include <string.h>


namespace jotrelay {

namespace {

const LibraryConfiguration::Section* SectionOf(const LibraryConfiguration& configuration, const char* sinkName) {
  if (!configuration.present()) return nullptr;
  char name[80];
  if (snprintf(name, sizeof(name), "sink:%s", sinkName) >= static_cast<int>(sizeof(name))) return nullptr;
  return configuration.FindSection(name);
}

// Every key that counts in `a` (its first occurrence) has the same value in `b`.
bool KeysHeldBy(const LibraryConfiguration& a, const LibraryConfiguration::Section& inA, const LibraryConfiguration& b,
                const LibraryConfiguration::Section& inB) {
  const LibraryConfiguration::Setting* settings = a.Settings(inA);
  for (DWORD i = 0; i < inA.count; ++i) {
    if (a.Find(inA, settings[i].key) != settings[i].value) continue;  // a repeat: the first counts
    const char* other = b.Find(inB, settings[i].key);
    if (other == nullptr || strcmp(other, settings[i].value) != 0) return false;
  }
  return true;
}

}  // namespace

SinkChange CompareSink(const LibraryConfiguration& before, const LibraryConfiguration& after, const char* sinkName) {
  const LibraryConfiguration::Section* old = SectionOf(before, sinkName);
  const LibraryConfiguration::Section* now = SectionOf(after, sinkName);
  if (old == nullptr) return now == nullptr ? SinkChange::kAbsent : SinkChange::kAdded;
  if (now == nullptr) return SinkChange::kRemoved;
  return KeysHeldBy(before, *old, after, *now) && KeysHeldBy(after, *now, before, *old) ? SinkChange::kUnchanged
                                                                                         : SinkChange::kChanged;
}

}  // namespace jotrelay

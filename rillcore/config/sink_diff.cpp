#include "rillcore/config/sink_diff.h"

#include <stdio.h>
#include <string.h>

namespace jotrelay {

namespace delivery_library {

namespace {

const LibraryConfiguration::Section* SinkSection(const LibraryConfiguration& configuration, const char* sinkName) {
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
  const LibraryConfiguration::Section* old = SinkSection(before, sinkName);
  const LibraryConfiguration::Section* now = SinkSection(after, sinkName);
  if (old == nullptr) return now == nullptr ? SinkChange::kAbsent : SinkChange::kAdded;
  if (now == nullptr) return SinkChange::kRemoved;
  return KeysHeldBy(before, *old, after, *now) && KeysHeldBy(after, *now, before, *old) ? SinkChange::kUnchanged
                                                                                         : SinkChange::kChanged;
}

bool MayApply(const LibraryConfiguration& configuration, char* reason, size_t capacity) {
  if (!configuration.present()) {
    snprintf(reason, capacity, "rillcore.ini is missing");
    return false;
  }
  if (configuration.problem()[0] != '\0') {
    snprintf(reason, capacity, "%s", configuration.problem());
    return false;
  }
  if (configuration.empty()) {
    snprintf(reason, capacity, "rillcore.ini is empty");
    return false;
  }
  for (DWORD i = 0; i < configuration.sectionCount(); ++i) {
    const LibraryConfiguration::Section& section = configuration.SectionAt(i);
    if (_strnicmp(section.name, "sink:", 5) != 0 || configuration.FindSection(section.name) != &section ||
        !IsSafeName(section.name + 5)) {
      continue;  // not a sink section that any destination can use: a warning, as at start
    }
    SinkSettings settings;
    ReadSinkSettings(configuration, section.name + 5, &settings);
    if (settings.problem[0] != '\0') {
      snprintf(reason, capacity, "sink \"%s\": %s", section.name + 5, settings.problem);
      return false;
    }
  }
  return true;
}

}  // namespace delivery_library

}  // namespace jotrelay

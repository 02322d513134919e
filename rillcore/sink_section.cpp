#include "rillcore/sink_section.h"

#include <stdio.h>
#include <string.h>

#include "rillcore/sink_kinds.h"
#include "rillcore/text/notes.h"

namespace jotrelay {

namespace {

bool ReadsKey(const SinkKind& kind, const char* key) {
  for (const KeyList& list : kind.keys) {
    for (unsigned i = 0; i < list.count; ++i) {
      if (_stricmp(list.keys[i].name, key) == 0) return true;
    }
  }
  return false;
}

// Unknown keys, repeated keys, and keys of another kind: warnings, the sink still works.
void CheckKeys(const LibraryConfiguration& configuration, const LibraryConfiguration::Section& section,
               SinkSection* out) {
  const LibraryConfiguration::Setting* settings = configuration.Settings(section);
  for (DWORD i = 0; i < section.count; ++i) {
    const char* key = settings[i].key;
    bool known = _stricmp(key, "type") == 0;
    for (unsigned k = 0; !known && k < SinkKindCount(); ++k) known = ReadsKey(SinkKindAt(k), key);
    if (!known) {
      AddNote(out->warning, sizeof(out->warning), "unknown key %s", Quoted(key).value);
    } else if (configuration.Find(section, key) != settings[i].value) {
      AddNote(out->warning, sizeof(out->warning), "key %s is given twice; the first counts", Quoted(key).value);
    } else if (out->kind != nullptr && _stricmp(key, "type") != 0 && !ReadsKey(*out->kind, key)) {
      AddNote(out->warning, sizeof(out->warning), "key %s is not used by a %s sink", Quoted(key).value,
              out->kind->name);
    }
  }
}

}  // namespace

void ReadSinkSection(const LibraryConfiguration* configuration, const char* sinkName, SinkSection* out) {
  const LibraryConfiguration::Section* section = nullptr;
  if (configuration == nullptr) {
    out->kind = &DefaultSinkKind();
  } else {
    char name[80];
    snprintf(name, sizeof(name), "sink:%s", sinkName);
    section = configuration->FindSection(name);
    if (section == nullptr) {
      AddNote(out->problem, sizeof(out->problem), "there is no section [%s]", name);
      return;
    }
    char kinds[96];
    ListSinkKinds(kinds, sizeof(kinds));
    const char* type = configuration->Find(*section, "type");
    if (type == nullptr || type[0] == '\0') {
      AddNote(out->problem, sizeof(out->problem), "type is missing (%s)", kinds);
    } else if ((out->kind = FindSinkKind(type)) == nullptr) {
      AddNote(out->problem, sizeof(out->problem), "type %s is not %s", Quoted(type).value, kinds);
    }
    CheckKeys(*configuration, *section, out);
  }
  if (out->kind == nullptr) return;
  KeyReader reader(configuration, section, out->problem, sizeof(out->problem));
  // Without memory for them the settings stay null, and are read again when the sink is made.
  out->settings.reset(out->kind->readSettings(reader));
}

}  // namespace jotrelay

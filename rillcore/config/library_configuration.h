// rillcore.ini as the library saw it when it first needed it. The file is read once per server
// run, so editing it changes nothing until the next run; every later question is answered from
// that snapshot. A sink's settings are read from it by the sink's kind (config/key_reader.h).
#pragma once

#include <windows.h>

#include <stddef.h>

#include "rillcore/config/name_index.h"
#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

class LibraryConfiguration {
 public:
  // Takes the snapshot of `path`. S_OK with present() false when there is no such file; a failure
  // with problem() when the file is there but cannot be read. Also reads the computer's name.
  [[nodiscard]] HRESULT Read(const char* path);

  bool present() const { return present_; }
  const char* problem() const { return problem_; }
  // What was found outside the sink sections: unknown sections, [destinations] entries that can
  // never route, repeated sections. Empty when there is nothing to say.
  const char* warnings() const { return warnings_; }
  // The DNS host name of this computer when it is a valid syslog HOSTNAME, else "-".
  const char* defaultHostname() const { return hostname_; }

  // The sink a destination goes to: its own [destinations] entry, else "*"; null when neither
  // names one.
  const char* SinkFor(const char* destination) const;

  struct Setting {
    const char* key;
    const char* value;  // "" for a line without '='
  };
  struct Section {
    const char* name;
    DWORD first;  // index of its first setting
    DWORD count;
  };
  // Sections and keys compare without case, as the platform's profile functions do; where a
  // name is repeated the first one counts. Null when absent.
  const Section* FindSection(const char* name) const;
  const Setting* Settings(const Section& section) const { return settings() + section.first; }
  const char* Find(const Section& section, const char* key) const;

 private:
  const Section* sections() const { return reinterpret_cast<const Section*>(sections_.data()); }
  const Setting* settings() const { return reinterpret_cast<const Setting*>(settings_.data()); }
  DWORD sectionCount() const { return sections_.size() / sizeof(Section); }
  [[nodiscard]] HRESULT Decode(const ByteBuffer& raw);
  [[nodiscard]] HRESULT Parse();
  void CheckOutsideSinks();

  bool present_ = false;
  char problem_[128] = "";
  char warnings_[1024] = "";
  char hostname_[256] = "-";
  ByteBuffer text_;      // the file in the ANSI code page, its lines cut apart in place
  ByteBuffer sections_;  // Section[]
  ByteBuffer settings_;  // Setting[], pointing into text_
  NameIndex sectionIndex_;      // section name -> its first Section
  NameIndex destinationIndex_;  // [destinations] key -> index of its first setting there
};

}  // namespace jotrelay

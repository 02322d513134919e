// rillcore.ini as the library saw it when it first needed it. The file is read once per server
// run, so editing it changes nothing until the next run; every later question is answered from
// that snapshot. A sink's settings are checked when its sink is made, and whatever is wrong is
// said in words for the status file.
#pragma once

#include <windows.h>

#include <stddef.h>

#include "rillcore/byte_buffer.h"
#include "rillcore/syslog_sink.h"

namespace jotrelay {

namespace delivery_library {

// The kinds of sink a [sink:NAME] section can ask for. Each has one name in the status file and
// in rillcore.ini; a new kind adds a row to the name table and a case where sinks are made.
enum class SinkKind { kNone, kFile, kUdp, kTcp, kTls, kRelp };
const char* SinkKindName(SinkKind kind);      // "file", "udp", "tcp", "tls", "relp"; "none" for kNone
SinkKind SinkKindFromName(const char* name);  // without case; kNone for anything else

// A file sink without a path: one file per destination, as without a rillcore.ini.
constexpr char kDefaultFilePath[] = "logs\\%NAME%.log";

// Safe: letters, digits, '.', '_', '-', 1 to 64 characters, no leading dot, no device name.
// Destinations and sink names both follow it.
bool IsSafeName(const char* name);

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

// What one [sink:NAME] section says, checked. Keys that are left out keep the defaults of
// SyslogSettings (and kDefaultFilePath), so each default is written down once.
struct SinkSettings {
  SinkKind kind = SinkKind::kNone;
  char path[MAX_PATH * 2] = "";  // file: the path as written, %NAME% not yet replaced
  SyslogSettings syslog;         // udp, tcp, tls, relp: everything but the spool's path (and for
                                 // TLS, ca-file as written)
  DWORD window = 128;            // relp: messages unanswered at once
  // A problem makes the sink refuse its entries; a warning only names something odd. Several
  // are joined with "; ".
  char problem[256] = "";
  char warning[256] = "";
};
void ReadSinkSettings(const LibraryConfiguration& configuration, const char* sinkName, SinkSettings* settings);

// Adds one finding to `notes` ("; " between findings); a list that does not fit ends in "...".
void AddNote(char* notes, size_t capacity, const char* format, ...) __attribute__((format(gnu_printf, 3, 4)));

}  // namespace delivery_library

}  // namespace jotrelay

// rillcore-status.ini: what the library counted, added up across server runs, for operators.
// Written whole to a scratch file and moved over the old one, at most once a second while
// entries flow and once more when the library stops; read back once when the library starts,
// so the figures carry on from the last run.
#pragma once

#include <windows.h>

#include "rillcore/status/sink_counters.h"
#include "rillcore/text/byte_buffer.h"

namespace jotrelay {

// What a status file read back holds, section by section.
class StatusReader {
 public:
  virtual void Unrouted(ULONGLONG refused) = 0;
  // The server's figures: submissions refused for a full queue, entries replayed from a journal.
  virtual void Server(ULONGLONG refusedSubmissions, ULONGLONG replayed) = 0;
  virtual void Folded(ULONGLONG names, const SinkCounters& counters) = 0;
  // False stops the reading (no room for more).
  virtual bool Sink(const char* name, const char* type, const char* target, const SinkCounters& counters,
                    ULONGLONG pending) = 0;

 protected:
  ~StatusReader() = default;
};

// One status text as it is built. Each part says whether it fit: a text that lost a line to a
// refused allocation is never written, since it would erase the counters the line carried.
class StatusText {
 public:
  // loadedAt, rejectedAt: when the configuration in force was applied, and when a later one was
  // rejected ("" for never).
  [[nodiscard]] bool Begin(const char* configuration, const char* loadedAt, const char* rejectedAt, const char* error,
                           const char* warnings, ULONGLONG unroutedRefused, ULONGLONG refusedSubmissions,
                           ULONGLONG replayed);
  [[nodiscard]] bool Folded(ULONGLONG names, const SinkCounters& counters);
  [[nodiscard]] bool Sink(const char* name, const char* type, const char* target, const char* error,
                          const char* warning, const SinkCounters& counters, ULONGLONG pending);
  const ByteBuffer& bytes() const { return text_; }

 private:
  [[nodiscard]] bool Line(const char* key, ULONGLONG value);
  [[nodiscard]] bool TextLine(const char* key, const char* value);
  [[nodiscard]] bool Counters(const SinkCounters& counters);
  ByteBuffer text_;
};

class StatusFile {
 public:
  static constexpr DWORD kIntervalMs = 1000;

  // path: borrowed, lives as long as this.
  void SetPath(const char* path) { path_ = path; }
  void Load(StatusReader& reader) const;

  // Something the file shows has changed.
  void Changed() { dirty_ = true; }
  bool dirty() const { return dirty_; }
  // Whether a write now would keep to the interval.
  bool Due() const { return !written_ || GetTickCount() - tick_ >= kIntervalMs; }
  // Replaces the file with `text`; false when it could not be written (it stays dirty).
  bool Replace(const StatusText& text);

 private:
  const char* path_ = "";
  bool dirty_ = false;
  bool written_ = false;
  DWORD tick_ = 0;
};

}  // namespace jotrelay

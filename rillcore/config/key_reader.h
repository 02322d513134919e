// The keys of a [sink:NAME] section. Every key a kind of sink reads is one SinkKey row: its
// name, its type, its default and its range. The checks, the error texts and the key table of
// doc/configuration.md all come from these rows, so a key is described once.
#pragma once

#include <windows.h>

#include <stddef.h>

#include "rillcore/config/library_configuration.h"

namespace jotrelay {

enum class KeyType {
  kNumber,      // decimal digits, lowest to highest
  kToken,       // printable ASCII without spaces, 1 to highest characters
  kIdToken,     // the same without '=', ']' or '"'
  kFacility,    // a facility name or 0 to 23
  kSeverity,    // a severity name or 0 to 7
  kHost,        // a host name or address; required
  kPath,        // a file path; %NAME% stands for the destination
  kText,        // any text up to the room the setting has
  kThumbprint,  // 40 hex digits
};

struct SinkKey {
  const char* name;
  KeyType type;
  const char* byDefault;  // the value when the key is left out; null: see `shown`
  DWORD lowest;
  DWORD highest;
  const char* accepted;  // for the key table, where the type alone does not say it all
  const char* shownDefault = nullptr;  // for the key table, where byDefault is not the whole story
  const char* wrongExample = nullptr;  // a value the key table shows refused, with its error text
};

// The keys of one kind, in the order the key table shows them.
struct KeyList {
  const SinkKey* keys;
  unsigned count;
};
template <unsigned N>
constexpr KeyList ListOf(const SinkKey (&keys)[N]) {
  return KeyList{keys, N};
}

// Reads one section's keys for a kind's settings. Each read takes the key's default when it is
// left out, and adds a problem note naming the key when its value is wrong; the value then
// keeps what it held. Without a section every key takes its default.
class KeyReader {
 public:
  KeyReader(const LibraryConfiguration* configuration, const LibraryConfiguration::Section* section,
            char* problems, size_t problemsCapacity)
      : configuration_(configuration), section_(section), problems_(problems), capacity_(problemsCapacity) {}

  // The value as written, or null when the key is left out.
  const char* Find(const char* key) const;
  void Number(const SinkKey& key, DWORD* value);
  void Port(const SinkKey& key, char* value, size_t capacity);  // a number, kept as its digits
  void Named(const SinkKey& key, unsigned* value);              // kFacility, kSeverity
  void Token(const SinkKey& key, char* value, size_t capacity);  // kToken, kIdToken
  void Host(const SinkKey& key, char* value, size_t capacity);
  void Path(const SinkKey& key, char* value, size_t capacity);
  // kText: `fallback` stands in for a key that is left out or empty (null: keep the value).
  void Text(const SinkKey& key, const char* fallback, char* value, size_t capacity);
  void Thumbprint(const SinkKey& key, char* value, size_t capacity);

  // The computer's DNS host name when it is a valid syslog HOSTNAME, else "-".
  const char* defaultHostname() const { return configuration_ != nullptr ? configuration_->defaultHostname() : "-"; }
  bool HasProblem() const { return problems_[0] != '\0'; }
  char* problems() { return problems_; }
  size_t problemsCapacity() const { return capacity_; }

 private:
  const char* ValueOrDefault(const SinkKey& key) const;
  void Wrong(const SinkKey& key, const char* value);

  const LibraryConfiguration* configuration_;
  const LibraryConfiguration::Section* section_;  // null: every key is left out
  char* problems_;
  size_t capacity_;
};

// A decimal number of digits only (no sign, no blanks), at most 4294967295.
bool ParseDecimal(const char* text, DWORD* value);

// What the key table says a key accepts, from its row: "480 to 65000".
void DescribeAccepted(const SinkKey& key, char* text, size_t capacity);

}  // namespace jotrelay

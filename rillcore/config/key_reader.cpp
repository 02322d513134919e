#include "rillcore/config/key_reader.h"

#include <stdio.h>
#include <string.h>

#include "rillcore/text/header_token.h"
#include "rillcore/text/notes.h"

namespace jotrelay {

namespace {

struct NamedNumber {
  const char* name;
  unsigned value;
};
const NamedNumber kFacilities[] = {
    {"kern", 0},    {"user", 1},    {"mail", 2},    {"daemon", 3},  {"auth", 4},    {"syslog", 5},
    {"lpr", 6},     {"news", 7},    {"uucp", 8},    {"cron", 9},    {"authpriv", 10}, {"ftp", 11},
    {"ntp", 12},    {"audit", 13},  {"alert", 14},  {"clock", 15},  {"local0", 16}, {"local1", 17},
    {"local2", 18}, {"local3", 19}, {"local4", 20}, {"local5", 21}, {"local6", 22}, {"local7", 23}};
const NamedNumber kSeverities[] = {{"emerg", 0}, {"alert", 1},  {"crit", 2}, {"err", 3},
                                   {"warning", 4}, {"notice", 5}, {"info", 6}, {"debug", 7}};

// A name from the table or a number up to `largest`.
template <size_t N>
bool ParseNamedNumber(const char* text, const NamedNumber (&table)[N], unsigned largest, unsigned* value) {
  for (const NamedNumber& entry : table) {
    if (_stricmp(entry.name, text) == 0) {
      *value = entry.value;
      return true;
    }
  }
  DWORD number = 0;
  if (!ParseDecimal(text, &number) || number > largest) return false;
  *value = number;
  return true;
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '%';
}

// Characters that no Windows file name holds; ':' only after a drive letter.
bool IsPathCharacter(const char* path, const char* p) {
  const unsigned char c = static_cast<unsigned char>(*p);
  if (c < 32 || strchr("<>\"|?*", c) != nullptr) return false;
  return c != ':' || p == path + 1;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsForty(const char* text) {
  size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    if (!IsHexDigit(text[length])) return false;
  }
  return length == 40;
}

}  // namespace

bool ParseDecimal(const char* text, DWORD* value) {
  if (*text == '\0') return false;
  ULONGLONG number = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    number = number * 10 + static_cast<unsigned>(*p - '0');
    if (number > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<DWORD>(number);
  return true;
}

const char* KeyReader::Find(const char* key) const {
  return section_ == nullptr ? nullptr : configuration_->Find(*section_, key);
}

const char* KeyReader::ValueOrDefault(const SinkKey& key) const {
  const char* value = Find(key.name);
  return value != nullptr ? value : key.byDefault;
}

// Every error text of a key's value, by its type.
void KeyReader::Wrong(const SinkKey& key, const char* value) {
  const char* const quoted = Quoted(value).value;
  switch (key.type) {
    case KeyType::kNumber:
      AddNote(problems_, capacity_, "%s %s is not a number from %lu to %lu", key.name, quoted, key.lowest, key.highest);
      break;
    case KeyType::kToken:
    case KeyType::kIdToken:
      AddNote(problems_, capacity_, "%s %s is not 1 to %lu printable ASCII characters without spaces%s", key.name,
              quoted, key.highest, key.type == KeyType::kIdToken ? ", '=', ']' or '\"'" : "");
      break;
    case KeyType::kFacility:
    case KeyType::kSeverity:
      AddNote(problems_, capacity_, "%s %s is not a %s name or a number from %lu to %lu", key.name, quoted, key.name,
              key.lowest, key.highest);
      break;
    case KeyType::kHost:
      AddNote(problems_, capacity_, "%s %s is not a host name or address", key.name, quoted);
      break;
    case KeyType::kPath:
      if (value[0] == '\0') {
        AddNote(problems_, capacity_, "%s is empty", key.name);
      } else {
        AddNote(problems_, capacity_, "%s %s holds a character that no file name may hold", key.name, quoted);
      }
      break;
    case KeyType::kThumbprint:
      AddNote(problems_, capacity_, "%s %s is not 40 hex digits", key.name, quoted);
      break;
    case KeyType::kText:
      break;
  }
}

// The texts a value too long for its setting gets, whatever its type.
#define REFUSE_IF_LONGER(key, value, capacity)                                                          \
  if (strlen(value) >= (capacity)) {                                                                   \
    AddNote(problems_, capacity_, "%s is longer than %u characters", (key).name, unsigned((capacity) - 1)); \
    return;                                                                                            \
  }

void KeyReader::Number(const SinkKey& key, DWORD* value) {
  const char* text = ValueOrDefault(key);
  if (text == nullptr) return;
  DWORD number = 0;
  if (!ParseDecimal(text, &number) || number < key.lowest || number > key.highest) return Wrong(key, text);
  *value = number;
}

void KeyReader::Port(const SinkKey& key, char* value, size_t capacity) {
  DWORD number = 0;
  const char* text = ValueOrDefault(key);
  if (text == nullptr) return;
  if (!ParseDecimal(text, &number) || number < key.lowest || number > key.highest) return Wrong(key, text);
  snprintf(value, capacity, "%lu", number);  // "0514" resolves as 514 everywhere
}

void KeyReader::Named(const SinkKey& key, unsigned* value) {
  const char* text = ValueOrDefault(key);
  if (text == nullptr) return;
  const bool known = key.type == KeyType::kFacility ? ParseNamedNumber(text, kFacilities, key.highest, value)
                                                    : ParseNamedNumber(text, kSeverities, key.highest, value);
  if (!known) Wrong(key, text);
}

void KeyReader::Token(const SinkKey& key, char* value, size_t capacity) {
  const char* text = ValueOrDefault(key);
  if (text == nullptr) return;
  const size_t length = strlen(text);
  if (length >= capacity || !IsHeaderToken(text, static_cast<DWORD>(length), key.highest) ||
      (key.type == KeyType::kIdToken && strpbrk(text, "=]\"") != nullptr)) {
    return Wrong(key, text);
  }
  memcpy(value, text, length + 1);
}

void KeyReader::Host(const SinkKey& key, char* value, size_t capacity) {
  const char* text = Find(key.name);
  if (text == nullptr || text[0] == '\0') {
    AddNote(problems_, capacity_, "%s is missing", key.name);
    return;
  }
  REFUSE_IF_LONGER(key, text, capacity);
  for (const char* p = text; *p != '\0'; ++p) {
    if (!IsHostCharacter(*p)) return Wrong(key, text);
  }
  strcpy(value, text);
}

void KeyReader::Path(const SinkKey& key, char* value, size_t capacity) {
  const char* text = ValueOrDefault(key);
  if (text[0] == '\0') return Wrong(key, text);
  for (const char* p = text; *p != '\0'; ++p) {
    if (!IsPathCharacter(text, p)) return Wrong(key, text);
  }
  REFUSE_IF_LONGER(key, text, capacity);
  strcpy(value, text);
}

void KeyReader::Text(const SinkKey& key, const char* fallback, char* value, size_t capacity) {
  const char* text = Find(key.name);
  if (text == nullptr || text[0] == '\0') text = fallback;
  if (text == nullptr) return;
  REFUSE_IF_LONGER(key, text, capacity);
  strcpy(value, text);
}

void KeyReader::Thumbprint(const SinkKey& key, char* value, size_t capacity) {
  const char* text = Find(key.name);
  if (text == nullptr || text[0] == '\0') return;
  if (!IsForty(text) || capacity <= 40) return Wrong(key, text);
  strcpy(value, text);
}

#undef REFUSE_IF_LONGER

void DescribeAccepted(const SinkKey& key, char* text, size_t capacity) {
  if (key.accepted != nullptr) {
    snprintf(text, capacity, "%s", key.accepted);
  } else if (key.type == KeyType::kNumber) {
    snprintf(text, capacity, "%lu to %lu", key.lowest, key.highest);
  } else if (key.type == KeyType::kToken || key.type == KeyType::kIdToken) {
    snprintf(text, capacity, "1 to %lu printable ASCII characters without spaces%s", key.highest,
             key.type == KeyType::kIdToken ? ", `=`, `]` or `\"`" : "");
  } else {
    snprintf(text, capacity, "%s", "");
  }
}

}  // namespace jotrelay

#include "rillcore/library_configuration.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/result_macros.h"
#include "common/unique_handle.h"
#include "rillcore/syslog_message.h"

namespace jotrelay {

namespace delivery_library {
namespace {

// Far beyond any routing table; a larger file is a mistake, not a configuration.
constexpr DWORD kMaxFileBytes = 16 * 1024 * 1024;

const char* const kKindNames[] = {"none", "file", "udp", "tcp", "tls", "relp"};
constexpr unsigned kKindCount = sizeof(kKindNames) / sizeof(kKindNames[0]);

// "file, udp or tcp", from the table, for the messages about a wrong type.
struct KindList {
  KindList() {
    for (unsigned i = 1; i < kKindCount; ++i) {
      strcat(text, i == 1 ? "" : i + 1 == kKindCount ? " or " : ", ");
      strcat(text, kKindNames[i]);
    }
  }
  char text[96] = "";
};

// Which kinds read a key; the rest name it as not theirs.
constexpr unsigned Bit(SinkKind kind) { return 1u << static_cast<unsigned>(kind); }
constexpr unsigned kAnyKind =
    Bit(SinkKind::kFile) | Bit(SinkKind::kUdp) | Bit(SinkKind::kTcp) | Bit(SinkKind::kTls) | Bit(SinkKind::kRelp);
constexpr unsigned kSyslogKinds = Bit(SinkKind::kUdp) | Bit(SinkKind::kTcp) | Bit(SinkKind::kTls) | Bit(SinkKind::kRelp);
constexpr unsigned kStreamKinds = Bit(SinkKind::kTcp) | Bit(SinkKind::kTls) | Bit(SinkKind::kRelp);
constexpr unsigned kTlsKinds = Bit(SinkKind::kTls) | Bit(SinkKind::kRelp);
struct KnownKey {
  const char* name;
  unsigned kinds;
};
const KnownKey kKnownKeys[] = {
    {"type", kAnyKind},
    {"path", Bit(SinkKind::kFile)},
    {"host", kSyslogKinds},
    {"port", kSyslogKinds},
    {"facility", kSyslogKinds},
    {"severity", kSyslogKinds},
    {"app-name", kSyslogKinds},
    {"hostname", kSyslogKinds},
    {"sd-id", kSyslogKinds},
    {"max-message", kSyslogKinds},
    {"connect-timeout-ms", kStreamKinds},
    // A TCP sink's sends wait on its own thread; this is the silence before keepalive probes.
    {"send-timeout-ms", kStreamKinds},
    {"retry-interval-ms", kSyslogKinds},  // udp: before a host name that did not resolve is tried again
    {"idle-check-ms", Bit(SinkKind::kTcp) | Bit(SinkKind::kTls)},  // relp: answers show a closed peer
    {"spool-limit-mb", kStreamKinds},
    {"ca-file", kTlsKinds},
    {"server-name", kTlsKinds},
    {"client-cert-thumbprint", kTlsKinds},
    {"window", Bit(SinkKind::kRelp)},
    {"tls", Bit(SinkKind::kRelp)},
};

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

// A decimal number of digits only (no sign, no blanks), at most 4294967295.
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

// `text` in quotes for a message, cut with "..." so that one long value cannot crowd out the rest.
struct Quoted {
  explicit Quoted(const char* text) {
    const size_t length = strlen(text);
    snprintf(value, sizeof(value), length < 64 ? "\"%s\"" : "\"%.60s...\"", text);
  }
  char value[72];
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char* Trim(char* begin, char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  *end = '\0';
  return begin;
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

HRESULT AppendWideAsAnsi(ByteBuffer& out, const wchar_t* text, int count) {
  if (count == 0) return S_OK;
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text, count, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return LastErrorOrFail();
  if (!out.Reserve(static_cast<DWORD>(bytes))) return E_OUTOFMEMORY;
  WideCharToMultiByte(CP_ACP, 0, text, count, out.mutable_data() + out.size(), bytes, nullptr, nullptr);
  out.CommitReserved(static_cast<DWORD>(bytes));
  return S_OK;
}

// Reads a number key into `value` when present; names a value outside lowest..highest.
void ReadNumber(const LibraryConfiguration& configuration, const LibraryConfiguration::Section& section,
                const char* key, DWORD lowest, DWORD highest, DWORD* value, SinkSettings* s) {
  const char* text = configuration.Find(section, key);
  if (text == nullptr) return;
  DWORD number = 0;
  if (!ParseDecimal(text, &number) || number < lowest || number > highest) {
    AddNote(s->problem, sizeof(s->problem), "%s %s is not a number from %lu to %lu", key, Quoted(text).value, lowest,
            highest);
    return;
  }
  *value = number;
}

// Reads a header field (printable ASCII without spaces, 1 to `limit` characters) when present.
void ReadToken(const LibraryConfiguration& configuration, const LibraryConfiguration::Section& section,
               const char* key, DWORD limit, const char* forbidden, char* value, size_t capacity, SinkSettings* s) {
  const char* text = configuration.Find(section, key);
  if (text == nullptr) return;
  const size_t length = strlen(text);
  if (length >= capacity || !IsHeaderToken(text, static_cast<DWORD>(length), limit) ||
      strpbrk(text, forbidden) != nullptr) {
    AddNote(s->problem, sizeof(s->problem), "%s %s is not 1 to %lu printable ASCII characters without spaces%s", key,
            Quoted(text).value, limit, forbidden[0] != '\0' ? ", '=', ']' or '\"'" : "");
    return;
  }
  memcpy(value, text, length + 1);
}

// A tls sink's own keys. The CA file is read, and the client certificate looked up, when the
// sink connects, so that a fault in either is named like a refusal and needs no restart.
void ReadTlsSettings(const LibraryConfiguration& configuration, const LibraryConfiguration::Section& section,
                     SinkSettings* s) {
  TlsSettings& tls = s->syslog.tlsSettings;
  const char* caFile = configuration.Find(section, "ca-file");
  if (caFile != nullptr && caFile[0] != '\0') {
    if (strlen(caFile) >= sizeof(tls.caFile)) {
      AddNote(s->problem, sizeof(s->problem), "ca-file is longer than %u characters", unsigned(sizeof(tls.caFile) - 1));
    } else {
      strcpy(tls.caFile, caFile);
    }
  }
  const char* serverName = configuration.Find(section, "server-name");
  if (serverName == nullptr || serverName[0] == '\0') serverName = s->syslog.host;
  if (strlen(serverName) >= sizeof(tls.serverName)) {
    AddNote(s->problem, sizeof(s->problem), "server-name is longer than %u characters", unsigned(sizeof(tls.serverName) - 1));
  } else {
    strcpy(tls.serverName, serverName);
  }
  const char* thumbprint = configuration.Find(section, "client-cert-thumbprint");
  if (thumbprint != nullptr && thumbprint[0] != '\0') {
    if (!IsThumbprint(thumbprint)) {
      AddNote(s->problem, sizeof(s->problem), "client-cert-thumbprint %s is not 40 hex digits", Quoted(thumbprint).value);
    } else {
      strcpy(tls.clientThumbprint, thumbprint);
    }
  }
}

// A relp sink's own keys; its syslog keys are those of tcp, and with tls = yes those of tls.
void ReadRelpSettings(const LibraryConfiguration& configuration, const LibraryConfiguration::Section& section,
                      SinkSettings* s) {
  strcpy(s->syslog.port, "2514");
  ReadNumber(configuration, section, "window", 1, 1024, &s->window, s);
  const char* tls = configuration.Find(section, "tls");
  if (tls == nullptr || _stricmp(tls, "no") == 0) {
    static const char* const kTlsKeys[] = {"ca-file", "server-name", "client-cert-thumbprint"};
    for (const char* key : kTlsKeys) {
      if (configuration.Find(section, key) != nullptr) {
        AddNote(s->warning, sizeof(s->warning), "key \"%s\" is not used without tls = yes", key);
      }
    }
  } else if (_stricmp(tls, "yes") == 0) {
    s->syslog.tls = true;
  } else {
    AddNote(s->problem, sizeof(s->problem), "tls %s is not yes or no", Quoted(tls).value);
  }
}

void ReadSyslogSettings(const LibraryConfiguration& configuration, const LibraryConfiguration::Section& section,
                SinkSettings* s) {
  SyslogSettings& syslog = s->syslog;
  syslog.tcp = s->kind == SinkKind::kTcp || s->kind == SinkKind::kTls || s->kind == SinkKind::kRelp;
  syslog.tls = s->kind == SinkKind::kTls;
  if (s->kind == SinkKind::kRelp) ReadRelpSettings(configuration, section, s);
  const char* host = configuration.Find(section, "host");
  if (host == nullptr || host[0] == '\0') {
    AddNote(s->problem, sizeof(s->problem), "host is missing");
  } else if (strlen(host) >= sizeof(syslog.host)) {
    AddNote(s->problem, sizeof(s->problem), "host is longer than %u characters", unsigned(sizeof(syslog.host) - 1));
  } else {
    bool valid = true;
    for (const char* p = host; *p != '\0'; ++p) valid = valid && IsHostCharacter(*p);
    if (valid) {
      strcpy(syslog.host, host);
    } else {
      AddNote(s->problem, sizeof(s->problem), "host %s is not a host name or address", Quoted(host).value);
    }
  }
  if (s->kind == SinkKind::kTls) strcpy(syslog.port, "6514");  // RFC 5425's port
  const char* port = configuration.Find(section, "port");
  if (port != nullptr) {
    DWORD number = 0;
    if (ParseDecimal(port, &number) && number >= 1 && number <= 65535) {
      snprintf(syslog.port, sizeof(syslog.port), "%lu", number);  // "0514" resolves as 514 everywhere
    } else {
      AddNote(s->problem, sizeof(s->problem), "port %s is not a number from 1 to 65535", Quoted(port).value);
    }
  }
  const char* facility = configuration.Find(section, "facility");
  if (facility != nullptr && !ParseNamedNumber(facility, kFacilities, 23, &syslog.facility)) {
    AddNote(s->problem, sizeof(s->problem), "facility %s is not a facility name or a number from 0 to 23",
            Quoted(facility).value);
  }
  const char* severity = configuration.Find(section, "severity");
  if (severity != nullptr && !ParseNamedNumber(severity, kSeverities, 7, &syslog.severity)) {
    AddNote(s->problem, sizeof(s->problem), "severity %s is not a severity name or a number from 0 to 7",
            Quoted(severity).value);
  }
  ReadToken(configuration, section, "app-name", 48, "", syslog.appName, sizeof(syslog.appName), s);
  strcpy(syslog.hostname, configuration.defaultHostname());
  ReadToken(configuration, section, "hostname", 255, "", syslog.hostname, sizeof(syslog.hostname), s);
  ReadToken(configuration, section, "sd-id", 32, "=]\"", syslog.sdId, sizeof(syslog.sdId), s);
  // 480 bytes is what every receiver must take (RFC 5426); a datagram cannot pass 65,000.
  ReadNumber(configuration, section, "max-message", 480, syslog.tcp ? 1024 * 1024 : 65000, &syslog.maxMessage, s);
  ReadNumber(configuration, section, "retry-interval-ms", 0, 3600000, &syslog.retryIntervalMs, s);
  if (!syslog.tcp) return;
  ReadNumber(configuration, section, "connect-timeout-ms", 10, 600000, &syslog.connectTimeoutMs, s);
  ReadNumber(configuration, section, "send-timeout-ms", 10, 600000, &syslog.sendTimeoutMs, s);
  ReadNumber(configuration, section, "idle-check-ms", 0, 60000, &syslog.idleCheckMs, s);
  DWORD spoolMegabytes = static_cast<DWORD>(syslog.spoolLimit / (1024 * 1024));
  ReadNumber(configuration, section, "spool-limit-mb", 0, 4096, &spoolMegabytes, s);
  syslog.spoolLimit = static_cast<ULONGLONG>(spoolMegabytes) * 1024 * 1024;
  if (syslog.tls) ReadTlsSettings(configuration, section, s);
}

void ReadFileSettings(const LibraryConfiguration& configuration, const LibraryConfiguration::Section& section,
              SinkSettings* s) {
  const char* path = configuration.Find(section, "path");
  if (path == nullptr) path = kDefaultFilePath;
  if (path[0] == '\0') {
    AddNote(s->problem, sizeof(s->problem), "path is empty");
    return;
  }
  for (const char* p = path; *p != '\0'; ++p) {
    if (!IsPathCharacter(path, p)) {
      AddNote(s->problem, sizeof(s->problem), "path %s holds a character that no file name may hold",
              Quoted(path).value);
      return;
    }
  }
  if (strlen(path) >= sizeof(s->path)) {
    AddNote(s->problem, sizeof(s->problem), "path is longer than %u characters", unsigned(sizeof(s->path) - 1));
    return;
  }
  strcpy(s->path, path);
}

}  // namespace

bool NameIndex::Prepare(DWORD count) {
  slots_.clear();
  if (count > 0x01000000u) return false;  // more names than a 16 MB file can hold
  DWORD capacity = 8;
  while (capacity < count * 2) capacity *= 2;
  if (!slots_.Reserve(capacity * sizeof(Slot))) return false;
  memset(slots_.mutable_data(), 0, capacity * sizeof(Slot));
  slots_.CommitReserved(capacity * sizeof(Slot));
  mask_ = capacity - 1;
  return true;
}

// FNV-1a over the name with ASCII letters folded, to match _stricmp.
DWORD NameIndex::Hash(const char* name) {
  DWORD hash = 2166136261u;
  for (; *name != '\0'; ++name) {
    unsigned char c = static_cast<unsigned char>(*name);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    hash = (hash ^ c) * 16777619u;
  }
  return hash;
}

DWORD NameIndex::Add(const char* name, DWORD value) {
  Slot* slots = reinterpret_cast<Slot*>(slots_.mutable_data());
  for (DWORD i = Hash(name) & mask_;; i = (i + 1) & mask_) {
    if (slots[i].name == nullptr) {
      slots[i] = Slot{name, value};
      return value;
    }
    if (_stricmp(slots[i].name, name) == 0) return slots[i].value;
  }
}

DWORD NameIndex::Find(const char* name) const {
  if (slots_.empty()) return kAbsent;
  const Slot* slots = reinterpret_cast<const Slot*>(slots_.data());
  for (DWORD i = Hash(name) & mask_;; i = (i + 1) & mask_) {
    if (slots[i].name == nullptr) return kAbsent;
    if (_stricmp(slots[i].name, name) == 0) return slots[i].value;
  }
}

const char* SinkKindName(SinkKind kind) { return kKindNames[static_cast<unsigned>(kind)]; }

SinkKind SinkKindFromName(const char* name) {
  for (unsigned i = 1; i < kKindCount; ++i) {
    if (_stricmp(kKindNames[i], name) == 0) return static_cast<SinkKind>(i);
  }
  return SinkKind::kNone;
}

bool IsSafeName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    const char c = *p;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
    if (!allowed || length >= 64) return false;
  }
  // Device names stay devices whatever extension follows: "con.log" is the console.
  char stem[8] = "";
  size_t stemLength = strcspn(name, ".");
  if (stemLength >= sizeof(stem)) return true;
  memcpy(stem, name, stemLength);
  stem[stemLength] = '\0';
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* device : kDevices) {
    if (lstrcmpiA(stem, device) == 0) return false;
  }
  if (stemLength == 4 && (_strnicmp(stem, "COM", 3) == 0 || _strnicmp(stem, "LPT", 3) == 0) && stem[3] >= '0' &&
      stem[3] <= '9') {
    return false;
  }
  return true;
}

void AddNote(char* notes, size_t capacity, const char* format, ...) {
  size_t used = strlen(notes);
  if (capacity < 8 || used + 4 >= capacity) return;  // already full and ending in "..."
  if (used != 0) {
    memcpy(notes + used, "; ", 3);
    used += 2;
  }
  va_list arguments;
  va_start(arguments, format);
  const int length = vsnprintf(notes + used, capacity - used, format, arguments);
  va_end(arguments);
  if (length < 0 || used + static_cast<size_t>(length) >= capacity) memcpy(notes + capacity - 4, "...", 4);
}

HRESULT LibraryConfiguration::Read(const char* path) {
  DWORD size = sizeof(hostname_);
  char hostname[256];
  if (GetComputerNameExA(ComputerNameDnsHostname, hostname, &size) &&
      IsHeaderToken(hostname, static_cast<DWORD>(strlen(hostname)), 255)) {
    strcpy(hostname_, hostname);
  }
  OwnedFile file(CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return S_OK;
    present_ = true;
    snprintf(problem_, sizeof(problem_), "rillcore.ini cannot be read (error %lu)", error);
    return HRESULT_FROM_WIN32(error);
  }
  present_ = true;
  LARGE_INTEGER length = {};
  if (!GetFileSizeEx(file.get(), &length)) {
    const HRESULT hr = LastErrorOrFail();
    snprintf(problem_, sizeof(problem_), "rillcore.ini cannot be read (error %lu)", GetLastError());
    return hr;
  }
  if (length.QuadPart > kMaxFileBytes) {
    snprintf(problem_, sizeof(problem_), "rillcore.ini is larger than %lu MB", kMaxFileBytes / (1024 * 1024));
    return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  }
  ByteBuffer raw;
  const DWORD bytes = static_cast<DWORD>(length.QuadPart);
  if (!raw.Reserve(bytes + 1)) {
    snprintf(problem_, sizeof(problem_), "rillcore.ini does not fit in memory");
    return E_OUTOFMEMORY;
  }
  DWORD read = 0;
  if (!ReadFile(file.get(), raw.mutable_data(), bytes, &read, nullptr)) {
    const HRESULT hr = LastErrorOrFail();
    snprintf(problem_, sizeof(problem_), "rillcore.ini cannot be read (error %lu)", GetLastError());
    return hr;
  }
  raw.CommitReserved(read);
  HRESULT hr = Decode(raw);
  if (SUCCEEDED(hr)) hr = Parse();
  if (FAILED(hr)) {
    snprintf(problem_, sizeof(problem_), "rillcore.ini cannot be read (0x%08lX)", static_cast<unsigned long>(hr));
    return hr;
  }
  CheckOutsideSinks();
  return S_OK;
}

// The profile functions read files in the ANSI code page and files saved as UTF-16 or as UTF-8
// with a byte-order mark; so does the snapshot.
HRESULT LibraryConfiguration::Decode(const ByteBuffer& raw) {
  const char* bytes = raw.data();
  const DWORD size = raw.size();
  text_.clear();
  if (size >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
    ByteBuffer wide;  // aligned copy for the conversion
    if (!wide.Append(bytes + 2, size - 2)) return E_OUTOFMEMORY;
    RETURN_IF_FAILED(AppendWideAsAnsi(text_, reinterpret_cast<const wchar_t*>(wide.data()),
                                      static_cast<int>(wide.size() / 2)));
  } else if (size >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0 && GetACP() != CP_UTF8) {
    const int count = MultiByteToWideChar(CP_UTF8, 0, bytes + 3, static_cast<int>(size - 3), nullptr, 0);
    if (count < 0 || (count == 0 && size > 3)) return LastErrorOrFail();
    ByteBuffer wide;
    if (!wide.Reserve(static_cast<DWORD>(count) * 2 + 2)) return E_OUTOFMEMORY;
    MultiByteToWideChar(CP_UTF8, 0, bytes + 3, static_cast<int>(size - 3),
                        reinterpret_cast<wchar_t*>(wide.mutable_data()), count);
    RETURN_IF_FAILED(AppendWideAsAnsi(text_, reinterpret_cast<const wchar_t*>(wide.mutable_data()), count));
  } else {
    const DWORD skip = size >= 3 && memcmp(bytes, "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
    if (!text_.Append(bytes + skip, size - skip)) return E_OUTOFMEMORY;
  }
  return text_.Terminate() ? S_OK : E_OUTOFMEMORY;
}

// Lines as the profile functions take them: "[name]" starts a section, "key = value" is a
// setting (blanks around both dropped, one pair of matching quotes around the value dropped),
// a line starting with ';' is a comment.
HRESULT LibraryConfiguration::Parse() {
  char* p = text_.mutable_data();
  char* const end = p + text_.size();
  bool inSection = false;
  while (p < end) {
    char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    char* next = lineEnd;
    while (next < end && (*next == '\r' || *next == '\n')) ++next;
    char* line = Trim(p, lineEnd);
    p = next;
    if (line[0] == '\0' || line[0] == ';') continue;
    if (line[0] == '[') {
      char* close = strrchr(line, ']');
      if (close == nullptr) {
        AddNote(warnings_, sizeof(warnings_), "line %s is neither a section nor a setting", Quoted(line).value);
        continue;
      }
      char* name = Trim(line + 1, close);
      inSection = true;
      const Section section = {name, settings_.size() / sizeof(Setting), 0};
      if (!sections_.Append(&section, sizeof(section))) return E_OUTOFMEMORY;
      continue;
    }
    if (!inSection) {
      AddNote(warnings_, sizeof(warnings_), "line %s stands before the first section and is not read",
              Quoted(line).value);
      continue;
    }
    char* const lineStop = line + strlen(line);
    char* equals = strchr(line, '=');
    Setting setting = {line, ""};
    if (equals != nullptr) {
      setting.key = Trim(line, equals);
      char* value = Trim(equals + 1, lineStop);
      const size_t length = strlen(value);
      if (length >= 2 && (value[0] == '"' || value[0] == '\'') && value[length - 1] == value[0]) {
        value[length - 1] = '\0';
        ++value;
      }
      setting.value = value;
    }
    if (!settings_.Append(&setting, sizeof(setting))) return E_OUTOFMEMORY;
    ++reinterpret_cast<Section*>(sections_.mutable_data())[sectionCount() - 1].count;
  }
  // Where a section is written twice the first one counts, as with the profile functions.
  if (!sectionIndex_.Prepare(sectionCount())) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < sectionCount(); ++i) {
    if (sectionIndex_.Add(sections()[i].name, i) != i) {
      AddNote(warnings_, sizeof(warnings_), "section [%s] appears more than once; only the first counts",
              sections()[i].name);
    }
  }
  const Section* destinations = FindSection("destinations");
  if (destinations != nullptr && !destinationIndex_.Prepare(destinations->count)) return E_OUTOFMEMORY;
  return S_OK;
}

void LibraryConfiguration::CheckOutsideSinks() {
  for (DWORD i = 0; i < sectionCount(); ++i) {
    const Section& section = sections()[i];
    if (FindSection(section.name) != &section) continue;  // named once, where it first stands
    if (_strnicmp(section.name, "sink:", 5) == 0) {
      if (!IsSafeName(section.name + 5)) {
        AddNote(warnings_, sizeof(warnings_), "section [%s] does not name a safe sink name, so no destination can use it",
                section.name);
      }
    } else if (_stricmp(section.name, "destinations") != 0) {
      AddNote(warnings_, sizeof(warnings_), "unknown section [%s]", section.name);
    }
  }
  const Section* destinations = FindSection("destinations");
  if (destinations == nullptr) {
    AddNote(warnings_, sizeof(warnings_), "there is no [destinations] section, so every destination is refused");
    return;
  }
  const Setting* routes = Settings(*destinations);
  for (DWORD i = 0; i < destinations->count; ++i) {
    const char* name = routes[i].key;
    const char* sink = routes[i].value;
    if (strcmp(name, "*") != 0 && !IsSafeName(name)) {
      AddNote(warnings_, sizeof(warnings_), "destination %s is not a safe name and never routes", Quoted(name).value);
      continue;
    }
    if (destinationIndex_.Add(name, i) != i) {
      AddNote(warnings_, sizeof(warnings_), "destination %s is given twice; the first counts", Quoted(name).value);
      continue;
    }
    char section[80];
    if (sink[0] == '\0') {
      AddNote(warnings_, sizeof(warnings_), "destination %s names no sink", Quoted(name).value);
    } else if (!IsSafeName(sink)) {
      AddNote(warnings_, sizeof(warnings_), "destination %s names sink %s, which is not a safe name", Quoted(name).value,
              Quoted(sink).value);
    } else if (snprintf(section, sizeof(section), "sink:%s", sink), FindSection(section) == nullptr) {
      AddNote(warnings_, sizeof(warnings_), "destination %s names sink %s, which has no section [%s]",
              Quoted(name).value, Quoted(sink).value, section);
    }
  }
}

const LibraryConfiguration::Section* LibraryConfiguration::FindSection(const char* name) const {
  const DWORD i = sectionIndex_.Find(name);
  return i == NameIndex::kAbsent ? nullptr : &sections()[i];
}

const char* LibraryConfiguration::Find(const Section& section, const char* key) const {
  const Setting* settings = Settings(section);
  for (DWORD i = 0; i < section.count; ++i) {
    if (_stricmp(settings[i].key, key) == 0) return settings[i].value;
  }
  return nullptr;
}

const char* LibraryConfiguration::SinkFor(const char* destination) const {
  const Section* destinations = FindSection("destinations");
  if (destinations == nullptr) return nullptr;
  const Setting* routes = Settings(*destinations);
  DWORD i = destinationIndex_.Find(destination);
  if (i == NameIndex::kAbsent || routes[i].value[0] == '\0') i = destinationIndex_.Find("*");
  return i == NameIndex::kAbsent || routes[i].value[0] == '\0' ? nullptr : routes[i].value;
}

void ReadSinkSettings(const LibraryConfiguration& configuration, const char* sinkName, SinkSettings* s) {
  *s = SinkSettings();
  char name[80];
  snprintf(name, sizeof(name), "sink:%s", sinkName);
  const LibraryConfiguration::Section* section = configuration.FindSection(name);
  if (section == nullptr) {
    AddNote(s->problem, sizeof(s->problem), "there is no section [%s]", name);
    return;
  }
  const char* type = configuration.Find(*section, "type");
  if (type == nullptr || type[0] == '\0') {
    AddNote(s->problem, sizeof(s->problem), "type is missing (%s)", KindList().text);
  } else if ((s->kind = SinkKindFromName(type)) == SinkKind::kNone) {
    AddNote(s->problem, sizeof(s->problem), "type %s is not %s", Quoted(type).value, KindList().text);
  }
  const LibraryConfiguration::Setting* settings = configuration.Settings(*section);
  for (DWORD i = 0; i < section->count; ++i) {
    const char* key = settings[i].key;
    const KnownKey* known = nullptr;
    for (const KnownKey& candidate : kKnownKeys) {
      if (_stricmp(candidate.name, key) == 0) known = &candidate;
    }
    if (known == nullptr) {
      AddNote(s->warning, sizeof(s->warning), "unknown key %s", Quoted(key).value);
    } else if (configuration.Find(*section, key) != settings[i].value) {
      AddNote(s->warning, sizeof(s->warning), "key %s is given twice; the first counts", Quoted(key).value);
    } else if (s->kind != SinkKind::kNone && (known->kinds & Bit(s->kind)) == 0) {
      AddNote(s->warning, sizeof(s->warning), "key %s is not used by a %s sink", Quoted(key).value,
              SinkKindName(s->kind));
    }
  }
  switch (s->kind) {
    case SinkKind::kFile:
      ReadFileSettings(configuration, *section, s);
      break;
    case SinkKind::kUdp:
    case SinkKind::kTcp:
    case SinkKind::kTls:
    case SinkKind::kRelp:
      ReadSyslogSettings(configuration, *section, s);
      break;
    case SinkKind::kNone:
      break;
  }
}

}  // namespace delivery_library

}  // namespace jotrelay

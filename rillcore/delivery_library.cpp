#include "rillcore/delivery_library.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "rillcore/byte_buffer.h"
#include "rillcore/file_sink.h"
#include "rillcore/library_configuration.h"
#include "rillcore/library_paths.h"
#include "rillcore/syslog_sink.h"
#include "rillcore/text_encoding.h"

namespace jotrelay {

namespace delivery_library {
namespace {

// Records kept, in memory and in the status file. Beyond that the least recently used idle one
// is folded into [folded], so the file stays bounded and its figures still add up.
constexpr DWORD kMaxSinks = 4096;
constexpr DWORD kStopWaitMs = 3000;       // for the senders to leave when the library unloads
constexpr DWORD kMaxOpenFiles = 64;       // file handles held at once; the least used closes
constexpr DWORD kMaxRoutes = 65536;       // destination names remembered (then looked up anew)
constexpr DWORD kStatusIntervalMs = 1000;
// Section names of the status file are read in one piece, so the buffer grows until they fit;
// beyond this the file is not one this library wrote.
constexpr DWORD kMaxStatusNamesBytes = 32 * 1024 * 1024;

// Destination name -> record; open addressing, grown at 3/4. Only accepted names are kept.
struct Route {
  char* name;
  SinkRecord* record;
};

struct State {
  CRITICAL_SECTION lock;
  HMODULE module = nullptr;
  bool ready = false;  // folder, configuration and status were read
  LibraryPaths paths;
  LibraryConfiguration configuration;  // the snapshot of this run
  // Why no entry can be routed in this run (a data folder or rillcore.ini that cannot be
  // used), and what the status file says about it; S_OK when entries route.
  HRESULT failure = S_OK;
  const char* failureText = "";
  SinkRecord* sinks = nullptr;
  SinkRecord* lastRecord = nullptr;
  DWORD sinkCount = 0;
  ULONGLONG unroutedRefused = 0;
  Route* routes = nullptr;
  DWORD routeCapacity = 0;
  DWORD routeCount = 0;
  char lastName[65] = "";  // the most recent route, for the common case of one busy name
  SinkRecord* lastRouted = nullptr;
  bool dirty = false;
  DWORD statusTick = 0;
  bool statusWritten = false;
  DWORD useClock = 0;
  FILETIME clockBase = {};  // system time read at clockTick
  DWORD clockTick = 0;
  bool clockSet = false;
  SinkCounters folded;  // records folded away, in this run and earlier ones
  ULONGLONG foldedNames = 0;
  ULONGLONG refusedSubmissionsEarlier = 0;  // the server's refusals in earlier runs
  ULONG refusedSubmissions = 0;             // and in this one
  ULONGLONG replayedEarlier = 0;            // entries the server replayed from its journal earlier
  ULONG replayed = 0;                       // and in this run
  bool exiting = false;  // process exit: other threads are gone, a sink's lock may be orphaned
};
State g;

DWORD HashName(const char* name) {
  DWORD hash = 2166136261u;
  for (; *name != '\0'; ++name) hash = (hash ^ static_cast<unsigned char>(*name)) * 16777619u;
  return hash;
}

SinkRecord* FindRoute(const char* name) {
  if (g.routeCapacity == 0) return nullptr;
  for (DWORD i = HashName(name) & (g.routeCapacity - 1);; i = (i + 1) & (g.routeCapacity - 1)) {
    if (g.routes[i].name == nullptr) return nullptr;
    if (strcmp(g.routes[i].name, name) == 0) return g.routes[i].record;
  }
}

void PlaceRoute(Route* table, DWORD capacity, const Route& route) {
  DWORD i = HashName(route.name) & (capacity - 1);
  while (table[i].name != nullptr) i = (i + 1) & (capacity - 1);
  table[i] = route;
}

// Remembering is an optimisation: when memory or room runs out the name is looked up again.
void RememberRoute(const char* name, SinkRecord* record) {
  if (g.routeCount >= kMaxRoutes) return;
  if ((g.routeCount + 1) * 4 > g.routeCapacity * 3) {
    const DWORD capacity = g.routeCapacity == 0 ? 64 : g.routeCapacity * 2;
    Route* table = static_cast<Route*>(AllocateRecord(capacity * sizeof(Route)));
    if (table == nullptr) return;
    memset(table, 0, capacity * sizeof(Route));
    for (DWORD i = 0; i < g.routeCapacity; ++i) {
      if (g.routes[i].name != nullptr) PlaceRoute(table, capacity, g.routes[i]);
    }
    FreeRecord(g.routes);
    g.routes = table;
    g.routeCapacity = capacity;
  }
  const size_t length = strlen(name) + 1;
  char* copy = static_cast<char*>(AllocateRecord(length));
  if (copy == nullptr) return;
  memcpy(copy, name, length);
  PlaceRoute(g.routes, g.routeCapacity, Route{copy, record});
  ++g.routeCount;
}

bool CopyText(char* destination, size_t capacity, const char* source) {
  const size_t length = strlen(source);
  if (length >= capacity) return false;
  memcpy(destination, source, length + 1);
  return true;
}

bool IsAbsolute(const char* path) {
  return (path[0] != '\0' && path[1] == ':') || (path[0] == '\\' && path[1] == '\\');
}

ULONGLONG ParseCount(const char* text) { return _strtoui64(text, nullptr, 10); }

void ReadKey(const char* section, const char* key, const char* fallback, char* out, DWORD capacity,
             const char* path) {
  GetPrivateProfileStringA(section, key, fallback, out, capacity, path);
}

// Names and paths compare as the file system and the profile functions do: without case, so
// "Orders" and "orders" share one file, one handle and one set of counters.
SinkRecord* FindRecord(const char* name) {
  for (SinkRecord* r = g.sinks; r != nullptr; r = r->next) {
    if (_stricmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

void ForgetRoutes() {
  for (DWORD i = 0; i < g.routeCapacity; ++i) {
    FreeRecord(g.routes[i].name);
    g.routes[i].name = nullptr;
  }
  g.routeCount = 0;
  g.lastRouted = nullptr;
}

// The counters of a status section, in the order they are written; read back by the same names.
struct CounterField {
  const char* key;
  ULONGLONG SinkCounters::*counter;
};
const CounterField kCounterFields[] = {
    {"delivered", &SinkCounters::delivered},   {"refused", &SinkCounters::refused},
    {"dropped", &SinkCounters::dropped},       {"truncated", &SinkCounters::truncated},
    {"reconnects", &SinkCounters::reconnects}, {"skipped-bytes", &SinkCounters::skippedBytes},
    {"tls-failures", &SinkCounters::tlsFailures}};

void AddCounters(SinkCounters& into, const SinkCounters& from) {
  into.delivered += from.delivered;
  into.refused += from.refused;
  into.dropped += from.dropped;
  into.truncated += from.truncated;
  into.reconnects += from.reconnects;
  into.skippedBytes += from.skippedBytes;
  into.tlsFailures += from.tlsFailures;
}

void ReadCounters(const char* section, const char* statusPath, SinkCounters& counters) {
  char value[32];
  for (const CounterField& field : kCounterFields) {
    ReadKey(section, field.key, "0", value, sizeof(value), statusPath);
    counters.*field.counter = ParseCount(value);
  }
}

// Folds the least recently used record that is idle (a file sink or a dormant record with
// nothing pending, held by no helper) into [folded]; false when every record is busy. A name
// used again later gets a fresh record, and its file is appended to as before.
bool FoldLeastRecentlyUsed() {
  SinkRecord* oldest = nullptr;
  SinkRecord* beforeOldest = nullptr;
  SinkRecord* previous = nullptr;
  for (SinkRecord* r = g.sinks; r != nullptr; previous = r, r = r->next) {
    const bool idle = r->holders == 0 && (r->sink == nullptr ? r->pendingAtLoad == 0 : strcmp(r->type, "file") == 0);
    if (idle && (oldest == nullptr || r->lastUse < oldest->lastUse)) {
      oldest = r;
      beforeOldest = previous;
    }
  }
  if (oldest == nullptr) return false;
  if (beforeOldest == nullptr) {
    g.sinks = oldest->next;
  } else {
    beforeOldest->next = oldest->next;
  }
  if (g.lastRecord == oldest) g.lastRecord = beforeOldest;
  AddCounters(g.folded, oldest->counters);
  ++g.foldedNames;
  --g.sinkCount;
  ForgetRoutes();  // the route table points at records
  DeleteRecord(oldest->sink);
  DeleteRecord(oldest);
  return true;
}

SinkRecord* AddRecord(const char* name, const char* type, const char* target) {
  if (g.sinkCount >= kMaxSinks && !FoldLeastRecentlyUsed()) return nullptr;
  SinkRecord* record = NewRecord<SinkRecord>();
  if (record == nullptr) return nullptr;
  if (!CopyText(record->name, sizeof(record->name), name) || !CopyText(record->type, sizeof(record->type), type) ||
      !CopyText(record->target, sizeof(record->target), target)) {
    DeleteRecord(record);
    return nullptr;
  }
  // Kept in the order of first use, so the status file reads the same from one write to the next.
  if (g.lastRecord == nullptr) {
    g.sinks = record;
  } else {
    g.lastRecord->next = record;
  }
  g.lastRecord = record;
  ++g.sinkCount;
  return record;
}

// Counters of earlier processes, so the figures an operator reads add up across server runs.
void LoadStatus() {
  const char* const statusPath = g.paths.statusPath();
  ByteBuffer names;
  DWORD length = 0;
  for (DWORD capacity = 64 * 1024; capacity <= kMaxStatusNamesBytes; capacity *= 2) {
    names.clear();
    if (!names.Reserve(capacity)) return;
    length = GetPrivateProfileSectionNamesA(names.mutable_data(), capacity, statusPath);
    // A list that did not fit comes back cut, two characters short of the buffer.
    if (length + 2 < capacity) break;
  }
  if (length == 0) return;
  char value[MAX_PATH * 2];
  for (const char* section = names.data(); *section != '\0'; section += strlen(section) + 1) {
    if (strcmp(section, "unrouted") == 0) {
      ReadKey(section, "refused", "0", value, sizeof(value), statusPath);
      g.unroutedRefused = ParseCount(value);
      continue;
    }
    if (strcmp(section, "server") == 0) {
      ReadKey(section, "refused-submissions", "0", value, sizeof(value), statusPath);
      g.refusedSubmissionsEarlier = ParseCount(value);
      ReadKey(section, "replayed", "0", value, sizeof(value), statusPath);
      g.replayedEarlier = ParseCount(value);
      continue;
    }
    if (strcmp(section, "folded") == 0) {
      ReadKey(section, "names", "0", value, sizeof(value), statusPath);
      g.foldedNames = ParseCount(value);
      ReadCounters(section, statusPath, g.folded);
      continue;
    }
    if (strncmp(section, "sink:", 5) != 0 || FindRecord(section + 5) != nullptr) continue;
    char type[8];
    char target[MAX_PATH * 2];
    ReadKey(section, "type", "", type, sizeof(type), statusPath);
    ReadKey(section, "target", "", target, sizeof(target), statusPath);
    SinkRecord* record = AddRecord(section + 5, type, target);
    if (record == nullptr) return;
    ReadCounters(section, statusPath, record->counters);
    ReadKey(section, "pending", "0", value, sizeof(value), statusPath);
    record->pendingAtLoad = ParseCount(value);
  }
}

// Finds the folder and takes the configuration's snapshot, once per load of the library.
HRESULT Prepare() {
  if (g.ready) return S_OK;
  RETURN_IF_FAILED(g.paths.Find(g.module));
  if (!g.paths.usable()) {
    g.failure = g.paths.failure();
    g.failureText = g.paths.problem();
  } else {
    const HRESULT hr = g.configuration.Read(g.paths.configPath());
    if (FAILED(hr)) {
      g.failure = hr;
      g.failureText = g.configuration.problem();
    }
  }
  PrepareTextEncoding();
  LoadStatus();
  g.ready = true;
  return S_OK;
}

// Replaces each %NAME% in `pattern` with the destination name.
bool ExpandName(char* out, size_t capacity, const char* pattern, const char* name, bool* expanded) {
  size_t used = 0;
  *expanded = false;
  for (const char* p = pattern; *p != '\0';) {
    const char* piece = p;
    size_t length = 1;
    if (_strnicmp(p, "%NAME%", 6) == 0) {
      piece = name;
      length = strlen(name);
      p += 6;
      *expanded = true;
    } else {
      ++p;
    }
    if (used + length >= capacity) return false;
    memcpy(out + used, piece, length);
    used += length;
  }
  out[used] = '\0';
  return true;
}

// The full path of a file sink's file for one destination; relative paths start in the folder
// of the library's files.
bool FilePathFor(const char* pattern, const char* name, char* path, size_t capacity, bool* perName) {
  char expanded[MAX_PATH * 2];
  if (!ExpandName(expanded, sizeof(expanded), pattern, name, perName)) return false;
  return IsAbsolute(expanded) ? CopyText(path, capacity, expanded) : g.paths.Join(path, capacity, expanded);
}

SinkHost* Host();

HRESULT CreateFileSink(SinkRecord* record) {
  FileSink* sink = NewRecord<FileSink>();
  RETURN_IF_NULL_ALLOC(sink);
  const HRESULT hr = sink->Initialize(record->target);
  if (FAILED(hr)) {
    DeleteRecord(static_cast<Sink*>(sink));
    return hr;
  }
  record->sink = sink;
  return S_OK;
}

HRESULT CreateSyslogSink(SinkRecord* record) {
  SinkSettings settings;
  ReadSinkSettings(g.configuration, record->name, &settings);
  if (settings.problem[0] != '\0') {
    CopyText(record->problem, sizeof(record->problem), settings.problem);
    return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  }
  SyslogSettings& syslog = settings.syslog;
  // A relative ca-file is taken from the folder of the library's files, as a file sink's path.
  char* caFile = syslog.tlsSettings.caFile;
  if (caFile[0] != '\0' && !IsAbsolute(caFile)) {
    char relative[sizeof(syslog.tlsSettings.caFile)];
    CopyText(relative, sizeof(relative), caFile);
    if (!g.paths.Join(caFile, sizeof(syslog.tlsSettings.caFile), relative)) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  if (syslog.tcp && syslog.spoolLimit != 0) {
    char folder[MAX_PATH * 2];
    if (!g.paths.Join(folder, sizeof(folder), "spool")) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // A folder that cannot be made shows as a spool that cannot be opened, which the sink counts.
    (void)CreateDirectoryA(folder, nullptr);
    if (!g.paths.Join(syslog.spoolPath, sizeof(syslog.spoolPath), "spool\\", record->name, ".spool")) {
      return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
  }
  SyslogSink* sink = NewRecord<SyslogSink>();
  RETURN_IF_NULL_ALLOC(sink);
  const HRESULT hr = sink->Initialize(syslog, Host());
  if (FAILED(hr)) {
    DeleteRecord(static_cast<Sink*>(sink));
    return hr;
  }
  record->sink = sink;
  return S_OK;
}

// Makes the sink of a record that has none yet (new, or read back from the status file). A
// record whose settings were refused stays refused for the run: the snapshot does not change.
HRESULT CreateSink(SinkRecord* record) {
  if (record->problem[0] != '\0') return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  switch (SinkKindFromName(record->type)) {
    case SinkKind::kFile:
      return CreateFileSink(record);
    case SinkKind::kUdp:
    case SinkKind::kTcp:
    case SinkKind::kTls:
      return CreateSyslogSink(record);
    case SinkKind::kNone:
      break;
  }
  return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
}

HRESULT RouteByDefault(const char* name, SinkRecord** out) {
  SinkRecord* record = FindRecord(name);
  char path[MAX_PATH * 2];
  bool perName = false;
  if (!FilePathFor(kDefaultFilePath, name, path, sizeof(path), &perName)) {
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  const char* const file = SinkKindName(SinkKind::kFile);
  if (record == nullptr) record = AddRecord(name, file, path);
  if (record == nullptr) return HRESULT_FROM_WIN32(ERROR_TOO_MANY_NAMES);
  if (strcmp(record->type, file) != 0 || _stricmp(record->target, path) != 0) {
    // The status file remembered another kind of sink under this name: this run's rule wins.
    if (record->sink != nullptr) return E_UNEXPECTED;
    CopyText(record->type, sizeof(record->type), file);
    CopyText(record->target, sizeof(record->target), path);
  }
  *out = record;
  return S_OK;
}

// A destination the configuration names gets a record even when its sink's settings are wrong:
// the record then refuses and counts its entries, and the status file says why.
HRESULT RouteByConfiguration(const char* name, SinkRecord** out) {
  const char* sinkName = g.configuration.SinkFor(name);
  if (sinkName == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  if (!IsSafeName(sinkName)) return HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION);
  SinkSettings settings;
  ReadSinkSettings(g.configuration, sinkName, &settings);
  char recordName[160];
  char target[MAX_PATH * 2] = "";
  CopyText(recordName, sizeof(recordName), sinkName);
  // A refused sink shows no target: defaults standing in for wrong values would mislead.
  if (settings.kind == SinkKind::kFile && settings.problem[0] == '\0') {
    bool perName = false;
    if (!FilePathFor(settings.path, name, target, sizeof(target), &perName)) {
      target[0] = '\0';
      AddNote(settings.problem, sizeof(settings.problem), "path is longer than %u characters for destination \"%s\"",
              unsigned(sizeof(target) - 1), name);
    }
    if (perName) snprintf(recordName, sizeof(recordName), "%s/%s", sinkName, name);
  } else if ((settings.kind == SinkKind::kUdp || settings.kind == SinkKind::kTcp || settings.kind == SinkKind::kTls) &&
             settings.problem[0] == '\0') {
    snprintf(target, sizeof(target), "%s:%s", settings.syslog.host, settings.syslog.port);
  }
  const char* const type = SinkKindName(settings.kind);
  SinkRecord* record = FindRecord(recordName);
  if (record == nullptr) record = AddRecord(recordName, type, target);
  if (record == nullptr) return HRESULT_FROM_WIN32(ERROR_TOO_MANY_NAMES);
  if (record->sink == nullptr) {
    CopyText(record->type, sizeof(record->type), type);
    CopyText(record->target, sizeof(record->target), target);
    CopyText(record->problem, sizeof(record->problem), settings.problem);
    CopyText(record->warning, sizeof(record->warning), settings.warning);
  }
  *out = record;
  return S_OK;
}

// Each append says whether it fit: a status text that lost a line to a refused allocation is
// never written, since it would erase the counters the line carried.
[[nodiscard]] bool AppendStatusLine(ByteBuffer& text, const char* key, ULONGLONG value) {
  char line[64];
  const int length = snprintf(line, sizeof(line), "%s=%llu\r\n", key, static_cast<unsigned long long>(value));
  return text.Append(line, static_cast<DWORD>(length));
}

[[nodiscard]] bool AppendCounterLines(ByteBuffer& text, const SinkCounters& counters) {
  for (const CounterField& field : kCounterFields) {
    if (!AppendStatusLine(text, field.key, counters.*field.counter)) return false;
  }
  return true;
}

// "key=text": findings in words, which hold no line break.
[[nodiscard]] bool AppendTextLine(ByteBuffer& text, const char* key, const char* value) {
  if (value[0] == '\0') return true;
  return text.Append(key) && text.AppendByte('=') && text.Append(value) && text.Append("\r\n");
}

// Replaces the status file with `text`. Written whole to a scratch file and moved over the old
// one, so a reader never sees half. Where the folder lets us change the file but not add one (a
// data folder whose users may modify only the files the installer made), the file is rewritten
// in place instead.
bool ReplaceStatusFile(const char* path, const ByteBuffer& text) {
  char scratch[MAX_PATH * 2 + 16];
  snprintf(scratch, sizeof(scratch), "%s.%lu.tmp", path, GetCurrentProcessId());
  OwnedFile file(CreateFileA(scratch, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.valid()) {
    DWORD written = 0;
    const bool complete = WriteFile(file.get(), text.data(), text.size(), &written, nullptr) && written == text.size();
    file.reset();
    if (complete && MoveFileExA(scratch, path, MOVEFILE_REPLACE_EXISTING)) return true;
    DeleteFileA(scratch);
    if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  } else if (GetLastError() != ERROR_ACCESS_DENIED) {
    return false;
  }
  OwnedFile inPlace(CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!inPlace.valid()) return false;
  DWORD written = 0;
  return WriteFile(inPlace.get(), text.data(), text.size(), &written, nullptr) && written == text.size() &&
         SetEndOfFile(inPlace.get());
}

// Brings in what the sinks' own threads counted; true when anything changed.
bool TakeSinkCounters() {
  bool changed = false;
  for (SinkRecord* r = g.sinks; r != nullptr; r = r->next) {
    if (r->sink == nullptr) continue;
    const SinkCounters before = r->counters;
    (void)r->sink->TakeCounters(r->counters, !g.exiting);  // an orphaned lock leaves the figures as they were
    for (const CounterField& field : kCounterFields) changed = changed || before.*field.counter != r->counters.*field.counter;
  }
  return changed;
}

void WriteStatus() {
  if (!g.ready) return;
  ByteBuffer text;
  char line[MAX_PATH * 3];
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  char stamp[25];
  FormatTimestamp(now, stamp);
  snprintf(line, sizeof(line),
           "; rillcore delivery counters, added up across server runs since this file was made.\r\n"
           "; Rewritten at most once a second while entries flow, and when the library unloads.\r\n"
           "[rillcore]\r\nupdated=%s\r\nprocess=%lu\r\nconfiguration=%s\r\n",
           stamp, GetCurrentProcessId(),
           !g.paths.usable()              ? "(not read: the data folder cannot be used)"
           : g.configuration.present()    ? g.paths.configPath()
                                          : "(none: logs\\<name>.log per name)");
  bool complete = text.Append(line) && AppendTextLine(text, "error", g.failureText) &&
                  AppendTextLine(text, "warning", g.configuration.warnings()) && text.Append("[unrouted]\r\n") &&
                  AppendStatusLine(text, "refused", g.unroutedRefused) && text.Append("[server]\r\n") &&
                  AppendStatusLine(text, "refused-submissions", g.refusedSubmissionsEarlier + g.refusedSubmissions) &&
                  AppendStatusLine(text, "replayed", g.replayedEarlier + g.replayed);
  if (complete && g.foldedNames != 0) {
    complete = text.Append("[folded]\r\n") && AppendStatusLine(text, "names", g.foldedNames) &&
               AppendCounterLines(text, g.folded);
  }
  TakeSinkCounters();
  for (SinkRecord* r = g.sinks; complete && r != nullptr; r = r->next) {
    snprintf(line, sizeof(line), "[sink:%s]\r\ntype=%s\r\ntarget=%s\r\n", r->name, r->type, r->target);
    char standing[256] = "";
    const bool ownProblem = r->problem[0] != '\0' || r->sink == nullptr || !r->sink->Problem(standing, sizeof(standing));
    complete = text.Append(line) && AppendTextLine(text, "error", ownProblem ? r->problem : standing) &&
               AppendTextLine(text, "warning", r->warning) && AppendCounterLines(text, r->counters) &&
               AppendStatusLine(text, "pending", r->sink != nullptr ? r->sink->Pending() : r->pendingAtLoad);
  }
  if (!complete || !ReplaceStatusFile(g.paths.statusPath(), text)) return;
  g.dirty = false;
  g.statusTick = GetTickCount();
  g.statusWritten = true;
}

void StatusChanged() {
  g.dirty = true;
  if (!g.statusWritten || GetTickCount() - g.statusTick >= kStatusIntervalMs) WriteStatus();
}

// A sink's sending thread reports progress here; it holds none of its sink's locks.
class LibraryHost final : public SinkHost {
 public:
  bool RequestStatusWrite() override {
    EnterCriticalSection(&g.lock);
    StatusChanged();
    const bool written = !g.dirty;
    LeaveCriticalSection(&g.lock);
    return written;
  }
};
LibraryHost g_host;
SinkHost* Host() { return &g_host; }

// Keeps at most kMaxOpenFiles file handles: closes the least recently used one.
void MakeRoomForFile() {
  DWORD open = 0;
  SinkRecord* oldest = nullptr;
  for (SinkRecord* r = g.sinks; r != nullptr; r = r->next) {
    if (r->sink == nullptr || !r->sink->IsOpen() || strcmp(r->type, "file") != 0) continue;
    ++open;
    if (oldest == nullptr || static_cast<LONG>(r->lastUse - oldest->lastUse) < 0) oldest = r;
  }
  if (open >= kMaxOpenFiles && oldest != nullptr) oldest->sink->Close();
}

// The system time, read from the platform once a second and carried forward with the tick count
// in between: the same millisecond resolution as the system clock itself, without a call into
// the platform's time service for every entry.
FILETIME CurrentTime() {
  const DWORD tick = GetTickCount();
  if (!g.clockSet || tick - g.clockTick >= 1000) {
    GetSystemTimeAsFileTime(&g.clockBase);
    g.clockTick = tick;
    g.clockSet = true;
    return g.clockBase;
  }
  ULARGE_INTEGER time;
  time.LowPart = g.clockBase.dwLowDateTime;
  time.HighPart = g.clockBase.dwHighDateTime;
  time.QuadPart += static_cast<ULONGLONG>(tick - g.clockTick) * 10000;
  FILETIME now;
  now.dwLowDateTime = time.LowPart;
  now.dwHighDateTime = time.HighPart;
  return now;
}

}  // namespace

void Attach(HMODULE module) {
  InitializeCriticalSection(&g.lock);
  g.module = module;
}

void Lock() { EnterCriticalSection(&g.lock); }
void Unlock() { LeaveCriticalSection(&g.lock); }

HRESULT Route(const char* destination, SinkRecord** record) {
  *record = nullptr;
  RETURN_IF_FAILED(Prepare());
  const char* name = destination != nullptr ? destination : "default";
  if (g.lastRouted != nullptr && strcmp(g.lastName, name) == 0) {
    *record = g.lastRouted;
    return S_OK;
  }
  SinkRecord* found = FindRoute(name);
  HRESULT hr = S_OK;
  if (found == nullptr) {
    if (FAILED(g.failure)) {
      hr = g.failure;
    } else if (!IsSafeName(name)) {
      hr = E_INVALIDARG;
    } else {
      hr = g.configuration.present() ? RouteByConfiguration(name, &found) : RouteByDefault(name, &found);
      if (SUCCEEDED(hr)) RememberRoute(name, found);
    }
  }
  if (FAILED(hr)) {
    ++g.unroutedRefused;
    StatusChanged();
    return hr;
  }
  CopyText(g.lastName, sizeof(g.lastName), name);
  g.lastRouted = found;
  found->lastUse = ++g.useClock;
  *record = found;
  return S_OK;
}

void Hold(SinkRecord* record) { ++record->holders; }
void Unhold(SinkRecord* record) { --record->holders; }

void NoteRefusedSubmissions(ULONG refusedSinceStart) {
  EnterCriticalSection(&g.lock);
  if (SUCCEEDED(Prepare()) && refusedSinceStart != g.refusedSubmissions) {
    g.refusedSubmissions = refusedSinceStart;
    StatusChanged();
  }
  LeaveCriticalSection(&g.lock);
}

void NoteReplayedEntries(ULONG replayedSinceStart) {
  EnterCriticalSection(&g.lock);
  if (SUCCEEDED(Prepare()) && replayedSinceStart != g.replayed) {
    g.replayed = replayedSinceStart;
    StatusChanged();
  }
  LeaveCriticalSection(&g.lock);
}

HRESULT Deliver(SinkRecord* record, Entry& entry) {
  entry.time = CurrentTime();
  HRESULT hr = S_OK;
  if (record->sink == nullptr) hr = CreateSink(record);
  if (FAILED(hr)) {
    ++record->counters.refused;
  } else {
    record->lastUse = ++g.useClock;
    if (!record->sink->IsOpen() && strcmp(record->type, "file") == 0) MakeRoomForFile();
    hr = record->sink->Deliver(entry, record->counters);
  }
  StatusChanged();
  return hr;
}

void Detach(bool processExit) {
  if (processExit) {
    // The platform has ended the other threads, maybe inside a call: a thread that still owns
    // the library lock leaves the counters untrustworthy and waiting would hang the exit. What
    // the senders had not sent is in the spools, for the next process.
    if (TryEnterCriticalSection(&g.lock)) {
      g.exiting = true;
      if (TakeSinkCounters() || g.dirty) WriteStatus();
      LeaveCriticalSection(&g.lock);
    }
    return;
  }
  // The senders leave first, without the library lock held: one may be waiting for it to report
  // its progress. They never wait for the loader, so a bounded wait here ends.
  for (SinkRecord* r = g.sinks; r != nullptr; r = r->next) {
    if (r->sink != nullptr) r->sink->RequestStop();
  }
  const DWORD startTick = GetTickCount();
  bool allStopped = true;
  for (SinkRecord* r = g.sinks; r != nullptr; r = r->next) {
    if (r->sink == nullptr) continue;
    const DWORD spent = GetTickCount() - startTick;
    if (!r->sink->WaitStopped(spent < kStopWaitMs ? kStopWaitMs - spent : 0)) allStopped = false;
  }
  EnterCriticalSection(&g.lock);
  if (TakeSinkCounters() || g.dirty) WriteStatus();
  if (!allStopped) {
    // A sender that has not left may still use its sink and the lock: leave them to the process.
    LeaveCriticalSection(&g.lock);
    return;
  }
  while (g.sinks != nullptr) {
    SinkRecord* record = g.sinks;
    g.sinks = record->next;
    DeleteRecord(record->sink);
    DeleteRecord(record);
  }
  g.lastRecord = nullptr;
  for (DWORD i = 0; i < g.routeCapacity; ++i) FreeRecord(g.routes[i].name);
  FreeRecord(g.routes);
  LeaveCriticalSection(&g.lock);
  DeleteCriticalSection(&g.lock);
}

}  // namespace delivery_library

}  // namespace jotrelay

#include "rillcore/config/library_configuration.h"

#include <stdio.h>
#include <string.h>

#include "common/result_macros.h"
#include "common/unique_handle.h"
#include "rillcore/config/safe_name.h"
#include "rillcore/text/header_token.h"
#include "rillcore/text/notes.h"

namespace jotrelay {

namespace {

// Far beyond any routing table; a larger file is a mistake, not a configuration.
constexpr DWORD kMaxFileBytes = 16 * 1024 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char* Trim(char* begin, char* end) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  *end = '\0';
  return begin;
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

}  // namespace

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

}  // namespace jotrelay

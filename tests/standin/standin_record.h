// Reads what the recording rillcore.dll wrote: records\<tag>.log (one line per call) and
// records\process.log (attach and detach of every process that loaded it), in the folder of the
// running test executable, which is the stand-in's folder. Tests running at the same time share
// that folder: give each test its own tag, and pick process events by process id.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct RecordedCall {
  DWORD pid;
  DWORD tid;
  std::string operation;
  std::vector<std::optional<std::string>> args;  // nullopt for a null string
};

struct ProcessEvent {
  DWORD pid;
  std::string event;  // "attach" or "detach"
};

namespace standin_record_detail {

inline std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = line.find(separator, start);
    parts.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// `null`, a quoted escaped text, or a bare word (a length) taken as it is.
inline std::optional<std::string> ParseArgument(const std::string& text) {
  if (text == "null") return std::nullopt;
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
  std::string value;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] != '\\' || i + 2 >= text.size()) {
      value += text[i];
      continue;
    }
    const char escaped = text[++i];
    switch (escaped) {
      case 't': value += '\t'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 'x':
        if (i + 2 < text.size()) {
          value += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
          i += 2;
        }
        break;
      default: value += escaped; break;  // \\ and \"
    }
  }
  return value;
}

inline std::wstring RecordPath(const std::string& file);

// The whole file; a missing file reads as empty. Only complete lines count.
inline std::vector<std::string> ReadLines(const std::wstring& path) {
  std::vector<std::string> lines;
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return lines;
  std::string content;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &read, nullptr) && read != 0) content.append(buffer, read);
  CloseHandle(handle);
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(content.substr(start, end - start));
  }
  return lines;
}

inline bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

}  // namespace standin_record_detail

// Folder of the running executable, with a trailing backslash.
inline std::wstring StandinFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

inline std::wstring standin_record_detail::RecordPath(const std::string& file) {
  return StandinFolder() + L"records\\" + std::wstring(file.begin(), file.end());
}

inline std::vector<RecordedCall> ReadRecord(const std::string& tag) {
  using namespace standin_record_detail;
  std::vector<RecordedCall> calls;
  for (const std::string& line : ReadLines(RecordPath(tag + ".log"))) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() < 3) continue;
    RecordedCall call{static_cast<DWORD>(std::strtoul(fields[0].c_str(), nullptr, 10)),
                      static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10)), fields[2], {}};
    for (size_t i = 3; i < fields.size(); ++i) call.args.push_back(ParseArgument(fields[i]));
    calls.push_back(std::move(call));
  }
  return calls;
}

inline void ClearRecord(const std::string& tag) {
  DeleteFileW(standin_record_detail::RecordPath(tag + ".log").c_str());
}

// True as soon as done() accepts the record; false when timeoutMs passed first.
inline bool WaitForRecord(const std::string& tag,
                          std::function<bool(const std::vector<RecordedCall>&)> done, DWORD timeoutMs) {
  return standin_record_detail::WaitUntil([&] { return done(ReadRecord(tag)); }, timeoutMs);
}

// Every helper ends with its Release, so `count` releases mean `count` entries delivered.
inline bool WaitForReleases(const std::string& tag, size_t count, DWORD timeoutMs) {
  return WaitForRecord(
      tag,
      [&](const std::vector<RecordedCall>& calls) {
        size_t released = 0;
        for (const RecordedCall& call : calls) released += call.operation == "Release";
        return released >= count;
      },
      timeoutMs);
}

inline std::vector<ProcessEvent> ReadProcessEvents() {
  using namespace standin_record_detail;
  std::vector<ProcessEvent> events;
  for (const std::string& line : ReadLines(RecordPath("process.log"))) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() != 2) continue;
    events.push_back({static_cast<DWORD>(std::strtoul(fields[0].c_str(), nullptr, 10)), fields[1]});
  }
  return events;
}

inline bool WaitForProcessEvents(std::function<bool(const std::vector<ProcessEvent>&)> done,
                                 DWORD timeoutMs) {
  return standin_record_detail::WaitUntil([&] { return done(ReadProcessEvents()); }, timeoutMs);
}

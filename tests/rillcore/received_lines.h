// What the fixtures' rsyslogd receivers wrote: each line in their template
// "facility|severity|app-name|procid|msgid|structured data|msg", read back for one app-name.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/rillcore/file_text.h"

struct Received {
  std::string facility, severity, appName, procId, msgId, structuredData, msg;
};

// The seven fields of the lines rsyslogd wrote to `path` for `appName`, in the order above,
// waiting up to waitMs for `count` of them.
inline std::vector<std::vector<std::string>> AwaitReceivedFields(const std::string& path, const std::string& appName,
                                                                 size_t count, DWORD waitMs) {
  std::vector<std::vector<std::string>> found;
  const DWORD start = GetTickCount();
  for (;;) {
    found.clear();
    // rsyslogd may be halfway through writing the last line: only whole lines count.
    std::string text = ReadAll(path);
    text.erase(text.rfind('\n') + 1);  // no newline at all: nothing
    for (const std::string& line : Lines(text)) {
      std::vector<std::string> fields;
      size_t from = 0;
      for (int i = 0; i < 6; ++i) {
        const size_t bar = line.find('|', from);
        if (bar == std::string::npos) break;
        fields.push_back(line.substr(from, bar - from));
        from = bar + 1;
      }
      if (fields.size() != 6 || fields[2] != appName) continue;
      fields.push_back(line.substr(from));
      found.push_back(fields);
    }
    if (found.size() >= count || GetTickCount() - start > waitMs) return found;
    Sleep(100);
  }
}

// The same lines, field by field.
inline std::vector<Received> AwaitReceived(const std::string& path, const std::string& appName, size_t count,
                                           DWORD waitMs) {
  std::vector<Received> found;
  for (const std::vector<std::string>& f : AwaitReceivedFields(path, appName, count, waitMs)) {
    found.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6]});
  }
  return found;
}

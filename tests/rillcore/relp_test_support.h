// Shared by the RELP tests: where the fixture's imrelp receivers write (rsyslog.sh start-relp),
// the payloads they received for one app-name, and the judgement of an at-least-once delivery.
#pragma once

#include <windows.h>

#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rillcore/rill_client.h"
#include "tests/rillcore/test_files.h"

// The fixture's folder: certs\, ports, received.txt (what every one of its inputs received).
inline std::string RelpReceiverFolder() { return BuildFolder() + "\\tests-bin\\rillcore-relp"; }

// Plain RELP; RELP over TLS is on the next port.
inline int RelpPort() {
  std::istringstream ports(ReadAll(RelpReceiverFolder() + "\\ports"));
  int port = 0;
  ports >> port;
  return port;
}
// Syslog over plain TCP (RFC 6587) into the same rsyslogd.
inline int RelpFixtureTcpPort() {
  std::istringstream ports(ReadAll(RelpReceiverFolder() + "\\ports"));
  int relp = 0, tcp = 0;
  ports >> relp >> tcp;
  return tcp;
}

struct RelpReceived {
  std::string facility, severity, appName, procId, msgId, structuredData, msg;
};

// The lines rsyslogd wrote to `path` for `appName`, waiting up to waitMs for `count` of them.
inline std::vector<RelpReceived> RelpReceivedFor(const std::string& path, const std::string& appName, size_t count,
                                                 DWORD waitMs = 20000) {
  std::vector<RelpReceived> found;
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
      found.push_back({fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], line.substr(from)});
    }
    if (found.size() >= count || GetTickCount() - start > waitMs) return found;
    Sleep(100);
  }
}

// The text after the BOM of a received MSG.
inline std::string RelpText(const std::string& msg) {
  const size_t bom = msg.find("\xEF\xBB\xBF");
  return bom == std::string::npos ? msg : msg.substr(bom + 3);
}

// Payloads "<client> <n>" from clients that each sent 1..count in order: every entry arrived,
// each client's first arrivals are in order, and what arrived more than once is counted. Empty
// when all holds; else what did not.
inline std::string JudgeNumbered(const std::vector<std::string>& payloads, int clients, int count, int* duplicates) {
  std::map<std::string, int> highest;  // per client: the largest n seen so far
  std::map<std::string, std::vector<int>> seen;
  std::ostringstream problems;
  *duplicates = 0;
  for (const std::string& payload : payloads) {
    const size_t blank = payload.find(' ');
    if (blank == std::string::npos) {
      problems << "stray payload \"" << payload << "\"; ";
      continue;
    }
    const std::string client = payload.substr(0, blank);
    const int n = atoi(payload.c_str() + blank + 1);
    std::vector<int>& marks = seen[client];
    if (marks.empty()) marks.assign(count + 1, 0);
    if (n < 1 || n > count) {
      problems << "payload out of range \"" << payload << "\"; ";
      continue;
    }
    if (marks[n]++ != 0) {
      ++*duplicates;
      continue;
    }
    // A first arrival must be the next one of its client: anything skipped would be lost or late.
    if (n != highest[client] + 1) problems << client << ": " << n << " arrived first after " << highest[client] << "; ";
    if (n > highest[client]) highest[client] = n;
  }
  if (static_cast<int>(seen.size()) != clients) problems << seen.size() << " clients seen, not " << clients << "; ";
  for (const auto& client : seen) {
    int missing = 0;
    for (int n = 1; n <= count; ++n) missing += client.second[n] == 0 ? 1 : 0;
    if (missing != 0) problems << client.first << ": " << missing << " entries missing; ";
  }
  return problems.str();
}

// Shared by the RELP tests: where the fixture's imrelp receivers write (rsyslog.sh start-relp),
// the text of what they received, and the judgement of an at-least-once delivery.
#pragma once

#include <windows.h>

#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/rillcore/received_lines.h"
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

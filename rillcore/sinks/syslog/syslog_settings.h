// What every syslog sink, datagram or stream, reads from its section: the receiver and the
// message header.
#pragma once

#include <windows.h>

#include <stddef.h>

#include "rillcore/config/key_reader.h"
#include "rillcore/sinks/syslog/syslog_message.h"

namespace jotrelay {

struct SyslogSettings {
  char host[256] = "";
  char port[16] = "";
  unsigned facility = 0;
  unsigned severity = 0;
  char appName[49] = "";
  char hostname[256] = "-";
  char sdId[33] = "";
  DWORD maxMessage = 0;
  DWORD retryIntervalMs = 0;  // no new connection attempt (udp: name lookup) sooner after a failure
};

// The keys every syslog kind reads, in the key table's order.
extern const KeyList kSyslogKeys;

// Reads kSyslogKeys into `settings`.
void ReadSyslogSettings(KeyReader& reader, SyslogSettings* settings);

// The header of this process's messages with these settings; procId (borrowed) is the decimal
// process id, which outlives the header.
SyslogHeader MakeSyslogHeader(const SyslogSettings& settings, const char* procId);

// "host:port", the target the status file shows for every syslog kind.
bool DescribeSyslogTarget(const SyslogSettings& settings, char* target, size_t capacity);

}  // namespace jotrelay

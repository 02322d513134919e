// What a stream sink ("tcp", "tls") reads from its section, beside the syslog keys, and the
// transport its kind sends over.
#pragma once

#include <windows.h>

#include "rillcore/sinks/stream/stream_transport.h"
#include "rillcore/sinks/stream/tls_transport.h"
#include "rillcore/sinks/syslog/syslog_settings.h"

namespace jotrelay {

struct StreamSettings {
  SyslogSettings syslog;
  DWORD connectTimeoutMs = 0;
  // A sink's sends wait on its own thread; this is the silence before keepalive probes.
  DWORD sendTimeoutMs = 0;
  // A connection idle this long is checked for a peer that closed before the next write. Each
  // check costs a round trip through the platform, as much as a send; 0 checks before every send.
  DWORD idleCheckMs = 0;
  ULONGLONG spoolLimit = 0;
  char spoolPath[MAX_PATH * 2] = "";  // empty: no spool, the backlog is in memory
  TlsSettings tlsSettings;  // tls only
  // The byte stream the kind sends over (TCP, TLS, or a protocol of its own on one of them), or
  // null when memory is short. stopEvent (borrowed) ends any wait of the transport once it is
  // set, with E_ABORT. Frames come to it octet-counted. The caller deletes it with DeleteRecord.
  StreamTransport* (*makeTransport)(const StreamSettings& settings, HANDLE stopEvent) = nullptr;
};

}  // namespace jotrelay

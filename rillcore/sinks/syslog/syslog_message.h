// Builds one syslog message (RFC 5424) from an entry. The detail goes where a receiver can
// filter on it: MSGID when it is 1 to 32 printable ASCII characters without spaces, otherwise
// a parameter "detail" of a structured-data element. MSG is the payload in UTF-8 after a BOM.
#pragma once

#include "rillcore/text/byte_buffer.h"
#include "rillcore/sinks/sink.h"

namespace jotrelay {

struct SyslogHeader {
  unsigned priority;     // facility * 8 + severity
  const char* hostname;  // already valid for the header (printable ASCII, 1 to 255)
  const char* appName;   // 1 to 48 printable ASCII
  const char* procId;    // decimal process id
  const char* sdId;      // the structured-data element's id, name@number
  DWORD maxMessage;      // bytes, at least 480
};

// Appends the message to `out`. It never passes maxMessage bytes: the payload is cut first, then
// the detail parameter, always on a character boundary; *truncated tells whether anything was cut.
[[nodiscard]] HRESULT AppendSyslogMessage(ByteBuffer& out, const SyslogHeader& header, const Entry& entry,
                                          bool* truncated);

// The same for a sink's Deliver: a message that cannot be built for lack of memory counts as
// refused (E_OUTOFMEMORY), one that was cut counts as truncated.
[[nodiscard]] HRESULT AppendSyslogMessage(ByteBuffer& out, const SyslogHeader& header, const Entry& entry,
                                          SinkCounters& counters);


}  // namespace jotrelay

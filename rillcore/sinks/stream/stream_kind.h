// The stream kinds: "tcp" (RFC 5424 with RFC 6587 octet counting on one persistent connection)
// and "tls" (the same over TLS 1.2 or later, RFC 5425). A further framing or protocol on a
// stream is a row beside these, with a transport of its own.
#pragma once

#include "rillcore/sinks/sink_kind.h"

namespace jotrelay {

extern const SinkKind kTcpKind;
extern const SinkKind kTlsKind;

}  // namespace jotrelay

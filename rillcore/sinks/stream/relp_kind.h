// The "relp" kind: RFC 5424 messages over RELP (as rsyslog's imrelp serves it), plain or over
// TLS, each message answered by the receiver before it leaves the spool.
#pragma once

#include "rillcore/sinks/sink_kind.h"

namespace jotrelay {

extern const SinkKind kRelpKind;

}  // namespace jotrelay

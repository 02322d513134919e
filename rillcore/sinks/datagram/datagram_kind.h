// The "udp" kind: RFC 5424 messages over RFC 5426, one per datagram.
#pragma once

#include "rillcore/sinks/sink_kind.h"

namespace jotrelay {

extern const SinkKind kDatagramKind;

}  // namespace jotrelay

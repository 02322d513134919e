// The stream kinds: "tcp" (RFC 5424 with RFC 6587 octet counting on one persistent connection)
// and "tls" (the same over TLS 1.2 or later, RFC 5425). A further framing or protocol on a
// stream is a row beside these, with a transport of its own.
#pragma once

#include "rillcore/sinks/sink_kind.h"
#include "rillcore/sinks/stream/stream_settings.h"

namespace jotrelay {

extern const SinkKind kTcpKind;
extern const SinkKind kTlsKind;

// What the kinds over a stream share (relp uses them too): the tls keys and their reading, and
// where a sink's files are (a relative ca-file from the library's folder, the spool's path).
extern const KeyList kTlsKeyList;
void ReadTlsKeys(KeyReader& reader, StreamSettings* stream);
[[nodiscard]] HRESULT PlaceStreamFiles(const SinkPlace& place, StreamSettings* stream);

}  // namespace jotrelay

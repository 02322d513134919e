// The stream kinds: "tcp" (RFC 5424 with RFC 6587 octet counting on one persistent connection)
// and "tls" (the same over TLS 1.2 or later, RFC 5425). Another protocol on a stream is a kind
// beside these, in files of its own: its row reads the stream keys with ReadStreamKeys (and its
// own keys), sets the settings' makeTransport to its transport, and makes its sink with
// MakeStreamSink; the spool, the sending thread and the counters are the stream sink's.
#pragma once

#include "rillcore/sinks/sink_kind.h"
#include "rillcore/sinks/stream/stream_settings.h"

namespace jotrelay {

extern const SinkKind kTcpKind;
extern const SinkKind kTlsKind;

// The settings of every stream kind.
struct StreamKindSettings final : SinkSettings {
  StreamSettings stream;
};
// The keys every stream kind reads beside kSyslogKeys, and those of "tls".
extern const KeyList kStreamKeyList;
extern const KeyList kTlsKeyList;
// Reads kSyslogKeys and kStreamKeyList; the transport is the caller's to set.
void ReadStreamKeys(KeyReader& reader, StreamSettings* stream);
// The row routines every stream kind shares, for settings that are a StreamKindSettings.
bool DescribeStreamTarget(const SinkSettings& settings, const char* destination, const LibraryPaths& paths,
                          char* target, size_t capacity, bool* perDestination, char* problems,
                          size_t problemsCapacity);
HRESULT MakeStreamSink(const SinkSettings& settings, const SinkPlace& place, const char* target, Sink** sink);
// The transports of the kinds, for settings.makeTransport.
StreamTransport* MakeTcpTransport(const StreamSettings& settings, HANDLE stopEvent);
StreamTransport* MakeTlsTransport(const StreamSettings& settings, HANDLE stopEvent);
// Reads kTlsKeyList (a kind over TLS: tls, and relp with tls = yes) and sets the TLS transport.
void ReadTlsKeys(KeyReader& reader, StreamSettings* stream);
// Where a stream sink's files are: a relative ca-file from the library's folder, the spool's path.
[[nodiscard]] HRESULT PlaceStreamFiles(const SinkPlace& place, StreamSettings* stream);

}  // namespace jotrelay

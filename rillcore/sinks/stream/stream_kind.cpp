#include "rillcore/sinks/stream/stream_kind.h"

#include <string.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "rillcore/sinks/stream/stream_sink.h"
#include "rillcore/sinks/stream/tcp_transport.h"
#include "rillcore/sinks/stream/tls_transport.h"

namespace jotrelay {

namespace {

enum StreamKey { kMaxMessage, kConnectTimeout, kSendTimeout, kRetryInterval, kIdleCheck, kSpoolLimit };
const SinkKey kStreamKeys[] = {
    {"max-message", KeyType::kNumber, "2048", 480, 1024 * 1024, nullptr, nullptr, "100"},
    {"connect-timeout-ms", KeyType::kNumber, "3000", 10, 600000, nullptr},
    {"send-timeout-ms", KeyType::kNumber, "3000", 10, 600000,
     "10 to 600000: how long a connection may stay silent before keepalive probes check the receiver's host"},
    {"retry-interval-ms", KeyType::kNumber, "1000", 0, 3600000, nullptr},
    {"idle-check-ms", KeyType::kNumber, "50", 0, 60000, nullptr},
    {"spool-limit-mb", KeyType::kNumber, "64", 0, 4096, "0 (no spool) to 4096", nullptr, "5000"},
};

// The CA file is read, and the client certificate looked up, when the sink connects, so that a
// fault in either is named like a refusal and needs no restart.
enum TlsKey { kCaFile, kServerName, kClientThumbprint };
const SinkKey kTlsKeys[] = {
    {"ca-file", KeyType::kText, nullptr, 0, 0, "a PEM or DER certificate file; read when connecting, `error=` then names a file that cannot be used: "
     "`ca-file Z:\\x.pem cannot be read (error 2)`",
     "(the Windows root store)"},
    {"server-name", KeyType::kText, nullptr, 0, 0,
     "the DNS name or IP address the receiver's certificate must carry", "`host`"},
    {"client-cert-thumbprint", KeyType::kThumbprint, nullptr, 0, 0, "40 hex digits", "(none)", "abc"},
};

}  // namespace

StreamTransport* MakeTcpTransport(const StreamSettings& settings, HANDLE stopEvent) {
  return NewRecord<TcpTransport>(stopEvent, settings.sendTimeoutMs);
}

StreamTransport* MakeTlsTransport(const StreamSettings& settings, HANDLE stopEvent) {
  return NewRecord<TlsTransport>(settings.tlsSettings, stopEvent, settings.sendTimeoutMs);
}

void ReadTlsKeys(KeyReader& reader, StreamSettings* stream) {
  TlsSettings& keys = stream->tlsSettings;
  reader.Text(kTlsKeys[kCaFile], nullptr, keys.caFile, sizeof(keys.caFile));
  reader.Text(kTlsKeys[kServerName], stream->syslog.host, keys.serverName, sizeof(keys.serverName));
  reader.Thumbprint(kTlsKeys[kClientThumbprint], keys.clientThumbprint, sizeof(keys.clientThumbprint));
  stream->makeTransport = MakeTlsTransport;
}

namespace {

SinkSettings* ReadTcp(KeyReader& reader) {
  StreamKindSettings* settings = NewRecord<StreamKindSettings>();
  if (settings == nullptr) return nullptr;
  ReadStreamKeys(reader, &settings->stream);
  settings->stream.makeTransport = MakeTcpTransport;
  return settings;
}

SinkSettings* ReadTls(KeyReader& reader) {
  StreamKindSettings* settings = NewRecord<StreamKindSettings>();
  if (settings == nullptr) return nullptr;
  StreamSettings& stream = settings->stream;
  ReadStreamKeys(reader, &stream);
  // RFC 5425's port when none is given.
  if (reader.Find("port") == nullptr) strcpy(stream.syslog.port, "6514");
  ReadTlsKeys(reader, &stream);
  return settings;
}

}  // namespace

const KeyList kStreamKeyList = ListOf(kStreamKeys);
const KeyList kTlsKeyList = ListOf(kTlsKeys);

void ReadStreamKeys(KeyReader& reader, StreamSettings* stream) {
  ReadSyslogSettings(reader, &stream->syslog);
  reader.Number(kStreamKeys[kMaxMessage], &stream->syslog.maxMessage);
  reader.Number(kStreamKeys[kRetryInterval], &stream->syslog.retryIntervalMs);
  reader.Number(kStreamKeys[kConnectTimeout], &stream->connectTimeoutMs);
  reader.Number(kStreamKeys[kSendTimeout], &stream->sendTimeoutMs);
  reader.Number(kStreamKeys[kIdleCheck], &stream->idleCheckMs);
  DWORD spoolMegabytes = 0;
  reader.Number(kStreamKeys[kSpoolLimit], &spoolMegabytes);
  stream->spoolLimit = static_cast<ULONGLONG>(spoolMegabytes) * 1024 * 1024;
}

bool DescribeStreamTarget(const SinkSettings& settings, const char*, const LibraryPaths&, char* target,
                          size_t capacity, bool* perDestination, char*, size_t) {
  *perDestination = false;
  return DescribeSyslogTarget(static_cast<const StreamKindSettings&>(settings).stream.syslog, target, capacity);
}

HRESULT PlaceStreamFiles(const SinkPlace& place, StreamSettings* settings) {
  StreamSettings& stream = *settings;
  // A relative ca-file is taken from the folder of the library's files, as a file sink's path.
  char* caFile = stream.tlsSettings.caFile;
  if (caFile[0] != '\0' && !IsAbsolutePath(caFile)) {
    char relative[sizeof(stream.tlsSettings.caFile)];
    strcpy(relative, caFile);
    if (!place.paths->Join(caFile, sizeof(stream.tlsSettings.caFile), relative)) {
      return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
  }
  if (stream.spoolLimit != 0) {
    char folder[MAX_PATH * 2];
    if (!place.paths->Join(folder, sizeof(folder), "spool")) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // A folder that cannot be made shows as a spool that cannot be opened, which the sink counts.
    (void)CreateDirectoryA(folder, nullptr);
    if (!place.paths->Join(stream.spoolPath, sizeof(stream.spoolPath), "spool\\", place.recordName, ".spool")) {
      return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
  }
  return S_OK;
}

HRESULT MakeStreamSink(const SinkSettings& settings, const SinkPlace& place, const char*, Sink** out) {
  StreamSettings stream = static_cast<const StreamKindSettings&>(settings).stream;
  RETURN_IF_FAILED(PlaceStreamFiles(place, &stream));
  OwnedRecord<StreamSink> sink(NewRecord<StreamSink>());
  RETURN_IF_NULL_ALLOC(sink.get());
  RETURN_IF_FAILED(sink->Initialize(stream, place.host));
  *out = sink.release();
  return S_OK;
}

const SinkKind kTcpKind = {"tcp", {kSyslogKeys, kStreamKeyList, {}}, false, ReadTcp, DescribeStreamTarget,
                           MakeStreamSink};
const SinkKind kTlsKind = {"tls",  {kSyslogKeys, kStreamKeyList, kTlsKeyList}, false, ReadTls,
                           DescribeStreamTarget, MakeStreamSink};

}  // namespace jotrelay

#include "rillcore/sinks/stream/relp_kind.h"

#include <string.h>

#include "common/memory.h"
#include "common/result_macros.h"
#include "rillcore/sinks/stream/relp_session.h"
#include "rillcore/sinks/stream/relp_sink.h"
#include "rillcore/sinks/stream/stream_kind.h"
#include "rillcore/sinks/stream/stream_settings.h"
#include "rillcore/text/notes.h"

namespace jotrelay {

namespace {

// The tcp kind's keys with the same meaning and checks, but idle-check-ms: the receiver's
// answers show a connection that is gone. Then the kind's own.
enum RelpKey { kMaxMessage, kConnectTimeout, kSendTimeout, kRetryInterval, kSpoolLimit, kWindow, kTls };
const SinkKey kRelpKeys[] = {
    {"max-message", KeyType::kNumber, "2048", 480, 1024 * 1024, nullptr, nullptr, "100"},
    {"connect-timeout-ms", KeyType::kNumber, "3000", 10, 600000, nullptr},
    {"send-timeout-ms", KeyType::kNumber, "3000", 10, 600000,
     "10 to 600000: how long a connection may stay silent before keepalive probes check the receiver's host"},
    {"retry-interval-ms", KeyType::kNumber, "1000", 0, 3600000, nullptr},
    {"spool-limit-mb", KeyType::kNumber, "64", 0, 4096, "0 (no spool) to 4096", nullptr, "5000"},
    {"window", KeyType::kNumber, "128", relp::Session::kSmallestWindow, relp::Session::kLargestWindow,
     "1 to 1024, the messages sent and not yet answered at once", nullptr, "0"},
    {"tls", KeyType::kText, "no", 0, 0, "`yes` (RELP over TLS, with the tls keys) or `no`"},
};

struct RelpKindSettings final : SinkSettings {
  StreamSettings stream;
  DWORD window = relp::Session::kDefaultWindow;
};

SinkSettings* ReadRelp(KeyReader& reader) {
  RelpKindSettings* settings = NewRecord<RelpKindSettings>();
  if (settings == nullptr) return nullptr;
  StreamSettings& stream = settings->stream;
  ReadSyslogSettings(reader, &stream.syslog);
  if (reader.Find("port") == nullptr) strcpy(stream.syslog.port, "2514");
  reader.Number(kRelpKeys[kMaxMessage], &stream.syslog.maxMessage);
  reader.Number(kRelpKeys[kRetryInterval], &stream.syslog.retryIntervalMs);
  reader.Number(kRelpKeys[kConnectTimeout], &stream.connectTimeoutMs);
  reader.Number(kRelpKeys[kSendTimeout], &stream.sendTimeoutMs);
  DWORD spoolMegabytes = 0;
  reader.Number(kRelpKeys[kSpoolLimit], &spoolMegabytes);
  stream.spoolLimit = static_cast<ULONGLONG>(spoolMegabytes) * 1024 * 1024;
  reader.Number(kRelpKeys[kWindow], &settings->window);
  stream.makeTransport = MakeTcpTransport;
  const char* tls = reader.Find(kRelpKeys[kTls].name);
  if (tls != nullptr && _stricmp(tls, "yes") == 0) {
    ReadTlsKeys(reader, &stream);
  } else if (tls != nullptr && _stricmp(tls, "no") != 0) {
    AddNote(reader.problems(), reader.problemsCapacity(), "tls %s is not yes or no", Quoted(tls).value);
  }
  return settings;
}

bool DescribeRelpTarget(const SinkSettings& settings, const char*, const LibraryPaths&, char* target, size_t capacity,
                        bool* perDestination, char*, size_t) {
  *perDestination = false;
  return DescribeSyslogTarget(static_cast<const RelpKindSettings&>(settings).stream.syslog, target, capacity);
}

HRESULT MakeRelpSink(const SinkSettings& settings, const SinkPlace& place, const char*, Sink** out) {
  const RelpKindSettings& relp = static_cast<const RelpKindSettings&>(settings);
  StreamSettings stream = relp.stream;
  RETURN_IF_FAILED(PlaceStreamFiles(place, &stream));
  OwnedRecord<RelpSink> sink(NewRecord<RelpSink>());
  RETURN_IF_NULL_ALLOC(sink.get());
  RETURN_IF_FAILED(sink->Initialize(stream, relp.window, place.host));
  *out = sink.release();
  return S_OK;
}

}  // namespace

const SinkKind kRelpKind = {"relp", {kSyslogKeys, ListOf(kRelpKeys), kTlsKeyList}, false, ReadRelp,
                            DescribeRelpTarget, MakeRelpSink};

}  // namespace jotrelay

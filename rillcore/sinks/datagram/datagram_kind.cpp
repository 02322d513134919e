#include "rillcore/sinks/datagram/datagram_kind.h"

#include "common/memory.h"
#include "common/result_macros.h"
#include "rillcore/sinks/datagram/datagram_sink.h"

namespace jotrelay {

namespace {

// 480 bytes is what every receiver must take (RFC 5426); a datagram cannot pass 65,000.
const SinkKey kDatagramKeys[] = {
    {"max-message", KeyType::kNumber, "2048", 480, 65000, nullptr, nullptr, "100"},
    {"retry-interval-ms", KeyType::kNumber, "1000", 0, 3600000,
     "0 to 3600000: before a host name that did not resolve is looked up again"},
};

struct DatagramSettings final : SinkSettings {
  SyslogSettings syslog;
};

SinkSettings* ReadDatagramSettings(KeyReader& reader) {
  DatagramSettings* settings = NewRecord<DatagramSettings>();
  if (settings == nullptr) return nullptr;
  ReadSyslogSettings(reader, &settings->syslog);
  reader.Number(kDatagramKeys[0], &settings->syslog.maxMessage);
  reader.Number(kDatagramKeys[1], &settings->syslog.retryIntervalMs);
  return settings;
}

bool DescribeDatagramTarget(const SinkSettings& settings, const char*, const LibraryPaths&, char* target,
                            size_t capacity, bool* perDestination, char*, size_t) {
  const SyslogSettings& syslog = static_cast<const DatagramSettings&>(settings).syslog;
  *perDestination = false;
  return DescribeSyslogTarget(syslog, target, capacity);
}

HRESULT MakeDatagramSink(const SinkSettings& settings, const SinkPlace&, const char*, Sink** out) {
  OwnedRecord<DatagramSink> sink(NewRecord<DatagramSink>());
  RETURN_IF_NULL_ALLOC(sink.get());
  RETURN_IF_FAILED(sink->Initialize(static_cast<const DatagramSettings&>(settings).syslog));
  *out = sink.release();
  return S_OK;
}

}  // namespace

const SinkKind kDatagramKind = {"udp",           {kSyslogKeys, ListOf(kDatagramKeys), {}},
                                false,           ReadDatagramSettings,
                                DescribeDatagramTarget, MakeDatagramSink};

}  // namespace jotrelay

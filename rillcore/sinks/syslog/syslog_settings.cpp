#include "rillcore/sinks/syslog/syslog_settings.h"

#include <stdio.h>
#include <string.h>

namespace jotrelay {

namespace {

enum SyslogKey { kHost, kPort, kFacility, kSeverity, kAppName, kHostname, kSdId };
const SinkKey kKeys[] = {
    {"host", KeyType::kHost, nullptr, 0, 255, "a host name or address (letters, digits, `. - _ : %`), at most 255",
     "(required)", "a b"},
    {"port", KeyType::kNumber, "514", 1, 65535, nullptr, "`514`; tls: `6514` (RFC 5425); relp: `2514`", "abc"},
    {"facility", KeyType::kFacility, "user", 0, 23,
     "a name (`kern`, `user`, `mail`, `daemon`, `auth`, `syslog`, `lpr`, `news`, `uucp`, `cron`, `authpriv`, "
     "`ftp`, `ntp`, `audit`, `alert`, `clock`, `local0` to `local7`) or 0 to 23",
     nullptr, "x"},
    {"severity", KeyType::kSeverity, "info", 0, 7,
     "`emerg`, `alert`, `crit`, `err`, `warning`, `notice`, `info`, `debug`, or 0 to 7", nullptr, "x"},
    {"app-name", KeyType::kToken, "jotrelay", 1, 48, nullptr, nullptr, "a b"},
    {"hostname", KeyType::kToken, nullptr, 1, 255, nullptr, "the computer's DNS host name"},
    {"sd-id", KeyType::kIdToken, "jotrelay@32473", 1, 32, nullptr, nullptr, "a=b"},
};

}  // namespace

const KeyList kSyslogKeys = ListOf(kKeys);

void ReadSyslogSettings(KeyReader& reader, SyslogSettings* settings) {
  reader.Host(kKeys[kHost], settings->host, sizeof(settings->host));
  reader.Port(kKeys[kPort], settings->port, sizeof(settings->port));
  reader.Named(kKeys[kFacility], &settings->facility);
  reader.Named(kKeys[kSeverity], &settings->severity);
  reader.Token(kKeys[kAppName], settings->appName, sizeof(settings->appName));
  strcpy(settings->hostname, reader.defaultHostname());
  reader.Token(kKeys[kHostname], settings->hostname, sizeof(settings->hostname));
  reader.Token(kKeys[kSdId], settings->sdId, sizeof(settings->sdId));
}

SyslogHeader MakeSyslogHeader(const SyslogSettings& settings, const char* procId) {
  SyslogHeader header = {};
  header.priority = settings.facility * 8 + settings.severity;
  header.hostname = settings.hostname;
  header.appName = settings.appName;
  header.procId = procId;
  header.sdId = settings.sdId;
  header.maxMessage = settings.maxMessage;
  return header;
}

bool DescribeSyslogTarget(const SyslogSettings& settings, char* target, size_t capacity) {
  snprintf(target, capacity, "%s:%s", settings.host, settings.port);
  return true;
}

}  // namespace jotrelay

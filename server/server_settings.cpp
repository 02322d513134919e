#include "server/server_settings.h"

#include "common/unique_handle.h"
#include "server/server_module.h"

namespace jotrelay {

DWORD ReadServerSetting(const char* valueName, DWORD fallback) {
  OwnedKey key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServerSettingsKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) {
    return fallback;
  }
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExA(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return fallback;
  }
  return value;
}

ServerSettings ReadServerSettings() {
  ServerSettings settings;
  settings.queueLimitMB = ReadServerSetting(kQueueLimitValue, kDefaultQueueLimitMB);
  settings.lingerMs = ReadServerSetting(kLingerValue, kDefaultLingerMs);
  return settings;
}

void HandDownToDelivery(const ServerSettings& settings) {
  DeliverySettings delivery;
  delivery.keepAlive = &g_serverModule;
  delivery.queueLimitBytes = static_cast<uint64_t>(settings.queueLimitMB) * kBytesPerMegabyte;
  ConfigureDelivery(delivery);
}

}  // namespace jotrelay

#include "object_map.h"

#include "class_factory.h"
#include "jotrelay.h"
#include "object_creation.h"

namespace {

inline constexpr UINT kClassScriptResource = 101;

HRESULT RegisterJotrelayClass(BOOL registering) {
  return g_serverModule.ApplyRegistryResource(kClassScriptResource, registering);
}

const void* TakesPartInRegistration() { return nullptr; }

}  // namespace

ObjectMapEntry g_objectMap[] = {
    {&CLSID_Jotrelay, RegisterJotrelayClass, CreateClassObject, CreateObject, 0, TakesPartInRegistration},
    {nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

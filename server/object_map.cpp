#include "server/object_map.h"

#include "include/jotrelay.h"
#include "resources/resource_ids.h"
#include "server/class_factory.h"
#include "server/object_forms.h"
#include "server/scripting_object.h"

namespace jotrelay {

namespace {

HRESULT RegisterJotrelayClass(BOOL registering) {
  return g_serverModule.ApplyRegistryResource(JOTRELAY_CLASS_SCRIPT, registering);
}

HRESULT RegisterScriptingClass(BOOL registering) {
  return g_serverModule.ApplyRegistryResource(JOTRELAY_SCRIPTING_CLASS_SCRIPT, registering);
}

const void* TakesPartInRegistration() { return nullptr; }

}  // namespace

ObjectMapEntry g_objectMap[] = {
    {&CLSID_Jotrelay, RegisterJotrelayClass, CreateClassObject, CreateObject, 0, TakesPartInRegistration},
    {&CLSID_JotrelayScripting, RegisterScriptingClass, CreateClassObject, CreateScriptingObject, 0,
     TakesPartInRegistration},
    {nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

}  // namespace jotrelay

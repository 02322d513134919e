#include "object_map.h"

#include "class_factory.h"
#include "jotrelay.h"
#include "object_creation.h"
#include "resource_ids.h"
#include "scripting_object.h"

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

// The module's registration operations: thin calls into registration/, which is handed the
// module's file and the object map's rows.
#include "registration/registration_driver.h"
#include "resources/resource_ids.h"
#include "server/server_module.h"

namespace jotrelay {

HRESULT ServerModule::ApplyRegistryResource(UINT resourceId, BOOL registering) {
  return jotrelay::ApplyRegistryResource(instance, resourceId, registering != FALSE);
}

HRESULT ServerModule::RegisterClasses(BOOL withTypeLibrary) {
  return RegisterObjectMapClasses(objectMap, typeLibInstance, withTypeLibrary != FALSE);
}

HRESULT ServerModule::UnregisterClasses() { return UnregisterObjectMapClasses(objectMap, typeLibInstance); }

HRESULT ServerModule::RegisterModuleTypeLibrary() { return RegisterTypeLibraryBeside(typeLibInstance); }

HRESULT ServerModule::RunRegistrationSwitch(bool registering) {
  // The application identifier's script does not decide the exit code.
  (void)ApplyRegistryResource(JOTRELAY_APPLICATION_ID_SCRIPT, registering ? TRUE : FALSE);
  return registering ? RegisterClasses(TRUE) : UnregisterClasses();
}

}  // namespace jotrelay

// Placeholder until self-registration lands.
#include "server_module.h"

HRESULT ServerModule::ApplyRegistryResource(UINT, BOOL) { return E_NOTIMPL; }
HRESULT ServerModule::RegisterClasses(BOOL) { return E_NOTIMPL; }
HRESULT ServerModule::UnregisterClasses() { return S_OK; }
HRESULT ServerModule::RegisterModuleTypeLibrary() { return E_NOTIMPL; }

// The registration runs that the RegServer and UnregServer switches start.
#include "server_module.h"

namespace {

constexpr UINT kApplicationIdScript = 100;

}  // namespace

HRESULT ServerModule::RunRegistrationSwitch(bool registering) {
  // The application identifier's script does not decide the exit code.
  (void)ApplyRegistryResource(kApplicationIdScript, registering ? TRUE : FALSE);
  return registering ? RegisterClasses(TRUE) : UnregisterClasses();
}

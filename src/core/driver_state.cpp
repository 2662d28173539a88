#include "core/driver_state.h"

#include "core/module_flags.h"
#include "core/smm_environment.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"

ModuleFlags gFlags;

void ResetDriverState() {
  gFlags = ModuleFlags{};
  ResetSmmEnvironment();
  ResetScratchPool();
  ResetFlashStoreInterface();
}

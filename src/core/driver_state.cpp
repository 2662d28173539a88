/*
 * Puts shared driver state back to its start values: the flags defined here, then the records of
 * other modules through their reset functions.
 */
#include "core/driver_state.h"

#include "core/module_flags.h"
#include "core/smm_environment.h"
#include "flash/defaults.h"
#include "flash/flash_interface.h"
#include "flash/flash_store.h"
#include "flash/reclaim.h"
#include "flash/scratch_pool.h"
#include "policy/var_check.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "store/name_index.h"
#include "store/store_table.h"

ModuleFlags gFlags;

void ResetDriverState() {
  // Not a plain zeroing: EnforceRuntimeAccess, PreBootPhase and UntrustedCaller start at 1.
  gFlags = ModuleFlags{};
  ResetSmmEnvironment();
  ResetScratchPool();
  ResetStoreTable();
  ResetNameIndex();
  ResetGetVariableState();
  ResetNextNameState();
  ResetFlashStoreInterface();
  ResetFlashWindow();
  ResetReclaimState();
  ResetDefaultsState();
  ResetVarCheck();
}

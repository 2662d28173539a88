#include "startup/driver_state.h"

#include "asn1/scratch_heap.h"
#include "auth/authenticated_write.h"
#include "auth/setup_authorization.h"
#include "board/setup_password.h"
#include "entries/copy_back.h"
#include "startup/driver_entry.h"
#include "core/module_flags.h"
#include "core/smm_environment.h"
#include "flash/defaults.h"
#include "flash/flash_interface.h"
#include "flash/flash_store.h"
#include "flash/reclaim.h"
#include "flash/scratch_pool.h"
#include "policy/memory_overwrite.h"
#include "policy/setup_var_lock.h"
#include "services/var_check.h"
#include "policy/variable_policy.h"
#include "secureboot/secure_boot_mode.h"
#include "services/get_next_variable_name.h"
#include "services/get_variable.h"
#include "entries/set_variable_hooks.h"
#include "smi/buffer_validation.h"
#include "smi/variable_smi_handler.h"
#include "store/image_changes.h"
#include "store/name_index.h"
#include "store/store_table.h"
#include "startup/boot_phase_import.h"

ModuleFlags gFlags;

void ResetDriverState() {
  gFlags = ModuleFlags{};
  ResetSmmEnvironment();
  ResetScratchHeapState();
  ResetScratchPool();
  ResetStoreTable();
  ResetImageChangeState();
  ResetNameIndex();
  ResetGetVariableState();
  ResetNextNameState();
  ResetFlashStoreInterface();
  ResetFlashWindow();
  ResetReclaimState();
  ResetDefaultsState();
  ResetVarCheck();
  ResetSetupVarLockState();
  ResetMemoryOverwriteState();
  ResetVariablePolicyState();
  ResetBufferValidationState();
  ResetVariableSmiState();
  ResetCopyBackState();
  ResetAuthenticatedWriteState();
  ResetSetupAuthorizationState();
  ResetSecureBootState();
  ResetSetVariableHookState();
  ResetSetupPasswordState();
  ResetStartupState();
  ResetBootPhaseImportState();
}

#include "startup/driver_state.h"

#include <cstring>

#include "asn1/scratch_heap.h"
#include "auth/authenticated_write.h"
#include "auth/setup_authorization.h"
#include "board/setup_password.h"
#include "entries/copy_back.h"
#include "startup/driver_entry.h"
#include "core/phases.h"
#include "core/smm_environment.h"
#include "flash/defaults.h"
#include "flash/erase_ahead.h"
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
#include "entries/get_variable_entries.h"
#include "services/hidden_records.h"
#include "entries/set_variable_hooks.h"
#include "smi/buffer_validation.h"
#include "smi/variable_smi_handler.h"
#include "store/image_changes.h"
#include "store/name_index.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"
#include "startup/boot_phase_import.h"

namespace {

// Every module's state: its record and the reset that gives its load values.
// One list serves the reset and the snapshot, so a module added to one is in
// both. A module whose state spans two records lists the second without a
// reset (its reset covers both).
struct ModuleStateEntry {
  void (*Reset)();
  // Asked afresh on each walk and answers with the live record itself, not a copy, which is why a
  // restore can write through it.
  ModuleStateRecord (*Record)();
};

constexpr ModuleStateEntry kModules[] = {
    {ResetPhases, PhasesStateRecord},
    {ResetSmmEnvironment, [] { return StateRecordOf(gSmmEnv); }},
    {ResetScratchHeapState, ScratchHeapStateRecord},
    {ResetScratchPool, [] { return StateRecordOf(gScratchPool); }},
    {ResetStoreTable, [] { return StateRecordOf(gStores); }},
    {ResetImageChangeState, ImageChangeStateRecord},
    {ResetStoreDescriptorState, StoreDescriptorStateRecord},
    {ResetNameIndex, [] { return StateRecordOf(gNameIndex); }},
    {ResetGetVariableState, [] { return StateRecordOf(gGetVariable); }},
    {ResetNextNameState, NextNameStateRecord},
    {ResetHiddenRecordsState, HiddenRecordsStateRecord},
    {ResetFlashStoreInterface, [] { return StateRecordOf(gFlashStore); }},
    {nullptr, [] { return StateRecordOf(gFlashStoreState); }},
    {ResetFlashWindow, FlashWindowStateRecord},
    {ResetReclaimState, [] { return StateRecordOf(gReclaim); }},
    {ResetEraseAhead, EraseAheadStateRecord},
    {ResetDefaultsState, DefaultsStateRecord},
    {ResetVarCheck, [] { return StateRecordOf(gVarCheck); }},
    {ResetSetupVarLockState, SetupVarLockStateRecord},
    {ResetMemoryOverwriteState, MemoryOverwriteStateRecord},
    {ResetVariablePolicyState, [] { return StateRecordOf(gPolicy); }},
    {ResetBufferValidationState, BufferValidationStateRecord},
    {ResetVariableSmiState, VariableSmiStateRecord},
    {ResetCopyBackState, CopyBackStateRecord},
    {ResetAuthenticatedWriteState, AuthenticatedWriteStateRecord},
    {ResetSetupAuthorizationState, [] { return StateRecordOf(gSetupAuth); }},
    {ResetSecureBootState, [] { return StateRecordOf(gSecureBoot); }},
    {ResetSetVariableHookState, [] { return StateRecordOf(gSetVariableHooks); }},
    {ResetSetupPasswordState, [] { return StateRecordOf(gSetupPassword); }},
    {ResetStartupState, StartupStateRecord},
    {ResetBootPhaseImportState, BootPhaseImportStateRecord},
};

}  // namespace

void ResetDriverState() {
  for (const ModuleStateEntry& m : kModules)
    if (m.Reset != nullptr) m.Reset();
}

UINTN DriverStateSize() {
  UINTN size = 0;
  for (const ModuleStateEntry& m : kModules) size += m.Record().Size;
  return size;
}

namespace {

// Copies every record into the buffer (saving) or out of it, in list order.
void CopyRecords(UINT8* buffer, bool save) {
  // With records of 16, 40 and 8 bytes the copies start at offsets 0, 16 and 56 and end at 64, the
  // sum DriverStateSize returns. The buffer's length is not checked here; both callers do that
  // first.
  for (const ModuleStateEntry& m : kModules) {
    const ModuleStateRecord r = m.Record();
    if (save) {
      std::memcpy(buffer, r.Record, r.Size);
    } else {
      std::memcpy(r.Record, buffer, r.Size);
    }
    buffer += r.Size;
  }
}

}  // namespace

EFI_STATUS SaveDriverState(VOID* buffer, UINTN size) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A larger buffer is accepted and its tail left untouched, but RestoreDriverState wants the
  // exact size: after saving 64 bytes into a buffer of 80, pass it 64, not 80.
  if (size < DriverStateSize()) return EFI_BUFFER_TOO_SMALL;
  CopyRecords(static_cast<UINT8*>(buffer), true);
  return EFI_SUCCESS;
}

EFI_STATUS RestoreDriverState(const VOID* buffer, UINTN size) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Must come before the copy, which overwrites the live records one after another and keeps
  // nothing to undo a partial restore with.
  if (size != DriverStateSize()) return EFI_BAD_BUFFER_SIZE;
  // Only read: the copy runs the other way.
  CopyRecords(const_cast<UINT8*>(static_cast<const UINT8*>(buffer)), false);
  return EFI_SUCCESS;
}

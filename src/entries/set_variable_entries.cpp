#include "entries/set_variable_entries.h"

#include "entries/copy_back.h"
#include "core/phases.h"
#include "flash/erase_ahead.h"
#include "policy/memory_overwrite.h"
#include "services/set_variable_checks.h"
#include "services/set_variable_core.h"
#include "store/store_table.h"
#include "uefi/attributes.h"

namespace {

// An empty append still counts as a write, while size 0 without the append bit is a deletion and
// gives false.
bool WritesWithBootAccess(UINT32 attributes, UINTN dataSize) {
  return (dataSize != 0 || (attributes & EFI_VARIABLE_APPEND_WRITE) != 0) &&
         (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
}

// The core, as the writer a hook that takes a request over is handed.
constexpr RequestWriter CoreWriter{SetVariableCore};

void RunSequences(const BOARD_WRITE_SEQUENCE* list) {
  for (UINTN i = 0; i < SetVariableHookSlots && list[i] != nullptr; ++i) list[i]();
}

// The hooks in order until one is done with the request; the core when
// every hook passes it on.
EFI_STATUS ServeChecked(const CheckedRequest& request) {
  for (UINTN i = 0; i < SetVariableHookSlots && gSetVariableHooks.SetVariableHooks[i] != nullptr; ++i) {
    const HookVerdict verdict = gSetVariableHooks.SetVariableHooks[i](request, CoreWriter);
    if (!verdict.PassesOn()) return verdict.Status();
  }
  return SetVariableCore(request);
}

}  // namespace

EFI_STATUS GuardedSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  const SetVariableRequest request{name, guid, attributes, dataSize, data};
  RunSequences(gSetVariableHooks.PreWriteSequences);
  const RequestCheck check = CheckSetVariableRequest(request);
  const CheckedRequest* checked = check.Checked();
  const EFI_STATUS result = checked != nullptr ? ServeChecked(*checked) : check.Status();
  for (UINTN i = 0; i < SetVariableHookSlots && gSetVariableHooks.SetVariableAfterHooks[i] != nullptr; ++i)
    if (!gSetVariableHooks.SetVariableAfterHooks[i](request, result).PassesOn()) break;
  RunSequences(gSetVariableHooks.PostWriteSequences);
  return result;
}

EFI_STATUS SetVariableAndSync(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  const ImageChangeMark before = MarkImageChanges();
  const UINT64 erased = FlashBlocksErased();
  const EFI_STATUS result = GuardedSetVariable(name, guid, attributes, dataSize, data);
  // A request that erased nothing itself erases a block of the superseded
  // area, so the next compaction finds it blank. It changes no image.
  if (result != EFI_DEVICE_ERROR) EraseAheadSlice(gStores.MainStore, erased);
  if (EFI_ERROR(result)) {
    // A failure may still have changed an image (a compaction ran, a damaged
    // tail was recorded): that much goes back.
    CopyBackAfterRequest(before, false, false);
    return result;
  }
  if (WritesWithBootAccess(attributes, dataSize)) {
    const bool nv = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    CopyBackAfterRequest(before, nv, !nv);
  } else {
    CopyBackAfterRequest(before, true, true);
  }
  return result;
}

EFI_STATUS EFIAPI SmmSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  const HookVerdict verdict = MemoryOverwriteHook(SetVariableRequest{name, guid, attributes, dataSize, data});
  if (!verdict.PassesOn()) return verdict.Status();
  return SetVariableAndSync(name, guid, attributes, dataSize, data);
}

EFI_STATUS EFIAPI ProtocolSetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  const TrustedCallerScope trusted;
  return SmmSetVariable(name, guid, attributes, dataSize, data);
}

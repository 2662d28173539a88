// The default values of the non-volatile variables: the "StdDefaults" and
// "MfgDefaults" images held as variables of the main store (or, when the
// store has none, in a firmware file), opening the main store and restoring
// defaults. The table in which the images answer for the variables the main
// store does not hold is flash/defaults_table's.
#pragma once

#include "flash/defaults_table.h"
#include "flash/flash_store.h"
#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID DefaultsFileGuid = MakeGuid("9221315B-30BB-46B5-813E-1B1BF4712BD3");
inline constexpr UINT8 DefaultsFileSectionType = 0x19;  // EFI_SECTION_RAW

// Restore modes.
inline constexpr UINT32 RestoreKeepUndefaulted = 0x1;  // a variable without a default survives
inline constexpr UINT32 RestoreKeepPreserved = 0x2;    // of the defaulted ones only the preserved; boot options follow

struct RestoreContext {
  const VariableStore* Defaults;  // the "StdDefaults" store to compare with, or none
  UINT32 Mode;
};

// Opens the main store, restores defaults when asked or when the store has
// no "StdDefaults", and lays out the store table. descriptor (may be none) is
// the caller's copy of the boot phase's description; its restore bit is
// cleared once the restore ran.
//   EFI_SUCCESS  the main store and its defaults images are in the table
//   other        the main store could not be opened (see OpenFlashStore)
EFI_STATUS OpenMainStore(NvStoreDescriptor* descriptor);

// Rebuilds store from defaults: the images come from the firmware file or
// from the store itself; the other variables are kept as the mode says.
//   EFI_SUCCESS           restored, or nothing to restore (no file, no change)
//   EFI_OUT_OF_RESOURCES  no scratch buffer
//   other                 a copy or the commit failed; the store is as it was
EFI_STATUS RestoreDefaults(VariableStore* store, bool fromFirmware, UINT32 mode);

// The selection of a restore: whether a variable of the store survives.
bool KeepForDefaults(const VOID* context, const CHAR16* name, const EFI_GUID* guid);

// The defaults file's raw section from the first firmware volume that has it;
// the image is boot-services pool that the caller frees.
//   EFI_SUCCESS            *image and *size describe it
//   EFI_INVALID_PARAMETER  no size or image argument
//   EFI_NOT_FOUND          no volume holds it (or no boot services)
EFI_STATUS ReadDefaultsFile(VOID** image, UINTN* size);

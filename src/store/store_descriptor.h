// Opening a store image: deriving a descriptor's working fields from the
// image, finding where its used space ends, and opening a defaults image kept
// as the data of a variable. The image's layout (header, records, free space,
// GUID table) is docs/format.md's "A store image".
#pragma once

#include "core/module_state.h"
#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// Vendor GUID of the variables whose data is a defaults image.
inline constexpr EFI_GUID DefaultsGuid = MakeGuid("4599D26F-1A11-49B8-B91F-858745CFF824");
// Names of the two defaults images.
inline constexpr CHAR16 StdDefaultsName[] = u"StdDefaults";
inline constexpr CHAR16 MfgDefaultsName[] = u"MfgDefaults";

// The module's state stays inside it; its record is for the driver-state list.
void ResetStoreDescriptorState();
ModuleStateRecord StoreDescriptorStateRecord();
UINT64 StoreImagesOpened();

// Derives FirstRecord, GuidTableTop, UsedEnd and clears GuidCount,
// LastWriteSize and EnumCursor from Begin, Size and HeaderSize. Leading
// deleted, Continuation and invalid records are passed over (FirstRecord is
// the first live head record); a store whose first record is invalid and that
// holds no live record behind it gets UsedEnd = FirstRecord (empty). A null
// store is ignored.
void InitStoreDescriptor(VariableStore* store);

// For a writable store after InitStoreDescriptor: sets UsedEnd behind the
// last valid record, GuidCount from the largest GUID index in use and
// LastWriteSize from the last record; one torn record behind it is added to
// both, so the next record goes behind it. A last record that is a
// Continuation no link reaches (its link was torn) is left behind UsedEnd
// instead: the tail then reads dirty and the next write compacts. Leaves a
// store whose first record is invalid as it is. A null store is ignored.
void ScanStoreEnd(VariableStore* store);

// Opens the defaults image held as the data of the live variable
// (name, DefaultsGuid) of source into *out: HeaderSize 0, no Interface,
// StoreFlags 7, then InitStoreDescriptor. Returns out, or null when an
// argument is missing, there is no such variable or its data cannot be located.
VariableStore* OpenDefaultsStore(const CHAR16* name, const VariableStore* source, VariableStore* out);

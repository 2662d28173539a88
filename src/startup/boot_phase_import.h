// What the boot phase before the variable service left in HOBs and wants
// kept: the records of every 9F7D5E81-... HOB, gathered into the variable
// "QelPeiVarStr", and the variables of a boot-phase variable store, replayed
// as ordinary writes. Start-up runs the import once the SMM services are
// installed; every write goes through GuardedSetVariable, so every rule of
// the write path applies.
//
// Everything the import reads lies in HOBs, outside SMRAM and written by
// earlier code: every size it meets is checked against the HOB it came in
// before a byte behind it is read.
#pragma once

#include "core/module_state.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// The HOB whose records are gathered, and the variable they go into.
inline constexpr EFI_GUID BootPhaseRecordHobGuid = MakeGuid("9F7D5E81-252A-40E3-9106-D345255008BC");
inline constexpr EFI_GUID BootPhaseVariableGuid = MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B");
inline constexpr CHAR16 BootPhaseVariableName[] = u"QelPeiVarStr";
inline constexpr UINTN BootPhaseGatherLimit = 0xC000;  // bytes of "QelPeiVarStr", count included

// The two names of a boot-phase store HOB; each is also the store's format
// GUID. The first means authenticated records, the second plain ones.
inline constexpr EFI_GUID BootPhaseAuthStoreGuid = MakeGuid("AAF32C78-947B-439A-A180-2E144EC37792");
inline constexpr EFI_GUID BootPhasePlainStoreGuid = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");

// Boot-phase store layout.
inline constexpr UINTN BootPhaseStoreHeaderSize = 28;
inline constexpr UINTN BootPhaseStoreSizeOffset = 16;
inline constexpr UINTN BootPhaseStoreFormatOffset = 20;
inline constexpr UINTN BootPhaseStoreStateOffset = 21;
inline constexpr UINT8 BootPhaseStoreFormatted = 0x5A;
inline constexpr UINT8 BootPhaseStoreHealthy = 0xFE;
inline constexpr UINT16 BootPhaseRecordStartMark = 0x55AA;
inline constexpr UINT8 BootPhaseRecordAdded = 0x3F;
// Added, and marked in transition to deletion by an update that has not yet
// added the new copy.
inline constexpr UINT8 BootPhaseRecordInDeletion = 0x3E;
inline constexpr UINTN BootPhasePlainHeaderSize = 32;
inline constexpr UINTN BootPhaseAuthHeaderSize = 60;

// CheckStoreHeader's answers.
inline constexpr UINT8 BootPhaseStoreValid = 1;
inline constexpr UINT8 BootPhaseStoreErased = 0;
inline constexpr UINT8 BootPhaseStoreDamaged = 2;

// The module's state stays inside it; its record is for the driver-state list.
void ResetBootPhaseImportState();
ModuleStateRecord BootPhaseImportStateRecord();

// Remembers the store HOB: the authenticated name first, then the plain one.
// Without a HOB list or such a HOB, nothing is remembered.
void FindBootPhaseStore();

// Gathers the record HOBs into "QelPeiVarStr", then replays the remembered
// store (found first when nothing is remembered) and forgets it.
//   EFI_SUCCESS            every added record of the store was written, and
//                          every record in transition to deletion (0x3E) of a
//                          variable that has no added record
//   EFI_NOT_FOUND          there is no store HOB
//   EFI_INVALID_PARAMETER  the store's header is not that of a healthy store,
//                          or the store does not fit in its HOB
//   other                  the last refusal of the write path (the walk goes on
//                          after each refused record)
// The gathering's outcome is not part of the status: a gathering that does
// not fit, or whose block cannot be had, writes nothing.
EFI_STATUS ImportBootPhaseData();

// 1 when the format GUID is one of the two, the format byte 0x5A and the
// state byte 0xFE; 0 when the first 22 bytes are all 0xFF; else 2. The
// header's 28 bytes must be readable.
UINT8 CheckStoreHeader(const UINT8* header);

// Where a record's data begins: behind its name; at the name itself when the
// record's state, attributes, name size or data size read as erased.
const UINT8* VariableData(const UINT8* record, bool authenticated);

// Where the next record begins: behind the data (none when the fields read as
// erased), rounded up to a multiple of 4.
const UINT8* NextVariableHeader(const UINT8* record, bool authenticated);

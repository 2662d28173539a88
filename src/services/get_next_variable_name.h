// GetNextVariableName served inside SMM over every store of StoreTable: the
// order is the table's order and, inside one store, the physical order of the
// records. Each name is returned once, with the record a lookup of it finds:
// names that a store shares with an earlier store are returned from the
// earlier one, and a second live record of a name in one store is passed
// over. The walk inside one store is store/store_names's, which the writers
// that must visit every variable of a store use alone.
//
// The only enumeration state is gStores.EnumStoreIndex and each store's
// EnumCursor. They are shortcuts for the next call of a sequential walk, not
// a caller's session: when they do not fit the name passed in, the name is
// looked up again.
#pragma once

#include "core/module_state.h"
#include "store/store_names.h"
#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// An enumeration hook takes the caller's arguments and answers
// EFI_UNSUPPORTED to pass the request on, EFI_NOT_FOUND when it has no
// further names (the stores then start from their first name), or its final
// answer.
using NEXT_NAME_HOOK = EFI_STATUS(EFIAPI*)(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);

inline constexpr UINTN NextNameHookSlots = 8;

// The module's state stays inside it; its record is for the driver-state list.
void ResetNextNameState();
ModuleStateRecord NextNameStateRecord();
// Puts hook (none empties the slot) in slot of the enumeration hook list,
// which is called in order up to its first empty slot. This system installs
// no hooks; a board or a test may.
//   EFI_SUCCESS            set
//   EFI_INVALID_PARAMETER  no such slot (the last one always stays empty)
EFI_STATUS SetNextNameHook(UINTN slot, NEXT_NAME_HOOK hook);

// The GetNextVariableName service entry. *nameSize is the size in bytes of
// the name buffer; the name passed in (empty to start) must be terminated
// inside it.
//   EFI_SUCCESS            name, *nameSize (bytes with terminator) and guid of the
//                          next visible variable
//   EFI_BUFFER_TOO_SMALL   *nameSize = bytes needed; name and guid keep what was passed in
//   EFI_NOT_FOUND          no variable follows; name holds the empty name
//   EFI_INVALID_PARAMETER  an argument is missing; the name is not terminated within
//                          *nameSize bytes; the name passed in is in no store, or is
//                          hidden by the runtime filter
//   other                  the answer of an enumeration hook
EFI_STATUS EFIAPI GetNextVariableNameService(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);

// The name after (name, guid) across stores[0 .. storeCount). With a position
// (the caller's EnumStoreIndex) the search starts at that store and falls
// back to store 0 when the name is not there; without one it starts at store
// 0. On success or EFI_BUFFER_TOO_SMALL *position is the answering store,
// otherwise 0. runtimeOnly hides records without RuntimeAccess.
//   EFI_SUCCESS            name, *nameSize and guid of the next variable; *position set
//   EFI_BUFFER_TOO_SMALL   *nameSize = bytes needed; name and guid keep what was passed in
//   EFI_NOT_FOUND          the stores are exhausted; name holds the empty name
//   EFI_INVALID_PARAMETER  nameSize, name or guid missing; the name passed in is in
//                          no store (or, runtime only, is not a runtime variable)
EFI_STATUS NextNameAcrossStores(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, UINT32 storeCount,
                                VariableStore* stores, UINT32* position, bool runtimeOnly);

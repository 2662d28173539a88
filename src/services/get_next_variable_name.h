// GetNextVariableName served inside SMM over every store of StoreTable: the
// order is the table's order and, inside one store, the physical order of the
// records. Names that a StoreMayRepeat store shares with an earlier store are
// returned once, from the earlier store. The same walk, limited to one store,
// serves the writers that must visit every variable of a store.
//
// The only enumeration state is gStores.EnumStoreIndex and each store's
// EnumCursor. They are shortcuts for the next call of a sequential walk, not
// a caller's session: when they do not fit the name passed in, the name is
// looked up again.
#pragma once

#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// An enumeration hook takes the caller's arguments and answers
// EFI_UNSUPPORTED to pass the request on, EFI_NOT_FOUND when it has no
// further names (the stores then start from their first name), or its final
// answer.
using NEXT_NAME_HOOK = EFI_STATUS(EFIAPI*)(UINTN* nameSize, CHAR16* name, EFI_GUID* guid);

inline constexpr UINTN NextNameHookSlots = 8;

struct NextNameState {
  // Called in order up to the first empty slot; the last slot always stays
  // empty so the list is ended. This system installs no hooks.
  NEXT_NAME_HOOK NextNameHooks[NextNameHookSlots] = {};
};
extern NextNameState gNextName;
void ResetNextNameState();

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

// The first visible live head record of store after (name, guid), or the
// store's first one for the empty name. The store's EnumCursor spares the
// search for the name when it still holds it (deleted since or not).
//   EFI_SUCCESS            *record = the successor
//   EFI_NOT_FOUND          nothing follows; the store's EnumCursor is cleared
//   EFI_INVALID_PARAMETER  name, guid, store or record missing; the name is not
//                          live in store (or, runtime only, lacks RuntimeAccess)
EFI_STATUS FindSuccessor(const CHAR16* name, const EFI_GUID* guid, VariableStore* store, bool runtimeOnly,
                         UINT8** record);

// Hands out the name of record (a live head record of store) as UCS-2 and
// its GUID; a record whose name, GUID or data cannot be read, or that an
// earlier live record of the same variable in the store shadows, is stepped
// over to the next visible one. On success the store's EnumCursor is the
// record whose name was given.
//   EFI_SUCCESS            name copied (one-byte characters widened), *nameSize =
//                          bytes with terminator, guid copied
//   EFI_BUFFER_TOO_SMALL   *nameSize = bytes needed; nothing else changes
//   EFI_NOT_FOUND          no readable record remains in the store
//   EFI_INVALID_PARAMETER  record, nameSize, name, guid or store missing
EFI_STATUS ReturnRecordName(UINT8* record, CHAR16* name, UINTN* nameSize, EFI_GUID* guid, VariableStore* store,
                            bool runtimeOnly);

// The name after (name, guid) in one store, every live variable included
// (no runtime filter, no repeat test).
//   EFI_SUCCESS            name, *nameSize and guid of the next variable of store
//   EFI_BUFFER_TOO_SMALL   *nameSize = bytes needed; nothing else changes
//   EFI_NOT_FOUND          nothing follows in store
//   EFI_INVALID_PARAMETER  an argument is missing, or the name is not live in store
EFI_STATUS NextNameInStore(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, VariableStore* store);

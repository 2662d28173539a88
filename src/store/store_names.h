// Walking the names of one store in record order: the successor of a name,
// handing a record's name out, and the checks that decide which records can
// be named at all. GetNextVariableName runs this walk over every store of the
// table; the copy machinery runs it over one.
#pragma once

#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// The live head record after record that runtimeOnly lets through (records
// without RuntimeAccess are hidden when it is set); null when none follows.
UINT8* NextVisibleRecord(UINT8* record, const VariableStore* store, bool runtimeOnly);

// Whether record's name can be handed out (see ReturnRecordName): the name
// ends inside the record and is not empty, its GUID can be read, and its
// data can be located.
bool NameReadable(UINT8* record, const VariableStore* store);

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
// its GUID; a record whose name, GUID or data cannot be read is stepped over
// to the next visible one. On success the store's EnumCursor is the
// record whose name was given.
//   EFI_SUCCESS            name copied (one-byte characters widened), *nameSize =
//                          bytes with terminator, guid copied
//   EFI_BUFFER_TOO_SMALL   *nameSize = bytes needed; nothing else changes
//   EFI_NOT_FOUND          no readable record remains in the store
//   EFI_INVALID_PARAMETER  record, nameSize, name, guid or store missing
EFI_STATUS ReturnRecordName(UINT8* record, CHAR16* name, UINTN* nameSize, EFI_GUID* guid, VariableStore* store,
                            bool runtimeOnly);

// ReturnRecordName for a record whose name NameReadable accepted (the
// caller has tested it): nothing is stepped over. Statuses as there, but for
// EFI_NOT_FOUND and EFI_INVALID_PARAMETER; every argument must be present.
EFI_STATUS HandOutRecordName(UINT8* record, CHAR16* name, UINTN* nameSize, EFI_GUID* guid, VariableStore* store);

// The name after (name, guid) in one store, every live variable included
// (no runtime filter, no repeat test: a name with two live records comes
// twice, the first record first, and the writers that walk a store copy or
// compare each name once).
//   EFI_SUCCESS            name, *nameSize and guid of the next variable of store
//   EFI_BUFFER_TOO_SMALL   *nameSize = bytes needed; nothing else changes
//   EFI_NOT_FOUND          nothing follows in store
//   EFI_INVALID_PARAMETER  an argument is missing, or the name is not live in store
EFI_STATUS NextNameInStore(UINTN* nameSize, CHAR16* name, EFI_GUID* guid, VariableStore* store);

// Finding a variable across the store table: through the name index while
// it is on, else by walking the stores in search order. Above both the table
// and the index, so neither needs the other's lookups.
#pragma once

#include "store/variable_store.h"
#include "uefi/guid.h"

// Finds (name, guid) across StoreTable, through the name index while it is
// on. Every output is optional and is cleared first.
//   nameSize, record, chainEnd, store: the visible variable, from the first
//     store that holds it (chainEnd = the last valid link of its chain).
//   currentRecord, currentChainEnd, currentStore: the current variable, from
//     the first holding store that is not a defaults image; asked for when
//     the caller will write. None when only defaults images hold it.
//     nameSize describes the visible record; the current record's stored
//     name size is StoredNameSize(currentRecord).
// Returns whether any store holds the variable.
bool LocateVariable(const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize, UINT8** record, UINT8** chainEnd,
                    VariableStore** store, UINT8** currentRecord, UINT8** currentChainEnd,
                    VariableStore** currentStore);

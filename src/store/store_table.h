// The stores the driver searches, in search order, and the lookups over them:
// matching one record against a queried name and GUID, finding a variable in
// one store and across the table, and reading its current data.
#pragma once

#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr UINT32 StoreTableCapacity = 10;

// StoreConfigFlags bits read by the lookups and by the table's builder.
inline constexpr UINT32 ConfigMfgDefaultsFirst = 0x01;  // manufacturing defaults take precedence
inline constexpr UINT32 ConfigStdDefaultsFirst = 0x04;  // standard defaults precede the main store

struct StoreTableState {
  // Searched from index 0 upwards; the first store holding a variable decides
  // what GetVariable returns.
  VariableStore StoreTable[StoreTableCapacity] = {};
  UINT32 StoreCount = 0;
  VariableStore* MainStore = nullptr;      // the main non-volatile store's entry
  VariableStore* VolatileStore = nullptr;  // the volatile store's entry
  UINT32 StoreConfigFlags = 0;             // configuration word of the boot-phase store descriptor
  UINT32 EnumStoreIndex = 0;               // store that returned the last enumerated name
};
extern StoreTableState gStores;
void ResetStoreTable();

// Appends a copy of store to StoreTable: the one way an entry joins it, for
// start-up's builder of the table and the fixtures that stand in for it.
// The copy is taken as given; a new image is opened on the entry afterwards
// (InitStoreDescriptor), where its working fields will live.
//   EFI_SUCCESS            appended; *entry (when asked) is the new entry
//   EFI_OUT_OF_RESOURCES   the table is full; nothing changed
EFI_STATUS AddStore(const VariableStore& store, VariableStore** entry);

// Position of store in StoreTable; StoreTableCapacity when it is no entry.
UINT32 StoreIndexOf(const VariableStore* store);

// Whether the head record holds the variable (name, guid): the stored name,
// one-byte characters read as the UCS-2 characters of the same value, equals
// the query with its terminator at the same place and inside the record, and
// the GUID (inline or from store's GuidTable) is equal. On a match *nameSize
// (when asked) receives the stored name size in bytes, terminator included.
// The query may lie at any alignment. False for a missing argument or a
// Continuation record.
bool MatchRecord(const UINT8* record, const CHAR16* name, const EFI_GUID* guid, const VariableStore* store,
                 UINTN* nameSize);

// Whether two head records stand for the same variable: stores of the same
// StoreNonVolatile setting, and AnswerSameQuery (equal GUIDs, names that read
// alike as UCS-2 in whatever form each is stored).
bool SameVariable(const UINT8* record1, const VariableStore* store1, const UINT8* record2,
                  const VariableStore* store2);

// Whether one query (name, guid) would MatchRecord both head records: equal
// GUIDs (each from its own store) and names that read alike as UCS-2 up to a
// terminator inside each record, in whatever form each is stored. Looser
// than SameVariable: it is what a lookup cannot tell apart.
bool AnswerSameQuery(const UINT8* record1, const VariableStore* store1, const UINT8* record2,
                     const VariableStore* store2);

// The first live head record of store that MatchRecords (name, guid), with
// its stored name size in *nameSize (when asked); null when there is none.
UINT8* FindInStore(const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize, const VariableStore* store);

// Reads the data of the chain that record starts or continues (links
// appended since are followed). nameSize is the stored name size of the
// chain's head.
//   EFI_SUCCESS            data copied; *dataSize = data size
//   EFI_BUFFER_TOO_SMALL   *dataSize was smaller; *dataSize = data size, data untouched
//   EFI_NOT_FOUND          record is null or not valid in store
//   EFI_ABORTED            the data cannot be located in the chain
//   EFI_INVALID_PARAMETER  dataSize is missing, data is missing for data that
//                          fits, or attributes are asked of a Continuation record
EFI_STATUS ReadRecordData(UINT8* record, UINTN nameSize, UINT32* attributes, UINTN* dataSize, VOID* data,
                          const VariableStore* store);

// Reads (name, guid) from one store only; *record (when asked) receives the
// live head record found, or null.
//   EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_ABORTED  as ReadRecordData
//   EFI_NOT_FOUND          the store holds no live record of that name and GUID
//   EFI_INVALID_PARAMETER  guid or dataSize missing, or data missing while
//                          *dataSize is not 0
EFI_STATUS GetFromStore(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data,
                        const VariableStore* store, UINT8** record);

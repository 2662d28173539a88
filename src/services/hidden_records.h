// Which live head records enumeration must not hand out, because the name
// was handed out with an earlier record:
// - in a store marked StoreMayRepeat (defaults images, and the main store
//   searched after one), a record of a variable that an earlier store holds
//   (SameVariable);
// - in any store, a record behind an earlier live record of the same store
//   that answers the same name and GUID (AnswerSameQuery, in whatever name
//   form each is stored). Every lookup stops at the earlier one, so listing
//   the later one would name the variable twice and point at a record
//   GetVariable never returns. Only damage (a torn update that left two live
//   records) or an image from outside (an adopted one) holds such a pair: a
//   correct writer never leaves one.
//
// The exact test walks what lies before the record. A scan of the whole
// table (one sort of the records' name and GUID hashes, in a scratch buffer)
// clears most records at once: per store, every record below the first one
// found hidden. The scan is kept until an image is opened again or a store
// grows; without a scratch buffer every test is exact.
#pragma once

#include "core/module_state.h"
#include "store/store_table.h"
#include "store/variable_store.h"

// The module's state stays inside it; its record is for the driver-state list.
void ResetHiddenRecordsState();
ModuleStateRecord HiddenRecordsStateRecord();

// Whether record, a live head record of stores[index], is hidden as above.
// False for an index outside the table.
bool HiddenByEarlier(const UINT8* record, const VariableStore* stores, UINT32 storeCount, UINT32 index);

// Whether a record of stores[index] may repeat an earlier store: false for a
// store without StoreMayRepeat, and when a scan showed that none does.
bool EarlierStoresMayHide(const VariableStore* stores, UINT32 storeCount, UINT32 index);

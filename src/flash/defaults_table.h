// The store table laid out around the main store, with the "StdDefaults" and
// "MfgDefaults" images (variables of the main store) as entries that answer
// for the variables the main store does not hold; and opening those entries
// again after the main image changed. Below the copy machinery, which reopens
// them after every rebuild of the main store.
#pragma once

#include "core/module_state.h"
#include "store/variable_store.h"
#include "uefi/guid.h"

// StoreConfigFlags bits of this module.
inline constexpr UINT32 ConfigUseMfgDefaults = 0x01;
inline constexpr UINT32 ConfigRestoreDefaults = 0x02;
inline constexpr UINT32 ConfigStdDefaultsAhead = 0x04;

// The module's state stays inside it; its record is for the driver-state list.
void ResetDefaultsState();
ModuleStateRecord DefaultsStateRecord();
// Where OpenMainStore opens the main store, before it joins the table.
VariableStore* MainStoreAsOpened();

// "StdDefaults" or "MfgDefaults" under the defaults GUID.
bool IsDefaultsVariable(const CHAR16* name, const EFI_GUID* guid);

// Lays out StoreTable around the main store: "MfgDefaults" first when used,
// "StdDefaults" ahead of or behind the main store.
void BuildStoreTable(const VariableStore* main);

// After the main store's image changed or moved: every defaults entry is
// opened again from it by name (an image that is gone becomes an empty store).
void ReopenDefaultsStores();

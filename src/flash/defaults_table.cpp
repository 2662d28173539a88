#include "flash/defaults_table.h"

#include "core/ucs2.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"

namespace {

struct DefaultsState {
  // Which StoreTable entries hold which image (StoreTableCapacity: none).
  UINT32 MfgEntry;
  UINT32 StdEntry;
  VariableStore OpenedMain;  // the main store as opened, before it joins the table
};
DefaultsState gDefaults = {StoreTableCapacity, StoreTableCapacity, {}};

}  // namespace

void ResetDefaultsState() { gDefaults = DefaultsState{StoreTableCapacity, StoreTableCapacity, {}}; }
ModuleStateRecord DefaultsStateRecord() { return StateRecordOf(gDefaults); }
VariableStore* MainStoreAsOpened() { return &gDefaults.OpenedMain; }

namespace {

// An entry for a defaults image main does not hold: an empty store.
void EmptyDefaultsEntry(VariableStore* entry, const VariableStore* main) {
  entry->Size = 0;
  entry->Begin = main->Begin;
  InitStoreDescriptor(entry);
}

// Opens a defaults image of main into the next table entry. An image main
// does not hold gets its entry too, empty: a merge, a move or an adopted
// area that brings it in later is then answered from at once, where the
// table's order puts it, and no entry ever has to move. Returns the
// entry's index or StoreTableCapacity.
UINT32 AppendDefaultsEntry(const CHAR16* name, const VariableStore* main) {
  if (gStores.StoreCount >= StoreTableCapacity) return StoreTableCapacity;
  VariableStore opened;
  if (OpenDefaultsStore(name, main, &opened) == nullptr) {
    opened = VariableStore{};
    opened.StoreFlags = StoreNonVolatile | StoreDefaults | StoreMayRepeat;
    EmptyDefaultsEntry(&opened, main);
  }
  VariableStore* entry = nullptr;
  if (EFI_ERROR(AddStore(opened, &entry))) return StoreTableCapacity;
  return StoreIndexOf(entry);
}

void AppendMain(const VariableStore* main, bool mayRepeat) {
  VariableStore* entry = nullptr;
  if (EFI_ERROR(AddStore(*main, &entry))) return;
  if (mayRepeat) entry->StoreFlags |= StoreMayRepeat;
  gStores.MainStore = entry;
}

void ReopenEntry(UINT32 index, const CHAR16* name) {
  if (index >= gStores.StoreCount || gStores.MainStore == nullptr) return;
  VariableStore& entry = gStores.StoreTable[index];
  const VariableStore* main = gStores.MainStore;
  // Every defaults entry is opened again by its name, wherever it pointed:
  // after the main image moved to other pages, the old ones are gone.
  if (entry.StoreFlags != (StoreNonVolatile | StoreDefaults | StoreMayRepeat)) return;
  VariableStore opened;
  if (OpenDefaultsStore(name, main, &opened) != nullptr) {
    entry = opened;
    return;
  }
  EmptyDefaultsEntry(&entry, main);
}

}  // namespace

bool IsDefaultsVariable(const CHAR16* name, const EFI_GUID* guid) {
  if (name == nullptr || guid == nullptr || !(*guid == DefaultsGuid)) return false;
  return Ucs2Equal(name, StdDefaultsName) || Ucs2Equal(name, MfgDefaultsName);
}

// main must not point into StoreTable, since entries are overwritten before it is copied. With
// both images present, flags 0 give main, Std; 0x01 gives Mfg, main, Std; 0x05 gives Mfg, Std,
// main.
void BuildStoreTable(const VariableStore* main) {
  gStores.EnumStoreIndex = 0;
  gStores.StoreCount = 0;
  gDefaults.MfgEntry = StoreTableCapacity;
  gDefaults.StdEntry = StoreTableCapacity;
  const UINT32 flags = gStores.StoreConfigFlags;
  if ((flags & ConfigUseMfgDefaults) != 0) gDefaults.MfgEntry = AppendDefaultsEntry(MfgDefaultsName, main);
  if ((flags & ConfigStdDefaultsAhead) != 0) {
    gDefaults.StdEntry = AppendDefaultsEntry(StdDefaultsName, main);
    AppendMain(main, true);
  } else {
    AppendMain(main, (flags & ConfigUseMfgDefaults) != 0);
    gDefaults.StdEntry = AppendDefaultsEntry(StdDefaultsName, main);
  }
  ScanStoreEnd(gStores.MainStore);
}

void ReopenDefaultsStores() {
  ReopenEntry(gDefaults.MfgEntry, MfgDefaultsName);
  ReopenEntry(gDefaults.StdEntry, StdDefaultsName);
}

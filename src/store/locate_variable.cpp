/*
 * Resolves a name and GUID to two answers in one pass: the visible record, from the first store in
 * table order that holds it, and the current one, from the first holder that is not a defaults
 * image. The name index is asked first, and the stores are walked only for what it leaves open. A
 * defaults hit therefore fills the visible outputs and lets the search run on.
 */
#include "store/locate_variable.h"

#include "store/name_index.h"
#include "store/nvar_record.h"
#include "store/store_table.h"

namespace {

bool IsLiveHead(const UINT8* record) {
  UINT8 flags = RecordFlags(record);
  return (flags & Live) != 0 && (flags & Continuation) == 0;
}

template <typename T>
void Give(T* out, T value) {
  if (out != nullptr) *out = value;
}

}  // namespace

bool LocateVariable(const CHAR16* name, const EFI_GUID* guid, UINTN* nameSize, UINT8** record, UINT8** chainEnd,
                    VariableStore** store, UINT8** currentRecord, UINT8** currentChainEnd,
                    VariableStore** currentStore) {
  // Cleared ahead of the argument check, so a false return leaves no stale pointer behind.
  Give(nameSize, UINTN{0});
  Give(record, static_cast<UINT8*>(nullptr));
  Give(chainEnd, static_cast<UINT8*>(nullptr));
  Give(store, static_cast<VariableStore*>(nullptr));
  Give(currentRecord, static_cast<UINT8*>(nullptr));
  Give(currentChainEnd, static_cast<UINT8*>(nullptr));
  Give(currentStore, static_cast<VariableStore*>(nullptr));
  if (name == nullptr || guid == nullptr) return false;

  const bool wantCurrent = currentRecord != nullptr || currentChainEnd != nullptr || currentStore != nullptr;
  UINT32 start = 0;
  bool found = false;

  if (NameIndexOn()) {
    UINTN size = 0;
    VariableStore* holder = nullptr;
    bool searchStores = false;
    IndexNode* node = IndexLookup(name, guid, &size, &holder, &searchStores);
    // A node left on a deleted record is not trusted; the stores decide.
    UINT8* hit = node != nullptr ? node->Record.In(holder) : nullptr;
    if (hit != nullptr && !searchStores && IsLiveHead(hit)) {
      // IndexLookup has just refreshed ChainEnd on this hit, so the chain is not walked again
      // here.
      UINT8* end = node->ChainEnd.In(holder);
      Give(nameSize, size);
      Give(record, hit);
      Give(chainEnd, end);
      Give(store, holder);
      if (!wantCurrent) return true;
      if ((holder->StoreFlags & StoreDefaults) == 0) {
        Give(currentRecord, hit);
        Give(currentChainEnd, end);
        Give(currentStore, holder);
        return true;
      }
      found = true;
      // The node names the earliest holder, so earlier stores need no search: a defaults hit in
      // store 1 resumes at store 2.
      start = node->StoreIndex + 1;
    } else if (node == nullptr && !searchStores) {
      return false;  // the index is complete for this bucket
    }
  }

  for (UINT32 i = start; i < gStores.StoreCount && i < StoreTableCapacity; ++i) {
    VariableStore* candidate = &gStores.StoreTable[i];
    const bool defaults = (candidate->StoreFlags & StoreDefaults) != 0;
    // The current record is the writable one: defaults after a hit are passed over.
    if (found && defaults) continue;
    UINTN size = 0;
    UINT8* hit = FindInStore(name, guid, &size, candidate);
    if (hit == nullptr) continue;
    if (!found) {
      Give(nameSize, size);
      Give(record, hit);
      Give(store, candidate);
      // The chain is walked only if its end is wanted for the visible record, or for the current
      // one when both are the same.
      if (chainEnd != nullptr || (wantCurrent && !defaults)) {
        UINT8* end = LastOfChain(hit, candidate);
        Give(chainEnd, end);
        if (wantCurrent && !defaults) Give(currentChainEnd, end);
      }
      if (!wantCurrent) return true;
      if (!defaults) {
        Give(currentRecord, hit);
        Give(currentStore, candidate);
        return true;
      }
      found = true;
      continue;
    }
    // nameSize keeps describing the visible record, whose stored form may differ from this one.
    Give(currentRecord, hit);
    Give(currentChainEnd, LastOfChain(hit, candidate));
    Give(currentStore, candidate);
    return true;
  }
  // True here means only defaults images hold the variable, and the current outputs stay null.
  return found;
}

// Rebuilding a store: the variables that are to survive are copied, one
// current record each, into a temporary image in a scratch buffer, which then
// becomes the store's content (on a two-area store by writing it into the
// other area and switching areas). The same copy machinery re-synchronises a
// store whose flash changed underneath its image.
#pragma once

#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// A selection over (argument, name, GUID): true keeps the variable.
using CopySelection = bool (*)(const VOID* argument, const CHAR16* name, const EFI_GUID* guid);
// A selection hook; lists of them end with a null entry.
using SelectionHook = bool (*)(const CHAR16* name, const EFI_GUID* guid);

// What a copy of one variable did, when it did not fail.
enum class CopyOutcome : UINT8 {
  Copied,        // written into the destination
  AlreadyThere,  // the destination holds it already: not written again
  Absent,        // the source holds no live record of it
  Unreadable,    // its data cannot be located in the source: nothing to copy
};

// What post-copy hooks are given: a reader of the copy's source (GetVariable
// shape) and a copier of one variable from source to destination (statuses
// and outcome as CopyVariable).
using CopyReadOperation = EFI_STATUS (*)(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                         UINTN* dataSize, VOID* data);
using CopyOperation = EFI_STATUS (*)(const CHAR16* name, const EFI_GUID* guid, CopyOutcome* outcome);
using PostCopyHook = EFI_STATUS (*)(CopyReadOperation read, CopyOperation copy);
// Runs after a successful copy, while the copy context is set.
using PostCopyRunner = EFI_STATUS (*)(CopyReadOperation read, CopyOperation copy);

// A row of a name list; the name "*" matches every name of the GUID. Lists
// end with a row without name.
struct NameListEntry {
  const CHAR16* Name;
  EFI_GUID Guid;
};
extern const NameListEntry PreservedVariables[];
extern const NameListEntry VendorVariables[];

extern const SelectionHook MergeKeepHooks[];
extern const SelectionHook ReclaimKeepHooks[];
extern const PostCopyHook PostCopyHooks[];

inline constexpr UINT32 CopyFilterBits = 65536;

struct ReclaimState {
  VariableStore* CopySource = nullptr;  // set only while post-copy hooks run
  VariableStore* CopyDestination = nullptr;
  // While CopyVariables runs: one bit per name hash of what the destination
  // holds. A clear bit proves a name absent, sparing a search of the
  // destination for every copy.
  UINT8 CopiedFilter[CopyFilterBits / 8] = {};
  // A single-area store whose rewrite failed while power held: its image
  // shows content the flash lacks, and the next ResyncStore writes it again.
  VariableStore* UnwrittenStore = nullptr;
};
extern ReclaimState gReclaim;
void ResetReclaimState();

// A store over a scratch buffer of size bytes, all erased, with the given
// header size and flags and the memory interface.
//   EFI_SUCCESS           *out describes it
//   EFI_OUT_OF_RESOURCES  no scratch buffer
//   EFI_INVALID_PARAMETER no out descriptor
EFI_STATUS CreateTempStore(VariableStore* out, UINT64 size, UINT32 headerSize, UINT8 flags);
// Gives a temporary store's buffer back.
void ReleaseTempStore(VariableStore* temp);

// Copies the current value of one variable unless the destination has it;
// *outcome (when asked) says what happened, on success.
//   EFI_SUCCESS           copied, already there, absent or unreadable (see *outcome)
//   EFI_OUT_OF_RESOURCES  no scratch buffer, or no room in the destination
//   other                 reading the source or writing the destination failed
EFI_STATUS CopyVariable(const CHAR16* name, const EFI_GUID* guid, VariableStore* source, VariableStore* destination,
                        CopyOutcome* outcome = nullptr);

// Copies the selected variables of source into destination in record order,
// then runs the post-copy runner.
//   EFI_SUCCESS           every selected variable is in the destination
//   EFI_OUT_OF_RESOURCES  no scratch buffer for the names
//   other                 the first copy or hook error (the destination keeps
//                         what was copied so far)
EFI_STATUS CopyVariables(VariableStore* source, VariableStore* destination, CopySelection selection,
                         const VOID* argument, PostCopyRunner runner);

// A compacted copy of store in a new temporary store.
//   EFI_SUCCESS  *temp holds it (the caller releases it)
//   other        as CreateTempStore and CopyVariables; nothing is held
EFI_STATUS BuildCompactedImage(VariableStore* store, CopySelection selection, const VOID* argument,
                               VariableStore* temp, PostCopyRunner runner);

// How a commit made the compacted image current.
enum class CommitOutcome : UINT8 {
  Switched,          // two areas: written into the spare one, then switched
  RewrittenInPlace,  // one area: erased and written again in place
};

// What a single area whose every rewrite failed keeps serving.
enum class UnwrittenContent : UINT8 {
  Previous,   // what the store showed before the commit: a failed request shows nothing of itself
  Compacted,  // temp's content (when temp holds what is to be kept)
};

// Makes temp the content of store: two areas get the records and the GUID
// table in two writes into the spare area, then the area switch; a single
// area is erased and written again (its GUID slots, then its records in runs,
// each programmed with its signatures erased and then with them), and once
// more from the start (three times in all) when a program or erase fails.
// *outcome (when asked) says which, on success.
//   EFI_SUCCESS                   committed
//   EFI_UNSUPPORTED               the store has no interface, or its image no
//                                 usable area header (nothing written)
//   EFI_VOLUME_CORRUPTED          temp's records reach into its GUID slots in
//                                 use (nothing written)
//   EFI_DEVICE_ERROR              two areas: a write or the commit failed; the
//                                 old area stays current and the image shows
//                                 it again (as it was before, when the flash
//                                 no longer reads)
//   EFI_OUT_OF_RESOURCES          one area: no scratch buffer to keep the
//                                 content before the commit (nothing written)
//   other                         the restart or the copy failed. A single
//                                 area whose every rewrite failed keeps
//                                 serving onFailure's content from its image,
//                                 and the next ResyncStore of it writes it
//                                 again
EFI_STATUS CommitCompactedImage(VariableStore* store, VariableStore* temp, CommitOutcome* outcome = nullptr,
                                UnwrittenContent onFailure = UnwrittenContent::Previous);

// What a re-check of a store against its flash found.
enum class SyncOutcome : UINT8 {
  InSync,         // the image shows what the flash holds
  Reinitialised,  // no usable area: an empty one was started and the old image's variables put into it
  Adopted,        // an area completed from outside became current; the preserved variables were merged
};

// Re-checks store against its flash before a write and reloads it when they
// differ (or when its image holds a rewrite that could not be completed),
// merging back what the old image held. *outcome (when asked) says what was
// found, on success.
//   EFI_SUCCESS                 in sync, or reloaded (see *outcome)
//   EFI_UNSUPPORTED             no store or no interface
//   other                       the reload or the merge failed; after a failed
//                               reload the image is read again as the flash
//                               chooses it, descriptor and index follow it, and
//                               the old image's variables are put back into it
//                               when it shows another area; when the flash
//                               cannot be read at all, the image keeps what
//                               it showed
EFI_STATUS ResyncStore(VariableStore* store, SyncOutcome* outcome = nullptr);

// True as soon as one hook of the null-ended list accepts the variable.
bool AnyHookAccepts(const VOID* hookList, const CHAR16* name, const EFI_GUID* guid);
// Calls each hook in order; the first error is returned.
EFI_STATUS RunPostCopyHooks(const PostCopyHook* list, CopyReadOperation read, CopyOperation copy);
// RunPostCopyHooks over PostCopyHooks.
EFI_STATUS RunDefaultPostCopyHooks(CopyReadOperation read, CopyOperation copy);
// Copies "BootOrder" (of any size) and the "Boot%04X" variables it lists.
//   EFI_SUCCESS           copied, or there is no "BootOrder"
//   EFI_OUT_OF_RESOURCES  no scratch buffer for the list
//   other                 reading the list or copying a variable failed
EFI_STATUS CopyBootOptions(CopyReadOperation read, CopyOperation copy);
// A row matches when its GUID is equal and its name is "*" or equal.
bool InNameList(const NameListEntry* list, const CHAR16* name, const EFI_GUID* guid);

bool KeepPreserved(const CHAR16* name, const EFI_GUID* guid);
bool KeepPreservedLimited(const CHAR16* name, const EFI_GUID* guid);
bool KeepVendor(const CHAR16* name, const EFI_GUID* guid);
bool KeepDefaulted(const CHAR16* name, const EFI_GUID* guid);

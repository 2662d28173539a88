#include "flash/reclaim.h"

#include <cstring>

#include "core/ucs2.h"
#include "flash/area_header.h"
#include "flash/defaults_table.h"
#include "flash/flash_device.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"
#include "store/image_changes.h"
#include "store/name_index.h"
#include "store/nvar_record.h"
#include "store/record_writer.h"
#include "store/store_descriptor.h"
#include "store/store_names.h"
#include "store/store_table.h"
#include "uefi/global_variable.h"
#include "uefi/unaligned.h"

ReclaimState gReclaim;

void ResetReclaimState() { gReclaim = ReclaimState{}; }

const NameListEntry PreservedVariables[] = {
    {u"KEK", MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")},
    {u"PK", MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")},
    {u"*", MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F")},
    {u"SecureBootSetup", MakeGuid("7B59104A-C00D-4158-87FF-F04D6396A915")},
    {u"*", MakeGuid("77FA9ABD-0359-4D32-BD60-28F4E78F784B")},
    {u"ConIn", MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")},
    {u"ConOut", MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")},
    {u"MemoryOverwriteRequestControl", MakeGuid("E20939BE-32D4-41BE-A150-897F85D49829")},
    {u"MemoryOverwriteRequestControlLock", MakeGuid("BB983CCF-151D-40E1-A07B-4A17BE168292")},
    {u"*", MakeGuid("2FE2CBFC-B9AA-4A93-AB5B-40173B581C42")},
    {u"*", MakeGuid("86A885EE-D71E-2ED6-0FC1-9D6CCC9677EB")},
    {u"HiiDBSize", MakeGuid("1B838190-4625-4EAD-ABC9-CD5E6AF18FE0")},
    {u"TlsCaCertificate", MakeGuid("FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE")},
    {u"DeploymentModeNv", MakeGuid("97E8965F-C761-4F48-B6E4-9FFA9CB2A2D6")},
    {u"VendorKeysNv", MakeGuid("550E42E1-B6FA-4E99-BBD9-1A901F001D7A")},
    {u"ZorvSecureVerifyKey", MakeGuid("E9ED4E6B-279B-4FBF-82E6-BDFCCAC54FF9")},
    {u"SaveQELKIVSetup", MakeGuid("7517573A-796D-4856-9E1C-86F033B506FA")},
    {nullptr, {}},
};

const NameListEntry VendorVariables[] = {
    {u"*", MakeGuid("01368881-C4AD-4B1D-B631-D57A8EC8DB6B")},
    {nullptr, {}},
};

const SelectionHook MergeKeepHooks[] = {KeepPreserved, nullptr};
const SelectionHook ReclaimKeepHooks[] = {KeepPreservedLimited, KeepVendor, KeepDefaulted, nullptr};
const PostCopyHook PostCopyHooks[] = {CopyBootOptions, nullptr};

namespace {

constexpr EFI_GUID kPreservedNamespaceLimited = MakeGuid("77FA9ABD-0359-4D32-BD60-28F4E78F784B");

// The operations post-copy hooks are given, over the copy context.
EFI_STATUS ReadFromCopySource(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* dataSize,
                              VOID* data) {
  if (gReclaim.CopySource == nullptr) return EFI_UNSUPPORTED;
  if (name == nullptr) return EFI_INVALID_PARAMETER;
  return GetFromStore(name, guid, attributes, dataSize, data, gReclaim.CopySource, nullptr);
}

EFI_STATUS CopyFromSourceToDestination(const CHAR16* name, const EFI_GUID* guid, CopyOutcome* outcome) {
  if (gReclaim.CopySource == nullptr || gReclaim.CopyDestination == nullptr) return EFI_UNSUPPORTED;
  return CopyVariable(name, guid, gReclaim.CopySource, gReclaim.CopyDestination, outcome);
}

// Work that follows every change of a store's image: enumeration restarts,
// defaults images inside the main store are reopened, the index rebuilt.
void AfterImageChange(VariableStore* store) {
  gStores.EnumStoreIndex = 0;
  if (store == gStores.MainStore) ReopenDefaultsStores();
  RebuildNameIndex();
}

}  // namespace

EFI_STATUS CreateTempStore(VariableStore* out, UINT64 size, UINT32 headerSize, UINT8 flags) {
  if (out == nullptr) return EFI_INVALID_PARAMETER;
  UINT8* buffer = AcquireScratch(size);
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(buffer, 0xFF, size);
  *out = VariableStore{};
  out->Begin = buffer;
  out->Size = size;
  out->StoreFlags = flags;
  out->Interface = &MemoryInterface;
  out->HeaderSize = headerSize;
  InitStoreDescriptor(out);
  return EFI_SUCCESS;
}

void ReleaseTempStore(VariableStore* temp) {
  if (temp != nullptr && temp->Begin != nullptr) ReleaseScratch(temp->Begin);
  if (temp != nullptr) temp->Begin = nullptr;
}

namespace {

// Whether destination holds (name, guid), present with data or present and
// empty: either way it must not be written a second time.
bool DestinationHolds(const CHAR16* name, const EFI_GUID* guid, VariableStore* destination) {
  UINTN probe = 0;
  EFI_STATUS status = GetFromStore(name, guid, nullptr, &probe, nullptr, destination, nullptr);
  return status == EFI_BUFFER_TOO_SMALL || status == EFI_SUCCESS;
}

// Copies the variable whose head record in source is head (nameSize as its
// stored name) to destination. No head, or one that is not a valid record,
// is Absent; data that cannot be located is Unreadable.
EFI_STATUS CopyFromHead(const CHAR16* name, const EFI_GUID* guid, VariableStore* source, UINT8* head,
                        UINTN nameSize, VariableStore* destination, CopyOutcome* outcome) {
  ScratchGuard buffer(source->Size);
  if (!buffer) return EFI_OUT_OF_RESOURCES;
  UINT32 attributes = 0;
  UINTN size = source->Size;
  EFI_STATUS status = ReadRecordData(head, nameSize, &attributes, &size, buffer.get(), source);
  if (status == EFI_NOT_FOUND || status == EFI_ABORTED) {
    *outcome = status == EFI_NOT_FOUND ? CopyOutcome::Absent : CopyOutcome::Unreadable;
    return EFI_SUCCESS;
  }
  if (EFI_ERROR(status)) return status;
  AuthState auth{};
  ReadAuthState(head, source, &auth);
  const bool authenticated = (RecordFlags(head) & Authenticated) != 0;
  status = WriteNewRecord(name, guid, attributes, size, buffer.get(), destination, head,
                          authenticated ? &auth : nullptr, nullptr, 0);
  if (!EFI_ERROR(status)) *outcome = CopyOutcome::Copied;
  return status;
}

bool FilterHas(UINT32 hash) {
  const UINT32 bit = hash & (CopyFilterBits - 1);
  return (gReclaim.CopiedFilter[bit / 8] & (1u << (bit % 8))) != 0;
}

void FilterAdd(UINT32 hash) {
  const UINT32 bit = hash & (CopyFilterBits - 1);
  gReclaim.CopiedFilter[bit / 8] = static_cast<UINT8>(gReclaim.CopiedFilter[bit / 8] | (1u << (bit % 8)));
}

}  // namespace

EFI_STATUS CopyVariable(const CHAR16* name, const EFI_GUID* guid, VariableStore* source, VariableStore* destination,
                        CopyOutcome* outcome) {
  CopyOutcome ignored = CopyOutcome::Copied;
  if (outcome == nullptr) outcome = &ignored;
  if (DestinationHolds(name, guid, destination)) {
    *outcome = CopyOutcome::AlreadyThere;
    return EFI_SUCCESS;
  }
  UINTN nameSize = 0;
  UINT8* head = FindInStore(name, guid, &nameSize, source);
  return CopyFromHead(name, guid, source, head, nameSize, destination, outcome);
}

EFI_STATUS CopyVariables(VariableStore* source, VariableStore* destination, CopySelection selection,
                         const VOID* argument, PostCopyRunner runner) {
  ScratchGuard names(source->Size);
  if (!names) return EFI_OUT_OF_RESOURCES;
  auto* name = reinterpret_cast<CHAR16*>(names.get());
  name[0] = 0;
  EFI_GUID guid{};
  EFI_STATUS status;
  // One pass over what the destination holds already; from then on the
  // filter, not a search of the destination, tells most names absent.
  std::memset(gReclaim.CopiedFilter, 0, sizeof gReclaim.CopiedFilter);
  for (UINT8* r = FirstLiveRecord(destination); r != nullptr; r = NextLiveRecord(r, destination))
    FilterAdd(IndexRecordNameHash(r));
  for (;;) {
    UINTN nameSize = source->Size;
    status = NextNameInStore(&nameSize, name, &guid, source);
    if (EFI_ERROR(status)) break;
    if (selection != nullptr && !selection(argument, name, &guid)) continue;
    const UINT32 hash = IndexNameHash(name);
    if (!FilterHas(hash) || !DestinationHolds(name, &guid, destination)) {
      // The enumeration stands on the record it named: the first live one of
      // the name (a later repeat finds the name copied already).
      UINT8* head = source->EnumCursor;
      UINTN stored = 0;
      if (head == nullptr || !MatchRecord(head, name, &guid, source, &stored)) head = FindInStore(name, &guid, &stored, source);
      // A variable whose data cannot be located is already unreadable
      // (CopyOutcome::Unreadable); ending the copy on it would leave the
      // store impossible to compact for good.
      CopyOutcome copied = CopyOutcome::Copied;
      const EFI_STATUS written = CopyFromHead(name, &guid, source, head, stored, destination, &copied);
      if (EFI_ERROR(written)) return written;
      FilterAdd(hash);
    }
  }
  if (status != EFI_NOT_FOUND && status != EFI_ALREADY_STARTED) return status;
  // The hooks borrow scratch buffers of their own.
  names.Release();

  EFI_STATUS result = EFI_SUCCESS;
  if (runner != nullptr) {
    gReclaim.CopySource = source;
    gReclaim.CopyDestination = destination;
    result = runner(ReadFromCopySource, CopyFromSourceToDestination);
    gReclaim.CopySource = nullptr;
    gReclaim.CopyDestination = nullptr;
  }
  return result;
}

EFI_STATUS BuildCompactedImage(VariableStore* store, CopySelection selection, const VOID* argument,
                               VariableStore* temp, PostCopyRunner runner) {
  EFI_STATUS status = CreateTempStore(temp, store->Size, store->HeaderSize, store->StoreFlags);
  if (EFI_ERROR(status)) return status;
  status = CopyVariables(store, temp, selection, argument, runner);
  if (EFI_ERROR(status)) ReleaseTempStore(temp);
  return status;
}

namespace {

// A single area whose rewrite failed while power holds is erased and written
// again from the compacted image this many times in all before the commit
// gives up.
constexpr int kInPlaceAttempts = 3;

// Two areas (or a memory store): the records and the GUID table in two writes
// into the spare area, then the area switch, rolled back when anything failed.
EFI_STATUS WriteIntoSpareArea(VariableStore* store, const VariableStore* temp) {
  FlashInterface* ops = store->Interface;
  const EFI_STATUS started = ops->StartNewArea(ops, store->Begin, store->Size);
  if (EFI_ERROR(started)) return started;
  // A memory store without a header (the volatile one) keeps the bytes the
  // restart took for an area header when its data happened to look like one
  // (they lie within the bytes area selection reads); they are records of the
  // old image and go too.
  if (ops == &MemoryInterface && store->HeaderSize == 0)
    ops->EraseRange(ops, store->Begin, store->Size < AREA_PROBE_SIZE ? store->Size : AREA_PROBE_SIZE);
  InitStoreDescriptor(store);
  EFI_STATUS written = EFI_SUCCESS;
  if (!ops->BeginWrite(ops, store->Begin, store->Size)) {
    written = EFI_DEVICE_ERROR;
  } else {
    const UINTN used = static_cast<UINTN>(temp->UsedEnd - temp->FirstRecord);
    bool ok = ops->WriteRange(ops, store->FirstRecord, used, temp->FirstRecord) != FALSE;
    if (ok) {
      store->UsedEnd = store->FirstRecord + used;
      store->GuidCount = temp->GuidCount;
      const UINTN guidBytes = static_cast<UINTN>(temp->GuidCount) * sizeof(EFI_GUID);
      ok = ops->WriteRange(ops, store->Begin + store->Size - guidBytes, guidBytes,
                           temp->Begin + temp->Size - guidBytes) != FALSE;
    }
    ops->EndWrite(ops, store->Begin, store->Size);
    if (!ok) written = EFI_DEVICE_ERROR;
  }
  const EFI_STATUS committed = ops->CommitNewArea(ops, EFI_ERROR(written) ? 1 : 0, store->Begin);
  if (!EFI_ERROR(written) && EFI_ERROR(committed)) ops->CommitNewArea(ops, 1, store->Begin);
  return EFI_ERROR(written) ? written : committed;
}

// A single area's records are programmed in runs of about this many bytes.
constexpr UINTN kInPlaceRunBytes = FLASH_BLOCK_SIZE;

// The end of the run of records of temp that starts at run: whole records up
// to about kInPlaceRunBytes (one record at least), or the end of the records
// where a size cannot be followed.
UINT8* RunEnd(UINT8* run, UINT8* end) {
  UINT8* r = run;
  while (r < end && static_cast<UINTN>(r - run) < kInPlaceRunBytes) {
    const UINT16 size = RecordSize(r);
    if (size < NvarMinSize || size == NvarErasedSize || size > static_cast<UINTN>(end - r)) return end;
    r += size;
  }
  return r;
}

// Erases (erased true) or puts back the signatures of the records of
// [run, end) that carry one; anything else there is programmed as it is.
void HoldSignatures(UINT8* run, UINT8* end, bool erased) {
  for (UINT8* r = run; r < end;) {
    const UINT16 size = RecordSize(r);
    if (erased ? RecordSignature(r) == NvarSignature : RecordSignature(r) == ~0u) WriteU32(r, erased ? ~0u : NvarSignature);
    if (size < NvarMinSize || size == NvarErasedSize || size > static_cast<UINTN>(end - r)) return;
    r += size;
  }
}

// Programs temp's GUID slots and then its records into the erased area of
// store: each run of records first with every signature still erased, then
// once more with them, so a cut leaves no record valid whose bytes did not all
// land, and costs at most the run it struck and those behind it.
bool WriteSignaturesLast(FlashInterface* ops, VariableStore* store, VariableStore* temp) {
  if (!ops->BeginWrite(ops, store->Begin, store->Size)) return false;
  const UINTN guidBytes = static_cast<UINTN>(temp->GuidCount) * sizeof(EFI_GUID);
  bool ok = ops->WriteRange(ops, store->Begin + store->Size - guidBytes, guidBytes,
                            temp->Begin + temp->Size - guidBytes) != FALSE;
  for (UINT8* run = temp->FirstRecord; ok && run < temp->UsedEnd;) {
    UINT8* end = RunEnd(run, temp->UsedEnd);
    UINT8* at = store->FirstRecord + (run - temp->FirstRecord);
    const UINTN length = static_cast<UINTN>(end - run);
    HoldSignatures(run, end, true);
    ok = ops->WriteRange(ops, at, length, run) != FALSE;
    HoldSignatures(run, end, false);
    ok = ok && ops->WriteRange(ops, at, length, run) != FALSE;
    run = end;
  }
  ops->EndWrite(ops, store->Begin, store->Size);
  if (!ok) return false;
  store->UsedEnd = store->FirstRecord + (temp->UsedEnd - temp->FirstRecord);
  store->GuidCount = temp->GuidCount;
  return true;
}

// One area: erased and written again from the compacted image in a few
// ranges (WriteSignaturesLast). A failed program or erase while power holds
// costs nothing yet, so the rewrite starts over, up to kInPlaceAttempts
// times.
EFI_STATUS RewriteInPlace(VariableStore* store, VariableStore* temp) {
  FlashInterface* ops = store->Interface;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  for (int attempt = 0; attempt < kInPlaceAttempts; ++attempt) {
    status = ops->StartNewArea(ops, store->Begin, store->Size);
    // An image without a usable header was not erased: nothing to retry.
    if (status == EFI_UNSUPPORTED) return status;
    if (EFI_ERROR(status)) continue;
    InitStoreDescriptor(store);
    if (WriteSignaturesLast(ops, store, temp)) return EFI_SUCCESS;
    status = EFI_DEVICE_ERROR;
  }
  return status;
}

// The rewrite of a single area could not be completed, but power holds and
// content is whole in SMRAM: the image shows it, so nothing the store held is
// lost while the machine runs, and the next write to the store writes it to
// the flash again first (ResyncStore).
void KeepServingUnwritten(VariableStore* store, const UINT8* content) {
  std::memcpy(store->Begin, content, store->Size);
  NoteImageChange(store->Begin, store->Size);
  InitStoreDescriptor(store);
  ScanStoreEnd(store);
  gReclaim.UnwrittenStore = store;
}

}  // namespace

EFI_STATUS CommitCompactedImage(VariableStore* store, VariableStore* temp, CommitOutcome* outcome,
                                UnwrittenContent onFailure) {
  FlashInterface* ops = store->Interface;
  if (ops == nullptr) return EFI_UNSUPPORTED;
  // Records that reach into the GUID slots they index cannot be written as
  // two separate ranges (the boot-time half's image at start-up is one such
  // source): the store stays as it is.
  if (AddressOf(temp->UsedEnd) >
      AddressOf(temp->Begin) + temp->Size - static_cast<UINTN>(temp->GuidCount) * sizeof(EFI_GUID))
    return EFI_VOLUME_CORRUPTED;
  const bool inPlace = RewritesInPlace(ops);
  EFI_STATUS status;
  if (inPlace) {
    // What a failure leaves served: the content before the commit, so that
    // a refused request shows nothing of itself, or temp when that is the
    // content to keep (under the image's own area header, taken before the
    // rewrite touches it).
    UINT8* previous = nullptr;
    if (onFailure == UnwrittenContent::Previous) {
      previous = AcquireScratch(store->Size);
      if (previous == nullptr) return EFI_OUT_OF_RESOURCES;
      std::memcpy(previous, store->Begin, store->Size);
    } else {
      std::memcpy(temp->Begin, store->Begin, store->HeaderSize);
    }
    status = RewriteInPlace(store, temp);
    if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) KeepServingUnwritten(store, previous != nullptr ? previous : temp->Begin);
    if (previous != nullptr) ReleaseScratch(previous);
  } else {
    // The old area stays current until the new one is committed, and so does
    // the image that shows it: kept aside, it is put back should the flash no
    // longer read after a failure (a part dying mid-compaction).
    ScratchGuard old(store->Size);
    if (old) std::memcpy(old.get(), store->Begin, store->Size);
    status = WriteIntoSpareArea(store, temp);
    if (EFI_ERROR(status)) {
      // The old area is current again; the image may still show the
      // half-written new one. Read the current area back so lookups see what
      // flash holds.
      UINT32 headerSize = store->HeaderSize;
      if (!EFI_ERROR(ops->LoadArea(ops, store->Begin, store->Size, 1, &headerSize))) {
        store->HeaderSize = headerSize;
      } else if (old) {
        std::memcpy(store->Begin, old.get(), store->Size);
        NoteImageChange(store->Begin, store->Size);
      }
      InitStoreDescriptor(store);
      ScanStoreEnd(store);
    }
  }
  if (!EFI_ERROR(status) && gReclaim.UnwrittenStore == store) gReclaim.UnwrittenStore = nullptr;
  AfterImageChange(store);
  if (!EFI_ERROR(status) && outcome != nullptr)
    *outcome = inPlace ? CommitOutcome::RewrittenInPlace : CommitOutcome::Switched;
  return status;
}

EFI_STATUS ResyncStore(VariableStore* store, SyncOutcome* outcome) {
  if (store == nullptr || store->Interface == nullptr) return EFI_UNSUPPORTED;
  FlashInterface* ops = store->Interface;
  // An image whose rewrite could not be completed holds what the flash lacks:
  // it is written again before anything else.
  const bool unwritten = gReclaim.UnwrittenStore == store;
  const EFI_STATUS verified = unwritten ? EFI_VOLUME_CORRUPTED : ops->VerifyAreaState(ops, store->Begin);
  if (!EFI_ERROR(verified)) {
    if (outcome != nullptr) *outcome = SyncOutcome::InSync;
    return EFI_SUCCESS;
  }
  const bool mediaChanged = verified == EFI_MEDIA_CHANGED;

  VariableStore temp;
  EFI_STATUS status = CreateTempStore(&temp, store->Size, store->HeaderSize, store->StoreFlags);
  if (EFI_ERROR(status)) return status;
  std::memcpy(temp.Begin, store->Begin, store->Size);
  InitStoreDescriptor(&temp);
  ScanStoreEnd(&temp);

  UINT32 headerSize = store->HeaderSize;
  const EFI_STATUS loaded = ops->LoadArea(ops, store->Begin, store->Size, 0, &headerSize);
  if (EFI_ERROR(loaded)) {
    // The load may have stopped after it read another area into the image
    // (an adoption whose state writes failed). The image is read again as
    // the flash now chooses it, without repairing anything, and the
    // descriptor and the index follow it; what the old image held is put
    // back as below when the image now shows another area.
    headerSize = store->HeaderSize;
    if (!EFI_ERROR(ops->LoadArea(ops, store->Begin, store->Size, 1, &headerSize))) {
      store->HeaderSize = headerSize;
      InitStoreDescriptor(store);
      ScanStoreEnd(store);
      if (std::memcmp(store->Begin, temp.Begin, store->Size) != 0)
        mediaChanged ? CopyVariables(&temp, store, AnyHookAccepts, MergeKeepHooks, RunDefaultPostCopyHooks)
                     : CopyVariables(&temp, store, nullptr, nullptr, nullptr);
    } else {
      // The flash no longer reads at all: the image goes back to what it
      // showed, the last content read from or written to the flash.
      std::memcpy(store->Begin, temp.Begin, store->Size);
      NoteImageChange(store->Begin, store->Size);
      InitStoreDescriptor(store);
      ScanStoreEnd(store);
    }
    ReleaseTempStore(&temp);
    AfterImageChange(store);
    return loaded;
  }
  store->HeaderSize = headerSize;
  // The image shows the flash again; what it held beyond is in temp.
  if (unwritten) gReclaim.UnwrittenStore = nullptr;
  const bool merge = loaded != STATUS_STORE_REINITIALISED && mediaChanged;
  InitStoreDescriptor(store);
  ScanStoreEnd(store);

  status = merge ? CopyVariables(&temp, store, AnyHookAccepts, MergeKeepHooks, RunDefaultPostCopyHooks)
                 : CopyVariables(&temp, store, nullptr, nullptr, nullptr);
  if (EFI_ERROR(status)) {
    // The old image becomes the store's content again, so nothing it held is
    // lost, and stays served should that fail too.
    EFI_STATUS restored = CommitCompactedImage(store, &temp, nullptr, UnwrittenContent::Compacted);
    if (EFI_ERROR(restored)) status = restored;
  }
  ReleaseTempStore(&temp);
  AfterImageChange(store);
  if (EFI_ERROR(status)) return status;
  if (outcome != nullptr) *outcome = merge ? SyncOutcome::Adopted : SyncOutcome::Reinitialised;
  return EFI_SUCCESS;
}

bool AnyHookAccepts(const VOID* hookList, const CHAR16* name, const EFI_GUID* guid) {
  for (const SelectionHook* hook = static_cast<const SelectionHook*>(hookList); hook != nullptr && *hook != nullptr;
       ++hook)
    if ((*hook)(name, guid)) return true;
  return false;
}

EFI_STATUS RunPostCopyHooks(const PostCopyHook* list, CopyReadOperation read, CopyOperation copy) {
  for (const PostCopyHook* hook = list; hook != nullptr && *hook != nullptr; ++hook) {
    EFI_STATUS status = (*hook)(read, copy);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RunDefaultPostCopyHooks(CopyReadOperation read, CopyOperation copy) {
  return RunPostCopyHooks(PostCopyHooks, read, copy);
}

EFI_STATUS CopyBootOptions(CopyReadOperation read, CopyOperation copy) {
  // Any size the store can hold: the size is asked first, the list read
  // into a scratch buffer.
  UINTN size = 0;
  EFI_STATUS status = read(u"BootOrder", &GlobalVariableGuid, nullptr, &size, nullptr);
  if (status == EFI_NOT_FOUND) return EFI_SUCCESS;  // nothing to carry over
  if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS) return status;
  ScratchGuard order(size != 0 ? size : 1);
  if (!order) return EFI_OUT_OF_RESOURCES;
  status = read(u"BootOrder", &GlobalVariableGuid, nullptr, &size, order.get());
  if (EFI_ERROR(status)) return status;
  // The list was just read from the source, so it is there to copy; should
  // its data not be locatable after all, the carry-over fails.
  CopyOutcome copied = CopyOutcome::Copied;
  status = copy(u"BootOrder", &GlobalVariableGuid, &copied);
  if (EFI_ERROR(status)) return status;
  if (copied == CopyOutcome::Absent) return EFI_NOT_FOUND;
  if (copied == CopyOutcome::Unreadable) return EFI_ABORTED;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (UINTN i = 0; i < size / 2; ++i) {
    const UINT16 option = ReadU16(order.get() + 2 * i);
    // Four digits always make an 8-character name: no other length can arise.
    CHAR16 name[9] = {u'B', u'o', u'o', u't', 0, 0, 0, 0, 0};
    for (int d = 0; d < 4; ++d) name[4 + d] = static_cast<CHAR16>(kHex[(option >> (12 - 4 * d)) & 0xF]);
    // An option the list names but the source lacks is passed over.
    status = copy(name, &GlobalVariableGuid, &copied);
    if (EFI_ERROR(status)) return status;
    if (copied == CopyOutcome::Unreadable) return EFI_ABORTED;
  }
  return EFI_SUCCESS;
}

bool InNameList(const NameListEntry* list, const CHAR16* name, const EFI_GUID* guid) {
  for (const NameListEntry* row = list; row->Name != nullptr; ++row) {
    if (!GuidBytesEqual(&row->Guid, guid)) continue;
    if ((row->Name[0] == u'*' && row->Name[1] == 0) || Ucs2Equal(row->Name, name)) return true;
  }
  return false;
}

bool KeepPreserved(const CHAR16* name, const EFI_GUID* guid) { return InNameList(PreservedVariables, name, guid); }

bool KeepPreservedLimited(const CHAR16* name, const EFI_GUID* guid) {
  return !GuidBytesEqual(guid, &kPreservedNamespaceLimited) && InNameList(PreservedVariables, name, guid);
}

bool KeepVendor(const CHAR16* name, const EFI_GUID* guid) { return InNameList(VendorVariables, name, guid); }

bool KeepDefaulted(const CHAR16* name, const EFI_GUID* guid) {
  if (IsDefaultsVariable(name, guid)) return true;
  for (UINT32 i = 0; i < gStores.StoreCount; ++i) {
    const VariableStore& s = gStores.StoreTable[i];
    if ((s.StoreFlags & StoreDefaults) != 0 && FindInStore(name, guid, nullptr, &s) != nullptr) return true;
  }
  return false;
}

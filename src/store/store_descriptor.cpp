#include "store/store_descriptor.h"

#include "store/nvar_record.h"
#include "store/record_commit.h"
#include "store/store_table.h"

namespace {

struct StoreDescriptorState {
  // InitStoreDescriptor calls since load: an image may have been replaced
  // whole (adopted, reloaded, compacted) whenever this moved, even where its
  // descriptor's fields came out equal.
  UINT64 ImagesOpened = 0;
};
StoreDescriptorState gStoreDescriptor;

}  // namespace

void ResetStoreDescriptorState() { gStoreDescriptor = StoreDescriptorState{}; }
ModuleStateRecord StoreDescriptorStateRecord() { return StateRecordOf(gStoreDescriptor); }

UINT64 StoreImagesOpened() { return gStoreDescriptor.ImagesOpened; }

void InitStoreDescriptor(VariableStore* store) {
  if (store == nullptr) return;
  ++gStoreDescriptor.ImagesOpened;
  store->FirstRecord = store->Begin + store->HeaderSize;
  store->GuidCount = 0;
  store->LastWriteSize = 0;
  // The GUID table grows downwards from the last 16 bytes: in an image of 0x1000 bytes, index 0
  // lies at offset 0xFF0.
  store->GuidTableTop = PointerAt(AddressOf(store->Begin) + store->Size - sizeof(EFI_GUID));
  store->EnumCursor = nullptr;
  store->UsedEnd = store->Begin + store->Size;

  UINT8* first = FirstLiveRecord(store);
  if (first == store->FirstRecord) return;
  if (first != nullptr) {
    store->FirstRecord = first;
  } else if (!IsValidRecord(store->FirstRecord, store)) {
    store->UsedEnd = store->FirstRecord;
  }
  // Every record deleted: the descriptor stays; ScanStoreEnd settles UsedEnd.
}

void ScanStoreEnd(VariableStore* store) {
  if (store == nullptr) return;
  // The walk is bounded by the image, not by the UsedEnd found before, so a
  // second scan reads what the first one read.
  VariableStore whole = *store;
  whole.UsedEnd = store->Begin + store->Size;
  UINT8* record = store->FirstRecord;
  if (!IsValidRecord(record, &whole)) return;

  UINT8* last = record;
  UINT32 largestIndex = 0;
  for (; record != nullptr; record = NextRecord(record, &whole)) {
    last = record;
    UINT8 flags = RecordFlags(record);
    if ((flags & (InlineGuid | Continuation)) == 0 && record[NvarGuidOffset] > largestIndex)
      largestIndex = record[NvarGuidOffset];
  }
  store->GuidCount = static_cast<UINT16>(largestIndex + 1);
  store->LastWriteSize = RecordSize(last);
  store->UsedEnd = last + RecordSize(last);

  // An update whose link was torn by a power cut: the link points past its
  // record, where a later record could come to lie. UsedEnd stays on the
  // record, so the link points beyond the used space, and the tail reads
  // dirty: the next write compacts the store, which drops the link.
  if (LinkTornFor(last, &whole)) {
    store->UsedEnd = last;
    return;
  }

  // A write that stopped after the Size field leaves a torn record; the next
  // record goes behind it, since flash cannot be written over it.
  UINTN imageEnd = AddressOf(store->Begin) + store->Size;
  if (AddressOf(store->UsedEnd) + NvarSizeOffset + sizeof(UINT16) > imageEnd) return;
  UINT16 tornSize = RecordSize(store->UsedEnd);
  INTN freeBytes = static_cast<INTN>(AddressOf(store->GuidTableTop) - sizeof(EFI_GUID) * store->GuidCount -
                                     AddressOf(store->UsedEnd));
  if (tornSize != NvarErasedSize && static_cast<INTN>(tornSize) <= freeBytes) {
    store->LastWriteSize = static_cast<UINT16>(store->LastWriteSize + tornSize);
    store->UsedEnd += tornSize;
  }
}

VariableStore* OpenDefaultsStore(const CHAR16* name, const VariableStore* source, VariableStore* out) {
  if (name == nullptr || source == nullptr || out == nullptr) return nullptr;
  UINTN nameSize = 0;
  UINT8* record = FindInStore(name, &DefaultsGuid, &nameSize, source);
  if (record == nullptr) return nullptr;
  UINTN dataSize = 0;
  UINT8* data = LocateData(record, nameSize, source, &dataSize);
  if (data == nullptr) return nullptr;
  *out = VariableStore{};
  // The image is used in place, so out is good only while source's bytes stay where they are.
  out->Begin = data;
  out->Size = dataSize;
  out->HeaderSize = 0;
  out->Interface = nullptr;
  out->StoreFlags = StoreNonVolatile | StoreDefaults | StoreMayRepeat;
  InitStoreDescriptor(out);
  return out;
}

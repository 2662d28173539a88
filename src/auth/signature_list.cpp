// Signature lists of PK, KEK and the image-security databases. Every walk
// goes through NextSignatureList, whose header checks are made in 64 bits
// before any field past the fixed header is used: a list can neither claim
// bytes the payload does not hold nor stall the walk with a size of 0.
#include "auth/signature_list.h"

#include <cstring>

#include "asn1/scratch_heap.h"
#include "asn1/x509_certificate.h"
#include "uefi/unaligned.h"

namespace {

constexpr UINT64 kMaxPayloadSize = 0x30000;
// One entry of at least one data byte after the owner.
constexpr UINT64 kMinListSize = SignatureListFixedSize + SignatureDataOwnerSize + 1;
constexpr UINT64 kMaxListSize = 0x30000;

// The supported types, in the order they are searched.
constexpr EFI_GUID kSupportedTypes[] = {
    EfiCertX509Sha256Guid, EfiCertX509Sha384Guid, EfiCertX509Sha512Guid, EfiCertSha256Guid,
    EfiCertX509Guid,       EfiCertRsa2048Guid,    EfiCertRsa2048Sha256Guid, EfiCertRsa2048Sha1Guid,
    EfiCertExternalManagementGuid,
};

bool IsSupportedType(const EFI_GUID& type) {
  for (const EFI_GUID& t : kSupportedTypes)
    if (t == type) return true;
  return false;
}

// The rules of a list to be stored, beyond the walk's own.
EFI_STATUS CheckListToStore(const SignatureListView& list) {
  if (!IsSupportedType(list.Type)) return EFI_INVALID_PARAMETER;
  if (list.ListSize < kMinListSize || list.ListSize > kMaxListSize) return EFI_INVALID_PARAMETER;
  if (list.HeaderSize != 0) return EFI_INVALID_PARAMETER;
  if ((list.ListSize - SignatureListFixedSize) % list.SignatureSize != 0) return EFI_INVALID_PARAMETER;
  if (list.Type == EfiCertX509Guid) {
    // Every entry must be a certificate: an append drops the entries already
    // held, so any of them may end up first. The heap is emptied around each.
    const UINT8* entry = list.Entries;
    for (UINT64 i = 0; i < list.EntryCount; ++i, entry += list.SignatureSize) {
      ScratchHeapScope heap;
      if (ParseCertificate(entry + SignatureDataOwnerSize, list.SignatureSize - SignatureDataOwnerSize) == nullptr)
        return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

bool HoldsSignature(const UINT8* existing, UINT64 existingSize, const EFI_GUID& type, UINT32 signatureSize,
                    const UINT8* data) {
  const UINT64 dataSize = signatureSize - SignatureDataOwnerSize;
  SignatureListCursor cursor{existing, existingSize, 0};
  SignatureListView list;
  while (NextSignatureList(&cursor, &list)) {
    if (!(list.Type == type) || list.SignatureSize != signatureSize) continue;
    const UINT8* entry = list.Entries;
    for (UINT64 i = 0; i < list.EntryCount; ++i, entry += signatureSize)
      if (std::memcmp(entry + SignatureDataOwnerSize, data, dataSize) == 0) return true;
  }
  return false;
}

bool Overlap(const void* a, UINT64 aSize, const void* b, UINT64 bSize) {
  const UINTN x = AddressOf(a);
  const UINTN y = AddressOf(b);
  return x < y + bSize && y < x + aSize;
}

}  // namespace

bool NextSignatureList(SignatureListCursor* cursor, SignatureListView* list) {
  if (cursor->Data == nullptr || cursor->Offset >= cursor->Size) return false;
  const UINT64 left = cursor->Size - cursor->Offset;
  if (left < SignatureListFixedSize) return false;
  const UINT8* at = cursor->Data + cursor->Offset;
  const UINT64 listSize = ReadU32(at + SignatureListSizeOffset);
  const UINT64 headerSize = ReadU32(at + SignatureListHeaderSizeOffset);
  const UINT64 signatureSize = ReadU32(at + SignatureListSignatureSizeOffset);
  if (SignatureListFixedSize + headerSize > listSize || listSize > left) return false;
  if (signatureSize < SignatureDataOwnerSize) return false;
  std::memcpy(&list->Type, at + SignatureListTypeOffset, sizeof(EFI_GUID));
  list->List = at;
  list->ListSize = static_cast<UINT32>(listSize);
  list->HeaderSize = static_cast<UINT32>(headerSize);
  list->SignatureSize = static_cast<UINT32>(signatureSize);
  list->Entries = at + SignatureListFixedSize + headerSize;
  list->EntryCount = (listSize - SignatureListFixedSize - headerSize) / signatureSize;
  cursor->Offset += listSize;
  return true;
}

EFI_STATUS ValidateSignatureLists(const VOID* payload, UINTN payloadSize, UINTN* listCount) {
  if (payload == nullptr || payloadSize == 0 || payloadSize > kMaxPayloadSize) return EFI_SECURITY_VIOLATION;
  SignatureListCursor cursor{BytePtr(payload), payloadSize, 0};
  SignatureListView list;
  UINTN count = 0;
  for (;;) {
    const UINT64 offset = cursor.Offset;
    if (!NextSignatureList(&cursor, &list)) {
      if (SignatureListsAtEnd(cursor)) break;
      // A first list that claims more bytes than there are leaves nothing to
      // store; anything else that is not a whole list is a bad list, also
      // after valid ones: stray bytes would turn into the header of the list
      // a later append puts behind them.
      const UINT64 left = payloadSize - offset;
      const bool claimsTooMuch =
          left < SignatureListFixedSize || ReadU32(BytePtr(payload) + offset + SignatureListSizeOffset) > left;
      if (count == 0 && claimsTooMuch) {
        if (listCount != nullptr) *listCount = 0;
        return EFI_SECURITY_VIOLATION;
      }
      return EFI_INVALID_PARAMETER;
    }
    const EFI_STATUS status = CheckListToStore(list);
    if (EFI_ERROR(status)) return status;
    ++count;
  }
  if (listCount != nullptr) *listCount = count;
  return EFI_SUCCESS;
}

DedupOutcome RemoveDuplicateSignatures(VOID* payload, UINTN* payloadSize, const VOID* existingData,
                                       UINTN existingDataSize) {
  if (payload == nullptr || payloadSize == nullptr) return DedupOutcome::SomethingLeft;
  if (existingData == nullptr || existingDataSize == 0 ||
      Overlap(payload, *payloadSize, existingData, existingDataSize))
    return DedupOutcome::SomethingLeft;
  UINT8* data = BytePtr(payload);
  const UINT8* existing = BytePtr(existingData);
  UINT64 size = *payloadSize;

  // Cuts count bytes at offset out of the payload.
  auto cut = [&](UINT64 offset, UINT64 count) {
    std::memmove(data + offset, data + offset + count, size - offset - count);
    size -= count;
  };

  SignatureListCursor cursor{data, size, 0};
  SignatureListView list;
  while (NextSignatureList(&cursor, &list)) {
    const UINT64 listOffset = static_cast<UINT64>(list.List - data);
    const UINT32 signatureSize = list.SignatureSize;
    UINT64 listSize = list.ListSize;
    UINT64 entryOffset = listOffset + SignatureListFixedSize + list.HeaderSize;
    UINT64 kept = 0;
    for (UINT64 i = 0; i < list.EntryCount; ++i) {
      if (HoldsSignature(existing, existingDataSize, list.Type, signatureSize,
                         data + entryOffset + SignatureDataOwnerSize)) {
        cut(entryOffset, signatureSize);
        listSize -= signatureSize;
      } else {
        entryOffset += signatureSize;
        ++kept;
      }
    }
    if (list.EntryCount > 0 && kept == 0) {
      // A list left without entries is dropped whole: an append of nothing
      // new must leave nothing to write.
      cut(listOffset, listSize);
      cursor.Offset = listOffset;
    } else {
      WriteU32(data + listOffset + SignatureListSizeOffset, static_cast<UINT32>(listSize));
      cursor.Offset = listOffset + listSize;
    }
    cursor.Size = size;
  }
  *payloadSize = size;
  return size == 0 ? DedupOutcome::NothingLeft : DedupOutcome::SomethingLeft;
}

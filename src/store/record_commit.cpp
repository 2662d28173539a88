#include "store/record_commit.h"

#include <cstring>

#include "store/nvar_record.h"
#include "uefi/unaligned.h"

namespace {

constexpr UINT8 SignatureBytes[4] = {'N', 'V', 'A', 'R'};
constexpr UINT8 NoKeyHash[NvarKeyHashSize] = {};

UINT8* ComposeBytes(UINT8* at, const VOID* source, UINTN size) {
  if (size != 0) std::memmove(at, source, size);
  return at + size;
}

UINT16 NameChar(const CHAR16* name, UINTN index) { return ReadU16(BytePtr(name) + index * sizeof(CHAR16)); }

// Composes the whole record in the image at record, Signature erased.
void Compose(UINT8* record, const RecordPlan& plan) {
  // The signature stays erased until the rest of the record is on flash.
  WriteU32(record + NvarSignatureOffset, 0xFFFFFFFF);
  WriteU16(record + NvarSizeOffset, static_cast<UINT16>(plan.Total));
  WriteU24(record + NvarNextOffset, NvarLastLink);
  record[NvarFlagsOffset] = plan.Flags;
  UINT8* p = record + NvarHeaderSize;
  if ((plan.Flags & Continuation) == 0) {
    if ((plan.Flags & InlineGuid) != 0) {
      p = ComposeBytes(p, plan.Guid, sizeof(EFI_GUID));
    } else {
      *p++ = plan.GuidIndex;
    }
    if ((plan.Flags & OneByteName) != 0) {
      for (UINTN i = 0; i <= plan.NameChars; ++i) *p++ = static_cast<UINT8>(NameChar(plan.Name, i));
    } else {
      p = ComposeBytes(p, plan.Name, (plan.NameChars + 1) * sizeof(CHAR16));
    }
  }
  p = ComposeBytes(p, plan.Prefix, plan.PrefixSize);
  p = ComposeBytes(p, plan.Data, plan.DataSize);
  if (plan.TrailerSize != 0) {
    p[NvarTrailerFlagsOffset] = plan.TrailerFlags;
    WriteU64(p + NvarTimeStampOffset, plan.TimeStamp);
    if (plan.TrailerSize >= NvarKeyHashOffset + NvarKeyHashSize + NvarTrailerSizeFieldSize)
      std::memcpy(p + NvarKeyHashOffset, plan.KeyHash != nullptr ? plan.KeyHash : NoKeyHash, NvarKeyHashSize);
    WriteU16(p + plan.TrailerSize - NvarTrailerSizeFieldSize, static_cast<UINT16>(plan.TrailerSize));
  }
}

bool Program(FlashInterface* io, UINT8* at, UINTN size, const UINT8* source) {
  return io->WriteRange(io, at, size, source) != FALSE;
}

}  // namespace

EFI_STATUS CommitRecord(VariableStore* store, const RecordPlan& plan) {
  FlashInterface* io = store->Interface;
  if (io == nullptr) return EFI_UNSUPPORTED;
  UINT8* record = store->UsedEnd;
  UINT8* composedEnd = record;
  // Recovery judges reachability from the head until the link is tried.
  UINT8* chainStart = plan.ChainHead != nullptr ? plan.ChainHead : record;

  bool ok = io->BeginWrite(io, store->Begin, store->Size) != FALSE;
  if (ok && plan.NewGuidSlot) {
    UINT8* slot = GuidTableSlot(store, store->GuidCount);
    // Counted whether or not the program succeeds: a slot that may hold part
    // of a GUID is never offered again.
    ++store->GuidCount;
    ok = slot != nullptr && Program(io, slot, sizeof(EFI_GUID), BytePtr(plan.Guid));
  }
  if (ok) {
    // Composed in place at UsedEnd and programmed from there.
    Compose(record, plan);
    composedEnd = record + plan.Total;
    ok = Program(io, record, plan.Total, record);
    if (ok) ok = Program(io, record + NvarSignatureOffset, sizeof SignatureBytes, SignatureBytes);
    if (ok && plan.LinkFrom != nullptr) {
      UINT8 link[3];
      WriteU24(link, static_cast<UINT32>(record - plan.LinkFrom));
      chainStart = plan.LinkFrom;
      ok = Program(io, plan.LinkFrom + NvarNextOffset, sizeof link, link);
    }
  }
  io->EndWrite(io, store->Begin, store->Size);

  if (ok) {
    store->UsedEnd += plan.Total;
    store->LastWriteSize = static_cast<UINT16>(plan.Total);
    return EFI_SUCCESS;
  }
  RecoverFailedWrite(store, composedEnd, plan.Total, chainStart);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS CommitDeletion(VariableStore* store, UINT8* record) {
  if (store == nullptr || record == nullptr) return EFI_INVALID_PARAMETER;
  FlashInterface* io = store->Interface;
  if (io == nullptr) return EFI_UNSUPPORTED;
  // Deleting clears one bit of the head's Flags: flash can do that in place.
  UINT8* flags = record + NvarFlagsOffset;
  if (!io->BeginWrite(io, flags, 1)) return EFI_DEVICE_ERROR;
  const UINT8 cleared = static_cast<UINT8>(*flags & ~Live);
  const bool ok = Program(io, flags, 1, &cleared);
  io->EndWrite(io, flags, 1);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

void RecoverFailedWrite(VariableStore* store, UINT8* end, UINTN total, UINT8* chainStart) {
  if (store == nullptr) return;
  UINT8* at = store->UsedEnd;
  if (AddressOf(end) <= AddressOf(at)) return;
  const UINTN composed = static_cast<UINTN>(end - at);

  if (composed >= NvarSizeOffset + sizeof(UINT16) && RecordSize(at) == total) {
    // An unsigned record is skipped by every reader and dropped by a
    // compaction; the next record goes behind it. Not so at the store's
    // first record: a store whose first record is not valid reads as empty,
    // so records behind it would vanish at the next start. UsedEnd stays on
    // it, a tail StoreTailIsClean rejects, and the next write compacts.
    if (RecordSignature(at) != NvarSignature) {
      if (at == store->FirstRecord) return;
      store->UsedEnd = at + total;
      store->LastWriteSize = 0;
      return;
    }
    // Signed: it belongs to the store only when its chain reaches it, which
    // is judged as if the used space already ended behind it. A torn link
    // points past it: UsedEnd stays on the record, so the link points beyond
    // the used space until the compaction that the dirty tail asks for.
    VariableStore grown = *store;
    grown.UsedEnd = at + total;
    if (LastOfChain(chainStart, &grown) == at) {
      store->UsedEnd = at + total;
      store->LastWriteSize = 0;
      return;
    }
    store->LastWriteSize = static_cast<UINT16>(total);
    return;
  }

  for (UINT8* p = at; p < end; ++p) {
    if (*p != 0xFF) {
      store->UsedEnd = p;
      store->LastWriteSize = static_cast<UINT16>(total);
      return;
    }
  }
}

bool LinkTornFor(UINT8* record, const VariableStore* store) {
  if (record == nullptr || store == nullptr || !IsValidRecord(record, store)) return false;
  if ((RecordFlags(record) & Continuation) == 0) return false;
  // Links only point forward, so only records below it can reach it; the
  // deleted records before FirstRecord count too.
  bool torn = false;
  UINT8* start = store->Begin + store->HeaderSize;
  for (UINT8* r = IsValidRecord(start, store) ? start : NextRecord(start, store);
       r != nullptr && AddressOf(r) < AddressOf(record); r = NextRecord(r, store)) {
    if (RecordNext(r) == NvarLastLink) continue;
    if (AddressOf(r) + RecordNext(r) == AddressOf(record)) return false;
    if (NextLink(r, store) == nullptr) torn = true;
  }
  return torn;
}

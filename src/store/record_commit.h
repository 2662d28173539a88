// The one place that programs record bytes into a store. A record is
// described by a plan (its flags, GUID form, name, data and trailer, and for
// a Continuation record the chain link that adopts it) and committed by
// CommitRecord in the order every reader of the format relies on
// (docs/format.md, "The order of writes"):
//   1. a new GUID into its GuidTable slot;
//   2. the whole record, composed in place at UsedEnd, with its Signature
//      still erased;
//   3. the Signature;
//   4. for a Continuation record, the three Next bytes of the chain's last
//      link.
// A power cut or a failed program at any step leaves a store that reads the
// old value or the new one. CommitDeletion, the only other program of record
// bytes, clears the Live bit of a head record.
//
// A link can be torn: a cut while Next is programmed leaves some of its bits
// erased, so Next holds the true offset plus some power-of-two bits and
// points past the record written for it. Such a link must never be
// followed, then or later, or a record written there afterwards (of any
// variable) would join the chain. The record written for it is then the
// last record of the store and no link reaches it; RecoverFailedWrite (in
// the running driver) and LinkTornFor (when a store is opened)
// leave UsedEnd on it, so the torn link points beyond the used space and the
// next write compacts the store, which drops the link.
#pragma once

#include "store/store_interface.h"
#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"

// The bytes of one record to append at UsedEnd, in composition order:
// header, GUID field and name (head records only), prefix, data, trailer.
struct RecordPlan {
  UINT8 Flags = 0;
  UINTN Total = 0;  // the whole record; at most 0xFFFE
  // Head records: the GUID, stored inline or as GuidIndex (NewGuidSlot: the
  // GUID goes into GuidTable slot GuidCount first), and the name, one byte
  // per character (OneByteName in Flags) or UCS-2.
  const EFI_GUID* Guid = nullptr;
  UINT8 GuidIndex = 0;
  bool NewGuidSlot = false;
  const CHAR16* Name = nullptr;
  UINTN NameChars = 0;  // characters before the terminator
  // The data: Prefix (the current data repeated by an append) before Data.
  const VOID* Prefix = nullptr;
  UINTN PrefixSize = 0;
  const VOID* Data = nullptr;
  UINTN DataSize = 0;
  // The trailer (TrailerSize 0: none): TrailerFlags, TimeStamp, and KeyHash
  // when the trailer is large enough to hold one (null: zeros).
  UINTN TrailerSize = 0;
  UINT8 TrailerFlags = 0;
  UINT64 TimeStamp = 0;
  const UINT8* KeyHash = nullptr;
  // Continuation records: the chain's head and its last link, whose Next is
  // programmed once the record is signed. Null for a head record.
  UINT8* ChainHead = nullptr;
  UINT8* LinkFrom = nullptr;
};

// Programs plan at UsedEnd of store through the store's Interface, in the
// order above. The caller has checked that the record fits, that its bytes
// (and a new GUID slot) read erased and, for a Continuation record, that
// LinkFrom's Next is erased and the distance fits 24 bits.
//   EFI_SUCCESS       the record is signed (and linked); UsedEnd moves behind
//                     it and LastWriteSize is its size
//   EFI_UNSUPPORTED   the store has no Interface; nothing written
//   EFI_DEVICE_ERROR  BeginWrite or a program failed; RecoverFailedWrite has
//                     placed UsedEnd and LastWriteSize by what the image shows
//                     (a failed GuidTable program leaves GuidCount one higher)
EFI_STATUS CommitRecord(VariableStore* store, const RecordPlan& plan);

// Deletes the variable whose head record is record: one program of its
// Flags byte with Live cleared.
//   EFI_SUCCESS            Live is clear (in flash and image)
//   EFI_INVALID_PARAMETER  store or record is missing
//   EFI_UNSUPPORTED        the store has no Interface
//   EFI_DEVICE_ERROR       BeginWrite or the program failed; the image shows
//                          what the flash holds
EFI_STATUS CommitDeletion(VariableStore* store, UINT8* record);

// After a failed write, whose bytes the image shows exactly as the flash holds
// them, repositions UsedEnd and LastWriteSize. end is the end of the bytes
// composed at UsedEnd (UsedEnd itself when nothing was), total the record's
// size, chainStart the record from which the new one would be reached (the
// head, or the last link once the link write was tried).
//   - nothing composed, or nothing of it reached the image: unchanged;
//   - a record of that size without a signature at the store's FirstRecord:
//     unchanged (the tail is left damaged, so the next write compacts);
//   - a record of that size without a signature, or signed and reachable as
//     the chain's last link: UsedEnd moves behind it, LastWriteSize 0;
//   - a signed record not reachable from chainStart (its link is torn, or
//     was never programmed): LastWriteSize = total, UsedEnd stays on it;
//   - other leftover bytes: UsedEnd moves to the first of them,
//     LastWriteSize = total.
// The last two leave a tail that StoreTailIsClean rejects. A null store is ignored.
void RecoverFailedWrite(VariableStore* store, UINT8* end, UINTN total, UINT8* chainStart);

// Whether record, a valid record of store, is a Continuation record that no
// record links to while some record below it holds a Next that is no link
// (neither the last-link mark nor leading to a valid Continuation record):
// the update whose link a power cut tore. A record whose link was never
// programmed at all is harmless (its chain's end can still take a link) and
// does not count. A store is scanned for it once, when it is opened. False
// for a head record or a null argument.
bool LinkTornFor(UINT8* record, const VariableStore* store);

// The NVAR record format and the primitives every reader and writer of a
// store image shares. The format itself (record fields, flags, trailer,
// chains, the GUID table) is docs/format.md; this header pins its constants.
// Records are packed back to back at any byte address, so every field is
// read through the unaligned helpers. Each test of a record is bounded by the
// UsedEnd of the store that holds it: nothing at or beyond UsedEnd is ever
// treated as a record.
#pragma once

#include "store/variable_store.h"
#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/unaligned.h"

// --- NvarHeader ---------------------------------------------------------------

// The first 10 bytes of every record. All members are bytes, so the layout
// has no padding and may sit at any address; read it through the accessors.
struct NvarHeader {
  UINT8 Signature[4];  // "NVAR"
  UINT8 Size[2];       // whole record: header, name, data and trailer
  UINT8 Next[3];       // offset to the next link of the chain; NvarLastLink = none
  UINT8 Flags;
};
static_assert(sizeof(NvarHeader) == 10);
static_assert(alignof(NvarHeader) == 1);
static_assert(offsetof(NvarHeader, Signature) == 0);
static_assert(offsetof(NvarHeader, Size) == 4);
static_assert(offsetof(NvarHeader, Next) == 6);
static_assert(offsetof(NvarHeader, Flags) == 9);

inline constexpr UINT32 NvarSignature = 0x5241564E;  // "NVAR" read as a u32
inline constexpr UINTN NvarSignatureOffset = offsetof(NvarHeader, Signature);
inline constexpr UINTN NvarSizeOffset = offsetof(NvarHeader, Size);
inline constexpr UINTN NvarNextOffset = offsetof(NvarHeader, Next);
inline constexpr UINTN NvarFlagsOffset = offsetof(NvarHeader, Flags);
inline constexpr UINTN NvarHeaderSize = sizeof(NvarHeader);

inline constexpr UINT32 NvarLastLink = 0xFFFFFF;  // Next of the last link of a chain
inline constexpr UINT16 NvarMinSize = 11;
inline constexpr UINT16 NvarMaxSize = 0xFFFE;
inline constexpr UINT16 NvarErasedSize = 0xFFFF;  // what Size reads in erased space

// Layout after the header.
inline constexpr UINTN NvarGuidOffset = 10;             // GUID field of a head record
inline constexpr UINTN NvarInlineNameOffset = 26;       // name after a 16-byte GUID
inline constexpr UINTN NvarIndexedNameOffset = 11;      // name after a 1-byte GUID index
inline constexpr UINTN NvarContinuationDataOffset = 10;  // data of a Continuation record

// Flags bits.
inline constexpr UINT8 RuntimeAccess = 0x01;
inline constexpr UINT8 OneByteName = 0x02;
inline constexpr UINT8 InlineGuid = 0x04;
inline constexpr UINT8 Continuation = 0x08;
inline constexpr UINT8 HasTrailer = 0x10;
inline constexpr UINT8 HardwareErrorRecord = 0x20;
inline constexpr UINT8 Authenticated = 0x40;
inline constexpr UINT8 Live = 0x80;
inline constexpr UINT8 NvarErasedFlags = 0xFF;

// --- NvarTrailer --------------------------------------------------------------
// The trailer ends the record; its last two bytes are TrailerSize, its first
// byte TrailerFlags. Readers locate it through TrailerSize alone.

inline constexpr UINTN NvarTrailerFlagsOffset = 0;  // from the trailer start
inline constexpr UINTN NvarTimeStampOffset = 1;
inline constexpr UINTN NvarTimeStampSize = 8;
inline constexpr UINTN NvarKeyHashOffset = 9;
inline constexpr UINTN NvarKeyHashSize = 32;
inline constexpr UINTN NvarTrailerSizeFieldSize = 2;
// The smallest trailer: TrailerFlags and TrailerSize.
inline constexpr UINT16 NvarMinTrailerSize = 3;
// The forms this driver writes.
inline constexpr UINT16 NvarAuthHeadTrailerSize = 43;          // flags, time stamp, key hash, size
inline constexpr UINT16 NvarAuthContinuationTrailerSize = 11;  // flags, time stamp, size

// TrailerFlags bits.
inline constexpr UINT8 ChecksumPresent = 0x01;
inline constexpr UINT8 TrailerAuthMask = 0x30;  // the UEFI authentication attribute bits

// --- Field access -------------------------------------------------------------
// The caller guarantees the header bytes are readable (the record starts at
// least NvarHeaderSize bytes below the end of its image).

inline UINT32 RecordSignature(const UINT8* record) { return ReadU32(record + NvarSignatureOffset); }
inline UINT16 RecordSize(const UINT8* record) { return ReadU16(record + NvarSizeOffset); }
inline UINT32 RecordNext(const UINT8* record) { return ReadU24(record + NvarNextOffset); }
inline UINT8 RecordFlags(const UINT8* record) { return record[NvarFlagsOffset]; }

// Trailer access; the whole record must be readable (a valid record is).
// TrailerSize of a record with HasTrailer; 0 without one, or when the value
// does not describe a trailer that fits between the header and the record end
// (the trailer cannot then be located).
UINT16 RecordTrailerSize(const UINT8* record);
// First byte of the trailer; null when RecordTrailerSize is 0.
const UINT8* RecordTrailer(const UINT8* record);
// TrailerFlags; 0 when the record has no locatable trailer.
UINT8 RecordTrailerFlags(const UINT8* record);
// The 8 TimeStamp bytes; null when the trailer is too short to hold them.
const UINT8* RecordTimeStamp(const UINT8* record);
// The 32 KeyHash bytes; null when the trailer is too short to hold them.
const UINT8* RecordKeyHash(const UINT8* record);

// Offset of the name in a head record: after the inline GUID or the index.
inline UINTN RecordNameOffset(const UINT8* record) {
  return (RecordFlags(record) & InlineGuid) != 0 ? NvarInlineNameOffset : NvarIndexedNameOffset;
}
// Stored size in bytes of a head record's name, terminator included
// (characters + 1 for OneByteName, 2 x (characters + 1) for UCS-2); 0 for a
// Continuation record or when the terminator does not lie inside the record.
UINTN StoredNameSize(const UINT8* record);
// The 16 bytes of a head record's vendor GUID: inline, or the GuidTable slot
// of store. Null for a Continuation record, an inline GUID that runs past
// the record end, or a slot outside the image.
const UINT8* RecordGuid(const UINT8* record, const VariableStore* store);
// Address of GuidTable slot index of store (GuidTableTop - 16 x index), or
// null when that lies outside the image.
UINT8* GuidTableSlot(const VariableStore* store, UINT32 index);

// --- Primitives ---------------------------------------------------------------

// Whether record is a valid record of store: signature, Flags not erased,
// 11 <= Size <= 0xFFFE, record inside UsedEnd, and for a live record with a
// checksummed trailer a zero sum. Next is not part of validity: it is written
// after the signature and may be torn; LastOfChain treats a Next that leads
// nowhere as the end of the chain. A null record or store is not valid.
bool IsValidRecord(const UINT8* record, const VariableStore* store);

// Two's complement of the 8-bit sum of Size, Flags and every byte from offset
// 10 to the record end, so 0 means correct; 0 as well when the record has no
// trailer or its TrailerFlags lack ChecksumPresent. The record's Size bytes
// must be readable.
UINT8 RecordChecksum(const UINT8* record);

// The record that the Next of record, a valid record, links to: a valid
// Continuation record that Next reaches inside [Size, UsedEnd - record].
// Null for the last-link mark and for a Next that leads anywhere else (a
// torn or damaged offset).
UINT8* NextLink(UINT8* record, const VariableStore* store);

// The last link of the chain that starts at record: links are followed while
// Next lies in [Size, UsedEnd - record] and reaches a valid Continuation
// record, so a torn or out-of-range link, or one onto a head record, leaves
// the record before it current. Null when record itself is not valid.
UINT8* LastOfChain(UINT8* record, const VariableStore* store);

// The current data of the variable whose head record is head: the data of
// the last valid link. nameSize is the head's stored name size in bytes.
// Null when head is not valid or the link's trailer and name leave no room
// for data; *dataSize (when asked) receives the data size otherwise.
UINT8* LocateData(UINT8* head, UINTN nameSize, const VariableStore* store, UINTN* dataSize);

// The next valid record in physical order after record, stepping over torn
// records of sane size; null at UsedEnd or at a record whose Size cannot be
// stepped over.
UINT8* NextRecord(UINT8* record, const VariableStore* store);
// The next live head record after record; null when there is none.
UINT8* NextLiveRecord(UINT8* record, const VariableStore* store);
// The first live head record of store, at or after FirstRecord; a record there
// that is not valid is stepped over as NextRecord steps over torn records.
// Null when there is none.
UINT8* FirstLiveRecord(const VariableStore* store);

// The UEFI attributes of the variable whose head record is head.
//   EFI_SUCCESS            *attributes = 0x2 (0x6 with RuntimeAccess), + 0x1 for a
//                          StoreNonVolatile store, + 0x8 with HardwareErrorRecord,
//                          + the trailer's authentication bits with Authenticated
//   EFI_INVALID_PARAMETER  an argument is missing, or head is a Continuation record
EFI_STATUS RecordAttributes(const UINT8* head, const VariableStore* store, UINT32* attributes);

// Signature lists: the payload of PK, KEK and the image-security databases.
// Every walk over stored or submitted lists goes through NextSignatureList,
// which checks each list header against the bytes left before anything of
// the list is read, so that a crafted or damaged list can neither stall a
// walk nor send it past the variable.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/image_authentication.h"
#include "uefi/status.h"

// One list of a payload as a walk sees it; every pointer lies inside the
// payload that the cursor was made over.
struct SignatureListView {
  EFI_GUID Type;              // SignatureType, copied out of the list
  const UINT8* List;          // the list's first byte
  UINT32 ListSize;            // SignatureListSize
  UINT32 HeaderSize;          // SignatureHeaderSize
  UINT32 SignatureSize;       // one entry: owner GUID + SignatureData
  const UINT8* Entries;       // first entry (List + 28 + HeaderSize)
  UINT64 EntryCount;          // whole entries in the list
};

struct SignatureListCursor {
  const UINT8* Data = nullptr;
  UINT64 Size = 0;
  UINT64 Offset = 0;  // next list starts here
};

// Advances the cursor over one list. Returns true with *list filled when the
// bytes left hold a list with: bytes left >= 28, 28 + SignatureHeaderSize <=
// SignatureListSize <= bytes left, SignatureSize >= 16 (all in 64-bit
// arithmetic). Returns false, leaving the cursor where it was, at the end of
// the data or at the first list that breaks a rule; AtEnd tells the two apart.
bool NextSignatureList(SignatureListCursor* cursor, SignatureListView* list);
inline bool SignatureListsAtEnd(const SignatureListCursor& cursor) { return cursor.Offset == cursor.Size; }

// Checks a payload to be stored in PK, KEK or a database: it must be exactly
// a sequence of valid lists (nothing after the last one). The payload is not
// changed.
//   EFI_SUCCESS             every list is valid; *listCount (when given)
//                           receives their number
//   EFI_INVALID_PARAMETER   a list of an unsupported type, a list that breaks
//                           a layout or size rule, bytes after the last whole
//                           list, or an X.509 list with an entry that does
//                           not parse as a certificate
//   EFI_SECURITY_VIOLATION  no payload, an empty one or one above 0x30000
//                           bytes, or a first list that claims more bytes than
//                           there are (*listCount, when given, receives 0)
EFI_STATUS ValidateSignatureLists(const VOID* payload, UINTN payloadSize, UINTN* listCount);

// Removes from an append's payload every signature that existingData already
// holds (same SignatureType, same SignatureSize, same SignatureData; owners
// are not compared), and every list left without entries; edits the payload
// in place and lowers *payloadSize. The existing data is walked up to its
// first list that breaks the walk's rules. It cannot fail; it answers what
// is left:
//   DedupOutcome::SomethingLeft  something of the payload is left, or there is
//                                nothing to compare with (no payload, no
//                                existing data, or it overlaps the payload):
//                                the payload is then untouched
//   DedupOutcome::NothingLeft    nothing of the payload is left (the append
//                                adds nothing new)
enum class DedupOutcome : UINT8 { SomethingLeft, NothingLeft };
DedupOutcome RemoveDuplicateSignatures(VOID* payload, UINTN* payloadSize, const VOID* existingData,
                                       UINTN existingDataSize);

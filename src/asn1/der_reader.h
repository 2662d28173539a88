// ASN.1 DER read one element at a time. Everything read here comes from
// outside (a certificate in a key write), so every length is checked against
// the bytes that are left before a byte of it is read. Readers return 0 on
// success and -1 on failure.
#pragma once

#include "uefi/base.h"

// One element header. For a universal type the reader checks the
// constructed bit itself (DER fixes it per type); Constructed is kept for the
// tagged fields whose form only the caller knows.
struct DerElement {
  const UINT8* Value;  // first content byte
  UINT8 Class;         // identifier bits 7-6: 0 universal, 1 application, 2 context-specific, 3 private
  UINT8 Constructed;   // identifier bit 5
  UINT32 Tag;
  UINT32 Length;       // content bytes
};

inline constexpr UINT8 DerClassUniversal = 0;
inline constexpr UINT8 DerClassContext = 2;
inline constexpr UINT32 DerTagBoolean = 1;
inline constexpr UINT32 DerTagInteger = 2;
inline constexpr UINT32 DerTagBitString = 3;
inline constexpr UINT32 DerTagOctetString = 4;
inline constexpr UINT32 DerTagOid = 6;
inline constexpr UINT32 DerTagUtcTime = 23;
inline constexpr UINT32 DerTagGeneralizedTime = 24;
inline constexpr UINT32 DerTagSequence = 16;
inline constexpr UINT32 DerTagSet = 17;

inline bool IsUniversal(const DerElement& e, UINT32 tag) { return e.Class == DerClassUniversal && e.Tag == tag; }
// The byte after the element's content.
inline const UINT8* DerEnd(const DerElement& e) { return e.Value + e.Length; }

inline constexpr UINTN OidMaxArcs = 20;
struct OidArcs {
  UINT32 Arc[OidMaxArcs];
  UINT64 Count;
  // Set when an arc does not fit in 32 bits (valid DER, but no OID this
  // driver knows has one): such an arc is held as 0xFFFFFFFF and the OID
  // equals no other.
  UINT8 Oversized;
};

// Reads the element header at data within size bytes.
//   0   *element filled; its content lies within the size bytes
//   -1  no byte, a high tag number or length cut short, a header that is not
//       DER (a high tag number below 31, over 32 bits or with a leading 0x80
//       byte; the indefinite length 0x80; a long-form length with a leading
//       zero byte or below 0x80; more than four length bytes), content longer
//       than what is left, or a universal element whose form or content DER
//       does not allow: SEQUENCE or SET not constructed, a primitive type
//       (BOOLEAN, INTEGER, BIT STRING, OCTET STRING, NULL, OBJECT IDENTIFIER,
//       the strings and times) constructed, tag 0 (end-of-contents, which
//       only the indefinite form has), a BOOLEAN other than one byte of 0x00
//       or 0xFF, an INTEGER or ENUMERATED that is empty or has a redundant
//       leading byte, a BIT STRING that is empty or has more than 7 unused
//       bits, a NULL with content, an OBJECT IDENTIFIER that is empty, ends
//       inside a number or has a number with a leading 0x80 byte
// *element is cleared first, so it is empty after a failure.
int ReadDerElement(const UINT8* data, UINT64 size, DerElement* element);

// Decodes OBJECT IDENTIFIER contents into arcs (base-128 numbers; the first
// number gives two arcs). Empty contents give no arc. An arc over 32 bits is
// held as 0xFFFFFFFF with Oversized set.
//   0   *arcs filled
//   -1  a number cut short or with a leading 0x80 byte, or more than 20 arcs
int DecodeOid(const UINT8* content, UINT64 size, OidArcs* arcs);

// Checks that element is a non-empty universal OBJECT IDENTIFIER, points
// *next at the byte after it and decodes it.
//   0   *arcs and *next filled
//   -1  not such an element, or DecodeOid failed
int ReadOid(OidArcs* arcs, const UINT8** next, const DerElement& element);

// The flag bits of a BIT STRING content: named bit n of the string is bit n
// of the result. The unused bits that the first byte counts (up to 7) are
// not flags, even when set; bits past 31 are not read.
UINT32 ReadBitFlags(const UINT8* content, UINT64 size);

// True when arcs are exactly the count arcs given (never for an oversized OID).
bool OidEquals(const OidArcs& arcs, const UINT32* expected, UINT64 count);

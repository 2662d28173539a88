#include "asn1/der_reader.h"

#include <cstring>

namespace {

// One base-128 number (bytes with bit 7 set continue it) at *at. DER writes
// it in the fewest bytes, so a first byte of 0x80 (a leading zero group) is
// refused. The value is gathered in 64 bits; *oversized is set when it does
// not fit in 32, and *value is then 0xFFFFFFFF. Cut short by the end of the
// bytes, or a leading zero group: -1.
int TakeBase128(const UINT8* data, UINT64 size, UINT64* at, UINT32* value, bool* oversized) {
  if (*at < size && data[*at] == 0x80) return -1;
  UINT64 v = 0;
  bool wide = false;
  for (;;) {
    if (*at >= size) return -1;
    const UINT8 b = data[(*at)++];
    if (v > (UINT64{0xFFFFFFFF} >> 7)) wide = true;  // the next shift leaves 32 bits
    if (!wide) v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  *oversized = wide;
  *value = wide ? 0xFFFFFFFF : static_cast<UINT32>(v);
  return 0;
}

// The universal types whose encoding DER fixes: their form (primitive or
// constructed) and the content rules that give each value one encoding.
bool UniversalFormIsDer(const DerElement& e) {
  const UINT8* v = e.Value;
  const UINT32 n = e.Length;
  switch (e.Tag) {
    case 0:  // end-of-contents: only the indefinite form has it
      return false;
    case DerTagSequence:
    case DerTagSet:
      return e.Constructed != 0;
    case DerTagBoolean:
      return e.Constructed == 0 && n == 1 && (v[0] == 0x00 || v[0] == 0xFF);
    case DerTagInteger:
    case 10:  // ENUMERATED
      // Two's complement in the fewest bytes: no leading 00 before a byte
      // below 0x80, no leading FF before one from 0x80.
      if (e.Constructed != 0 || n == 0) return false;
      return n == 1 || !((v[0] == 0x00 && v[1] < 0x80) || (v[0] == 0xFF && v[1] >= 0x80));
    case DerTagBitString:
      return e.Constructed == 0 && n >= 1 && v[0] <= 7;
    case 5:  // NULL
      return e.Constructed == 0 && n == 0;
    case DerTagOid: {
      if (e.Constructed != 0 || n == 0 || (v[n - 1] & 0x80) != 0) return false;
      for (UINT32 i = 0; i < n; ++i)
        if (v[i] == 0x80 && (i == 0 || (v[i - 1] & 0x80) == 0)) return false;
      return true;
    }
    default:
      // OCTET STRING, ObjectDescriptor, REAL, the character strings and the
      // times are primitive in DER; tags no type has are left to the caller.
      if (e.Tag == DerTagOctetString || e.Tag == 7 || e.Tag == 9 || e.Tag == 12 || e.Tag == 13 ||
          (e.Tag >= 18 && e.Tag <= 30))
        return e.Constructed == 0;
      return true;
  }
}

}  // namespace

int ReadDerElement(const UINT8* data, UINT64 size, DerElement* element) {
  *element = DerElement{};
  if (data == nullptr || size == 0) return -1;
  UINT64 at = 0;
  const UINT8 identifier = data[at++];
  element->Class = static_cast<UINT8>(identifier >> 6);
  if ((identifier & 0x1F) == 0x1F) {
    // The high-tag-number form holds tags from 31 up, in the fewest bytes;
    // a tag that does not fit in 32 bits is refused rather than wrapped
    // onto a small one.
    UINT32 tag = 0;
    bool oversized = false;
    if (TakeBase128(data, size, &at, &tag, &oversized) != 0 || oversized || tag < 0x1F) return -1;
    element->Tag = tag;
  } else {
    element->Tag = identifier & 0x1F;
  }

  if (at >= size) return -1;
  const UINT8 first = data[at++];
  UINT64 length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    // DER has neither the indefinite form (0x80) nor a long form that a
    // shorter one could have written: no leading zero byte, and no long
    // form for a length below 0x80.
    const UINT32 count = first & 0x7F;
    if (count == 0 || count > 4) return -1;
    if (size - at < count) return -1;
    if (data[at] == 0) return -1;
    for (UINT32 i = 0; i < count; ++i) length = (length << 8) | data[at++];
    if (length < 0x80) return -1;
  }
  if (length > size - at) return -1;
  element->Length = static_cast<UINT32>(length);
  element->Value = data + at;

  element->Constructed = (identifier & 0x20) != 0 ? 1 : 0;
  if (element->Class == DerClassUniversal && !UniversalFormIsDer(*element)) {
    *element = DerElement{};
    return -1;
  }
  return 0;
}

int DecodeOid(const UINT8* content, UINT64 size, OidArcs* arcs) {
  std::memset(arcs, 0, sizeof *arcs);
  UINT64 at = 0;
  while (at < size) {
    UINT32 value = 0;
    bool oversized = false;
    if (TakeBase128(content, size, &at, &value, &oversized) != 0) return -1;
    if (arcs->Count == OidMaxArcs) return -1;
    if (oversized) arcs->Oversized = 1;
    if (arcs->Count == 0) {
      // An oversized first number is 2 and an arc past 32 bits.
      UINT32 top = oversized ? 2 : value / 40;
      if (top > 2) top = 2;
      arcs->Arc[0] = top;
      arcs->Arc[1] = oversized ? 0xFFFFFFFF : value - 40 * top;
      arcs->Count = 2;
    } else {
      arcs->Arc[arcs->Count++] = value;
    }
  }
  return 0;
}

int ReadOid(OidArcs* arcs, const UINT8** next, const DerElement& element) {
  if (element.Length < 1 || !IsUniversal(element, DerTagOid)) return -1;
  *next = DerEnd(element);
  return DecodeOid(element.Value, element.Length, arcs);
}

UINT32 ReadBitFlags(const UINT8* content, UINT64 size) {
  UINT32 flags = 0;
  // The unused bits of the last byte are no flags, whatever they hold.
  const UINT8 unused = size > 0 && content[0] <= 7 ? content[0] : 0;
  for (UINT64 k = 0; k < 4 && k + 1 < size; ++k) {
    UINT8 b = content[k + 1];
    if (k + 2 == size) b = static_cast<UINT8>(b & (0xFFu << unused));
    UINT8 reversed = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (b & (1u << bit)) reversed |= static_cast<UINT8>(0x80u >> bit);
    flags |= static_cast<UINT32>(reversed) << (8 * k);
  }
  return flags;
}

bool OidEquals(const OidArcs& arcs, const UINT32* expected, UINT64 count) {
  if (arcs.Count != count || arcs.Oversized != 0) return false;
  for (UINT64 i = 0; i < count; ++i)
    if (arcs.Arc[i] != expected[i]) return false;
  return true;
}

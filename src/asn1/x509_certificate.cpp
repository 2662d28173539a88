// The certificate rules: every element is read with ReadDerElement within
// the bytes of its parent, so no reader here can pass the end of what it was
// given, and each loop consumes at least one element header per turn.
#include "asn1/x509_certificate.h"

#include <cstring>

#include "asn1/scratch_heap.h"

namespace {

// A span of bytes still to be read: [At, End).
struct DerCursor {
  const UINT8* At;
  const UINT8* End;
  // At must not lie past End, or the difference wraps to a huge size.
  UINT64 Left() const { return static_cast<UINT64>(End - At); }
  bool Done() const { return At >= End; }
};

DerCursor Inside(const DerElement& e) { return DerCursor{e.Value, DerEnd(e)}; }

// Reads the next element of the cursor and steps over it.
int TakeElement(DerCursor* c, DerElement* e) {
  // A failed read leaves the cursor in place. An exhausted cursor fails here too, as
  // ReadDerElement refuses a size of 0, so callers need Done only where the data may rightly end.
  if (ReadDerElement(c->At, c->Left(), e) != 0) return -1;
  c->At = DerEnd(*e);
  return 0;
}

// When the tag is the wrong one the cursor has already moved on, so this cannot probe for an
// optional field; such callers use TakeElement and look at the tag themselves.
int TakeUniversal(DerCursor* c, UINT32 tag, DerElement* e) {
  if (TakeElement(c, e) != 0 || !IsUniversal(*e, tag)) return -1;
  return 0;
}

// The next element of the cursor as an OBJECT IDENTIFIER.
int TakeOid(DerCursor* c, OidArcs* arcs) {
  DerElement e;
  const UINT8* next = nullptr;
  if (TakeElement(c, &e) != 0) return -1;
  return ReadOid(arcs, &next, e);
}

// Arcs as DecodeOid yields them, with the first number already split in two. The counts passed to
// OidEquals must match these lengths.
constexpr UINT32 kDomainComponent[] = {0, 9, 2342, 19200300, 100, 1, 25};
constexpr UINT32 kEmailAddress[] = {1, 2, 840, 113549, 1, 9, 1};
constexpr UINT32 kKeyUsage[] = {2, 5, 29, 15};
constexpr UINT32 kBasicConstraints[] = {2, 5, 29, 19};

// The kept type of an attribute OID, or 0.
UINT32 KeptNameType(const OidArcs& oid) {
  if (OidEquals(oid, kDomainComponent, 7)) return NameDomainComponent;
  // Exactly four arcs are required, so 2.5.4.3.1 is not taken for a common name.
  if (oid.Count != 4 || oid.Arc[0] != 2 || oid.Arc[1] != 5 || oid.Arc[2] != 4) return 0;
  switch (oid.Arc[3]) {
    case 3: return NameCommonName;
    case 6: return NameCountry;
    case 7: return NameLocality;
    case 8: return NameStateOrProvince;
    case 10: return NameOrganization;
    case 11: return NameOrganizationalUnit;
    default: return 0;
  }
}

// An AlgorithmIdentifier: its OID; parameters are not looked at.
int ParseAlgorithmIdentifier(DerCursor* c, OidArcs* algorithm) {
  DerElement seq;
  // The caller's cursor passes the whole SEQUENCE, so parameters after the OID need no step of
  // their own.
  if (TakeUniversal(c, DerTagSequence, &seq) != 0) return -1;
  DerCursor inside = Inside(seq);
  return TakeOid(&inside, algorithm);
}

// Copies the kept values of a name into the scratch heap. The NameInfo must come in zeroed,
// because Count and Email are read before they are set. An empty SEQUENCE is a name with Count 0,
// while an empty RDN SET or a twenty-first kept attribute fails.
int ParseName(DerCursor* c, NameInfo* name) {
  DerElement seq;
  if (TakeUniversal(c, DerTagSequence, &seq) != 0) return -1;
  DerCursor rdns = Inside(seq);
  while (!rdns.Done()) {
    DerElement set;
    if (TakeUniversal(&rdns, DerTagSet, &set) != 0) return -1;
    // Only the first value of a multi-valued RDN is read.
    DerCursor inSet = Inside(set);
    DerElement atv;
    if (TakeUniversal(&inSet, DerTagSequence, &atv) != 0) return -1;
    DerCursor inAtv = Inside(atv);
    OidArcs oid;
    if (TakeOid(&inAtv, &oid) != 0) return -1;
    DerElement value;
    if (TakeElement(&inAtv, &value) != 0 || value.Class != DerClassUniversal) return -1;

    if (OidEquals(oid, kEmailAddress, 7)) {
      // A later address replaces the earlier one. The pointer is cleared before the new
      // allocation, so a failure leaves no pointer to a freed block.
      if (name->Email != nullptr) ScratchFree(name->Email);
      name->Email = nullptr;
      auto* text = static_cast<CHAR8*>(ScratchAlloc(static_cast<UINTN>(value.Length) + 1));
      if (text == nullptr) return -1;
      std::memcpy(text, value.Value, value.Length);  // the block is zeroed: the NUL is there
      name->Email = text;
      continue;
    }
    const UINT32 type = KeptNameType(oid);
    if (type == 0) continue;
    if (name->Count == NameMaxAttributes) return -1;
    auto* text = static_cast<CHAR8*>(ScratchAlloc(static_cast<UINTN>(value.Length) + 1));
    if (text == nullptr) return -1;
    // Zero bytes are left out, so the high bytes of a BMPString vanish.
    UINTN n = 0;
    // 00 41 00 42 becomes "AB". n never exceeds Length, so the extra byte of the block stays zero
    // and ends the string.
    for (UINT32 i = 0; i < value.Length; ++i)
      if (value.Value[i] != 0) text[n++] = static_cast<CHAR8>(value.Value[i]);
    name->Attribute[name->Count].Type = type;
    name->Attribute[name->Count].Text = text;
    ++name->Count;
  }
  return 0;
}

// Leading blanks, tabs and zeros are skipped, then decimal digits taken up to
// the first other character; no digit gives 0.
UINT32 ParseDecimalField(const UINT8* text, UINT64 count) {
  UINT64 i = 0;
  while (i < count && (text[i] == ' ' || text[i] == '\t')) ++i;
  while (i < count && text[i] == '0') ++i;
  // Callers pass two or four characters, so the value stays below 10000 and cannot overflow.
  UINT32 value = 0;
  for (; i < count && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

int ParseValidity(DerCursor* c, CertificateInfo* info) {
  DerElement seq;
  if (TakeUniversal(c, DerTagSequence, &seq) != 0) return -1;
  DerCursor inside = Inside(seq);
  DerElement t;
  // The tag is passed along because it selects the text form; the two times may use different
  // forms.
  if (TakeElement(&inside, &t) != 0 || t.Class != DerClassUniversal ||
      ParseDerTime(t.Value, t.Length, t.Tag, &info->NotBefore) != 0)
    return -1;
  if (TakeElement(&inside, &t) != 0 || t.Class != DerClassUniversal ||
      ParseDerTime(t.Value, t.Length, t.Tag, &info->NotAfter) != 0)
    return -1;
  return 0;
}

int ParseSubjectPublicKeyInfo(DerCursor* c, CertificateInfo* info) {
  DerElement seq;
  if (TakeUniversal(c, DerTagSequence, &seq) != 0) return -1;
  DerCursor inside = Inside(seq);
  if (ParseAlgorithmIdentifier(&inside, &info->PublicKeyAlgorithm) != 0) return -1;
  DerElement key;
  // The unused-bits byte must be present, or the length computed below would wrap. A length of 1
  // gives an empty key.
  if (TakeUniversal(&inside, DerTagBitString, &key) != 0 || key.Length < 1) return -1;
  info->PublicKey = key.Value + 1;
  info->PublicKeyLength = key.Length - 1;
  return 0;
}

int ParseBasicConstraints(const UINT8* data, UINT64 size, CertificateInfo* info) {
  DerElement seq;
  if (ReadDerElement(data, size, &seq) != 0 || !IsUniversal(seq, DerTagSequence)) return -1;
  info->ExtensionFlags |= CertHasBasicConstraints;
  DerCursor inside = Inside(seq);
  if (inside.Done()) return 0;
  DerElement e;
  if (TakeElement(&inside, &e) != 0 || e.Class != DerClassUniversal) return -1;
  if (e.Tag == DerTagBoolean) {
    info->CertificateAuthority = e.Value[0];
    if (inside.Done()) return 0;
    if (TakeElement(&inside, &e) != 0 || e.Class != DerClassUniversal) return -1;
  }
  if (e.Tag != DerTagInteger) return -1;
  // A path length is 0 or more and is kept in 32 bits: a negative one, or
  // one that 32 bits do not hold, is refused rather than wrapped. The
  // INTEGER is minimal, so a fifth byte can only be a leading zero.
  if ((e.Value[0] & 0x80) != 0 || e.Length > 5 || (e.Length == 5 && e.Value[0] != 0)) return -1;
  UINT32 path = 0;
  for (UINT32 i = 0; i < e.Length; ++i) path = (path << 8) | e.Value[i];
  info->PathLength = path;
  info->ExtensionFlags |= CertHasPathLength;
  return 0;
}

int ParseExtensions(const UINT8* data, UINT64 size, CertificateInfo* info) {
  DerElement seq;
  if (ReadDerElement(data, size, &seq) != 0 || !IsUniversal(seq, DerTagSequence)) return -1;
  DerCursor list = Inside(seq);
  while (!list.Done()) {
    DerElement extension;
    if (TakeUniversal(&list, DerTagSequence, &extension) != 0) return -1;
    DerCursor inside = Inside(extension);
    OidArcs id;
    if (TakeOid(&inside, &id) != 0) return -1;
    DerElement e;
    if (TakeElement(&inside, &e) != 0 || e.Class != DerClassUniversal) return -1;
    if (e.Tag == DerTagBoolean) {
      // DER leaves the default FALSE out: an explicit FALSE is not DER.
      if (e.Value[0] != 0xFF) return -1;
      if (TakeElement(&inside, &e) != 0) return -1;
    }
    if (!IsUniversal(e, DerTagOctetString)) return -1;

    // A certificate holds each extension once; a second keyUsage or
    // basicConstraints would leave the record a mix of the two.
    if (OidEquals(id, kKeyUsage, 4)) {
      if ((info->ExtensionFlags & CertHasKeyUsage) != 0) return -1;
      DerElement bits;
      if (ReadDerElement(e.Value, e.Length, &bits) != 0 || !IsUniversal(bits, DerTagBitString) || bits.Length < 1)
        return -1;
      info->ExtensionFlags |= CertHasKeyUsage;
      info->KeyUsage = ReadBitFlags(bits.Value, bits.Length);
    } else if (OidEquals(id, kBasicConstraints, 4)) {
      if ((info->ExtensionFlags & CertHasBasicConstraints) != 0) return -1;
      if (ParseBasicConstraints(e.Value, e.Length, info) != 0) return -1;
    }
  }
  return 0;
}

// Steps over issuerUniqueID and subjectUniqueID to the extensions of a v3
// certificate; any other context-specific field after them ends the parse.
int ParseTbsTail(DerCursor* tbs, CertificateInfo* info) {
  if (tbs->Done() || info->Version == 0) return 0;
  DerElement e;
  if (TakeElement(tbs, &e) != 0 || e.Class != DerClassContext) return -1;
  for (UINT32 uniqueId = 1; uniqueId <= 2; ++uniqueId) {
    if (e.Tag != uniqueId) continue;
    // An implicitly tagged BIT STRING: primitive in DER.
    if (e.Constructed != 0) return -1;
    if (tbs->Done()) return 0;
    if (TakeElement(tbs, &e) != 0 || e.Class != DerClassContext) return -1;
  }
  if (e.Tag != 3) return 0;
  // [3] is an explicit tag, so constructed.
  if (info->Version != 2 || e.Constructed == 0) return -1;
  return ParseExtensions(e.Value, e.Length, info);
}

int ParseTbsCertificate(DerCursor* c, CertificateInfo* info) {
  DerElement seq;
  if (TakeUniversal(c, DerTagSequence, &seq) != 0) return -1;
  DerCursor tbs = Inside(seq);

  DerElement e;
  if (ReadDerElement(tbs.At, tbs.Left(), &e) != 0) return -1;
  if (e.Class == DerClassContext && e.Tag == 0) {
    // [0] EXPLICIT Version: constructed, and holding the INTEGER alone, so
    // the fields after it are read after the whole [0] and never from inside it.
    DerElement version;
    if (e.Constructed == 0 || ReadDerElement(e.Value, e.Length, &version) != 0 || !IsUniversal(version, DerTagInteger) ||
        version.Length != 1 || version.Value[0] > 2 || DerEnd(version) != DerEnd(e))
      return -1;
    info->Version = version.Value[0];
    tbs.At = DerEnd(e);
    if (ReadDerElement(tbs.At, tbs.Left(), &e) != 0) return -1;
  }
  tbs.At = DerEnd(e);
  if (!IsUniversal(e, DerTagInteger) || e.Length < 1 || e.Length > CertificateMaxSerial) return -1;
  UINT32 skip = 0;
  while (skip < e.Length && e.Value[skip] == 0) ++skip;
  info->SerialLength = e.Length - skip;
  std::memcpy(info->Serial, e.Value + skip, info->SerialLength);

  if (ParseAlgorithmIdentifier(&tbs, &info->TbsSignatureAlgorithm) != 0) return -1;
  if (ParseName(&tbs, &info->Issuer) != 0) return -1;
  if (ParseValidity(&tbs, info) != 0) return -1;
  if (ParseName(&tbs, &info->Subject) != 0) return -1;
  if (ParseSubjectPublicKeyInfo(&tbs, info) != 0) return -1;
  return ParseTbsTail(&tbs, info);
}

}  // namespace

int CalendarToSeconds(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute, UINT32 second,
                      INT64* seconds) {
  static constexpr UINT32 kDaysBefore[2][12] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
                                                {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};
  *seconds = 0;
  // Second 60 admits a leap second, which counts as the first second of the next minute.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return -1;
  auto leap = [](UINT32 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  INT64 days = 0;
  for (UINT32 y = 1970; y < year; ++y) days += leap(y) ? 366 : 365;
  // 2000-03-01 is 10957 days for the years before plus 60 for January and February of a leap year:
  // 11017 days, or 951868800 seconds.
  days += kDaysBefore[leap(year) ? 1 : 0][month - 1] + day - 1;
  *seconds = ((days * 24 + hour) * 60 + minute) * 60 + second;
  return 0;
}

int ParseDerTime(const UINT8* text, UINT64 length, UINT32 tag, INT64* seconds) {
  *seconds = 0;
  UINT32 year = 0;
  UINT64 at = 0;
  if (tag == DerTagUtcTime) {
    if (length != 13 || text[12] != 'Z') return -1;
    const UINT32 yy = ParseDecimalField(text, 2);
    // Two-digit years cover 1950 to 2049: 49 is 2049 and 50 is 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    at = 2;
  } else if (tag == DerTagGeneralizedTime) {
    // Fourteen digits and the Z are the minimum; characters between the seconds and the Z are not
    // read.
    if (length < 15 || text[length - 1] != 'Z') return -1;
    year = ParseDecimalField(text, 4);
    at = 4;
  } else {
    return -1;
  }
  UINT32 field[5];
  // Month, day, hour, minute and second, from offset 2 or 4. A field without digits reads as 0,
  // which the range check refuses for month and day.
  for (UINT32 i = 0; i < 5; ++i) field[i] = ParseDecimalField(text + at + 2 * i, 2);
  if (CalendarToSeconds(year, field[0], field[1], field[2], field[3], field[4], seconds) == 0) return 0;
  // CalendarToSeconds refuses years before 1970, but a certificate may carry them: the time then
  // stays 0.
  return year < 1970 ? 0 : -1;
}

const CertificateInfo* ParseCertificate(const UINT8* data, UINT64 size) {
  // The parser needs this block zero-filled, since fields such as Count, Email and ExtensionFlags
  // are never initialised. The record also points into data, which must stay unchanged while the
  // record is in use. After a failure the block stays taken until the heap is reset.
  auto* info = static_cast<CertificateInfo*>(ScratchAlloc(sizeof(CertificateInfo)));
  if (info == nullptr) return nullptr;
  DerElement outer;
  if (ReadDerElement(data, size, &outer) != 0 || !IsUniversal(outer, DerTagSequence)) return nullptr;
  info->Certificate = data;
  // For a certificate starting 30 82 03 10 the header takes 4 bytes: TbsOffset is 4 and
  // CertificateLength 4 + 784 = 788.
  info->TbsOffset = static_cast<UINT64>(outer.Value - data);
  info->CertificateLength = info->TbsOffset + outer.Length;

  DerCursor body = Inside(outer);
  const UINT8* tbsStart = body.At;
  if (ParseTbsCertificate(&body, info) != 0) return nullptr;
  info->TbsLength = static_cast<UINT64>(body.At - tbsStart);
  if (ParseAlgorithmIdentifier(&body, &info->SignatureAlgorithm) != 0) return nullptr;
  DerElement signature;
  // A signature is made of whole bytes, so its unused-bits byte must be 0.
  if (TakeUniversal(&body, DerTagBitString, &signature) != 0 || signature.Length < 1 || signature.Value[0] != 0)
    return nullptr;
  info->Signature = signature.Value + 1;
  info->SignatureLength = signature.Length - 1;
  return info;
}

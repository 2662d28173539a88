// X.509 certificates in DER: whether a byte string is a well-formed
// certificate, and its main fields. Key writes use only the verdict (the
// first certificate of every X.509 signature list must parse); nothing here
// checks a signature. The record and every string it refers to live in the
// scratch heap: the caller empties the heap before and after each parse
// (ScratchHeapScope) and never frees them one by one.
#pragma once

#include "asn1/der_reader.h"
#include "uefi/base.h"

// Name attribute types kept in a NameInfo (matched by their exact OIDs).
enum NameAttributeType : UINT32 {
  NameDomainComponent = 1,        // 0.9.2342.19200300.100.1.25
  NameCommonName = 2,             // 2.5.4.3
  NameCountry = 3,                // 2.5.4.6
  NameLocality = 4,               // 2.5.4.7
  NameStateOrProvince = 5,        // 2.5.4.8
  NameOrganization = 6,           // 2.5.4.10
  NameOrganizationalUnit = 7,     // 2.5.4.11
};

struct NameAttribute {
  UINT32 Type;  // NameAttributeType
  CHAR8* Text;  // the value's bytes without its zero bytes, NUL-terminated
};

inline constexpr UINTN NameMaxAttributes = 20;
struct NameInfo {
  NameAttribute Attribute[NameMaxAttributes];  // the first value of each RDN of a kept type, in order
  UINT64 Count;
  CHAR8* Email;  // the last emailAddress value as it is, NUL-terminated; none without one
};

inline constexpr UINTN CertificateMaxSerial = 20;
// ExtensionFlags bits.
inline constexpr UINT32 CertHasBasicConstraints = 1u << 0;
inline constexpr UINT32 CertHasPathLength = 1u << 1;
inline constexpr UINT32 CertHasKeyUsage = 1u << 2;

struct CertificateInfo {
  UINT32 Version;  // 0, 1 or 2 (v1, v2, v3); 0 without the [0] version field
  UINT8 Serial[CertificateMaxSerial];  // serialNumber content without its leading zero bytes
  UINT64 SerialLength;                 // 0 for an all-zero serial
  OidArcs TbsSignatureAlgorithm;
  NameInfo Issuer;
  NameInfo Subject;
  // Seconds since 1970-01-01T00:00:00 UTC; 0 for a year before 1970. Kept in
  // 64 bits so that dates from 2038 on keep their value.
  INT64 NotBefore;
  INT64 NotAfter;
  OidArcs PublicKeyAlgorithm;
  const UINT8* PublicKey;  // subjectPublicKey bits after the unused-bits byte (inside the certificate)
  UINT64 PublicKeyLength;
  OidArcs SignatureAlgorithm;
  const UINT8* Signature;  // signatureValue bits after the unused-bits byte
  UINT64 SignatureLength;
  UINT32 ExtensionFlags;
  UINT32 CertificateAuthority;  // the basicConstraints cA content byte (0x00 or 0xFF); 0 when absent
  UINT32 PathLength;            // pathLenConstraint, when CertHasPathLength
  UINT32 KeyUsage;              // keyUsage named bits (ReadBitFlags), when CertHasKeyUsage
  const UINT8* Certificate;     // the certificate's first byte
  UINT64 CertificateLength;     // header and content of the outer SEQUENCE
  UINT64 TbsOffset;             // header length of the outer SEQUENCE: where the TBSCertificate starts
  UINT64 TbsLength;             // header and content of the TBSCertificate
};

// Parses a DER certificate within size bytes; bytes after it are ignored.
// Returns the record (in the scratch heap), or none when the bytes are not a
// certificate by the rules of x509_certificate.cpp or the heap has no room.
const CertificateInfo* ParseCertificate(const UINT8* data, UINT64 size);

// Reads a UTCTime (tag 23) or GeneralizedTime (tag 24) text.
//   0   *seconds filled (0 for a year before 1970)
//   -1  another tag, a text of the wrong form, or a field out of range
int ParseDerTime(const UINT8* text, UINT64 length, UINT32 tag, INT64* seconds);

// Seconds since 1970-01-01T00:00:00 of a Gregorian calendar time.
//   0   *seconds filled
//   -1  a year before 1970 or a field out of range; *seconds is 0
int CalendarToSeconds(UINT32 year, UINT32 month, UINT32 day, UINT32 hour, UINT32 minute, UINT32 second,
                      INT64* seconds);

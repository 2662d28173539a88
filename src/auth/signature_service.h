// The platform's digital-signature service as this driver calls it: an SMM
// interface of three operations in a fixed slot order, each taking the table
// itself first. The service is outside the driver; only the operations and
// outputs listed here are relied on.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

inline constexpr EFI_GUID SignatureServiceGuid = MakeGuid("91ABC830-16FC-4D9E-A189-5FC8BB411402");

inline constexpr EFI_GUID EfiHashAlgorithmSha384Guid = MakeGuid("EFA96432-DE33-4DD2-AEE6-328C33DF777A");
inline constexpr EFI_GUID EfiHashAlgorithmSha512Guid = MakeGuid("CAA4381E-750C-4770-B870-7A23B4E42130");

// A key or digest handed to VerifyRsaSignature: its algorithm, size, bytes.
struct CryptoBlob {
  EFI_GUID Algorithm;
  UINT32 Size;
  VOID* Data;
};
static_assert(sizeof(CryptoBlob) == 32);
static_assert(offsetof(CryptoBlob, Size) == 16);
static_assert(offsetof(CryptoBlob, Data) == 24);

struct SignatureServiceTable;

// Slot 0: status >= 0 when signature (signatureSize bytes) over digest
// verifies with key. Flags 1: PKCS#1 v1.5.
using SIGNATURE_VERIFY_RSA = EFI_STATUS(EFIAPI*)(SignatureServiceTable* self, const CryptoBlob* key,
                                                 const CryptoBlob* digest, const VOID* signature,
                                                 UINTN signatureSize, UINT32 flags);
// Slot 1: one PKCS#7 operation on p7 (the CertData of a descriptor); data and
// dataSize go in and come out as the operation says (see below).
using SIGNATURE_PROCESS_PKCS7 = EFI_STATUS(EFIAPI*)(SignatureServiceTable* self, const VOID* p7, UINTN p7Size,
                                                    const VOID* trustedCert, UINTN trustedCertSize, VOID** data,
                                                    UINTN* dataSize, UINT8 operation, UINT32 flags);
// Slot 2: the digest of the count pieces (addresses[i], lengths[i]) taken
// in order, into digestOut (as long as the algorithm's digest).
using SIGNATURE_COMPUTE_DIGEST = EFI_STATUS(EFIAPI*)(SignatureServiceTable* self, const EFI_GUID* hashAlgorithm,
                                                     UINTN count, const VOID* const* addresses,
                                                     const UINTN* lengths, VOID* digestOut);

struct SignatureServiceTable {
  SIGNATURE_VERIFY_RSA VerifyRsaSignature;
  SIGNATURE_PROCESS_PKCS7 ProcessPkcs7;
  SIGNATURE_COMPUTE_DIGEST ComputeDigest;
};
static_assert(sizeof(SignatureServiceTable) == 24);
static_assert(offsetof(SignatureServiceTable, ProcessPkcs7) == 8);
static_assert(offsetof(SignatureServiceTable, ComputeDigest) == 16);

// ProcessPkcs7 operations and the flags they are called with.
inline constexpr UINT8 Pkcs7VerifyWithCertificate = 1;  // trusted cert given; data: the digest
inline constexpr UINT8 Pkcs7DigestAlgorithm = 6;        // data out: one byte, 1/2/3 = SHA-256/384/512
inline constexpr UINT8 Pkcs7TrustedCertificate = 8;     // data out: the trusted certificate verified against
inline constexpr UINT8 Pkcs7SignerIdentity = 9;         // data out: the signer's 32-byte identity
inline constexpr UINT8 Pkcs7SignerRsaKey = 11;          // data out: the signer's 256-byte RSA modulus
inline constexpr UINT32 Pkcs7FlagsQuery = 1;
inline constexpr UINT32 Pkcs7FlagsVerify = 2;
inline constexpr UINT32 RsaFlagsPkcs1 = 1;

inline constexpr UINT8 Pkcs7DigestSha256 = 1;
inline constexpr UINT8 Pkcs7DigestSha384 = 2;
inline constexpr UINT8 Pkcs7DigestSha512 = 3;
inline constexpr UINTN SignerIdentitySize = 32;
inline constexpr UINTN Rsa2048KeySize = 256;

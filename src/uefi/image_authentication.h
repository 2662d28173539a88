// The authenticated-variable and signature-database layouts of UEFI: the
// descriptors that precede the payload of an authenticated write, and the
// EFI_SIGNATURE_LIST records that PK, KEK and the image-security databases
// hold. Everything here arrives as unaligned bytes, so layouts are given as
// field offsets for the load/store helpers of unaligned.h, not as structs.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

// WIN_CERTIFICATE header: dwLength (u32), wRevision (u16), wCertificateType (u16).
inline constexpr UINTN WinCertificateLengthOffset = 0;
inline constexpr UINTN WinCertificateRevisionOffset = 4;
inline constexpr UINTN WinCertificateTypeOffset = 6;
inline constexpr UINTN WinCertificateHeaderSize = 8;
inline constexpr UINT16 WIN_CERT_REVISION_2_0 = 0x0200;
inline constexpr UINT16 WIN_CERT_TYPE_EFI_GUID = 0x0EF1;

// WIN_CERTIFICATE_UEFI_GUID: the header, then CertType (EFI_GUID), then CertData.
inline constexpr UINTN WinCertificateUefiGuidCertTypeOffset = 8;
inline constexpr UINTN WinCertificateUefiGuidCertDataOffset = 24;

// EFI_VARIABLE_AUTHENTICATION_2: TimeStamp (EFI_TIME, 16 bytes), then AuthInfo
// (WIN_CERTIFICATE_UEFI_GUID whose dwLength covers its own header and CertData).
inline constexpr UINTN VariableAuthentication2TimeStampOffset = 0;
inline constexpr UINTN VariableAuthentication2AuthInfoOffset = 16;
inline constexpr UINTN VariableAuthentication2CertDataOffset = 16 + WinCertificateUefiGuidCertDataOffset;  // 40

// EFI_VARIABLE_AUTHENTICATION (count based): MonotonicCount (u64), then AuthInfo.
inline constexpr UINTN VariableAuthenticationMonotonicCountOffset = 0;
inline constexpr UINTN VariableAuthenticationAuthInfoOffset = 8;
inline constexpr UINTN VariableAuthenticationCertDataOffset = 8 + WinCertificateUefiGuidCertDataOffset;  // 32

// EFI_CERT_BLOCK_RSA_2048_SHA256: HashType (EFI_GUID), PublicKey[256], Signature[256].
inline constexpr UINTN CertBlockRsa2048Sha256HashTypeOffset = 0;
inline constexpr UINTN CertBlockRsa2048Sha256PublicKeyOffset = 16;
inline constexpr UINTN CertBlockRsa2048Sha256SignatureOffset = 16 + 256;
inline constexpr UINTN CertBlockRsa2048Sha256Size = 16 + 256 + 256;

inline constexpr EFI_GUID EfiCertTypePkcs7Guid = MakeGuid("4AAFD29D-68DF-49EE-8AA9-347D375665A7");
inline constexpr EFI_GUID EfiCertTypeRsa2048Sha256Guid = MakeGuid("A7717414-C616-4977-9420-844712A735BF");
inline constexpr EFI_GUID EfiHashAlgorithmSha256Guid = MakeGuid("51AA59DE-FDF2-4EA3-BC63-875FB7842EE9");

// EFI_SIGNATURE_LIST: SignatureType (EFI_GUID), SignatureListSize (u32),
// SignatureHeaderSize (u32), SignatureSize (u32), then the header and the
// entries. Each entry (EFI_SIGNATURE_DATA) is SignatureOwner (EFI_GUID) and
// SignatureSize - 16 bytes of SignatureData.
inline constexpr UINTN SignatureListTypeOffset = 0;
inline constexpr UINTN SignatureListSizeOffset = 16;
inline constexpr UINTN SignatureListHeaderSizeOffset = 20;
inline constexpr UINTN SignatureListSignatureSizeOffset = 24;
inline constexpr UINTN SignatureListFixedSize = 28;
inline constexpr UINTN SignatureDataOwnerSize = 16;

inline constexpr EFI_GUID EfiCertX509Sha256Guid = MakeGuid("3BD2A492-96C0-4079-B420-FCF98EF103ED");
inline constexpr EFI_GUID EfiCertX509Sha384Guid = MakeGuid("7076876E-80C2-4EE6-AAD2-28B349A6865B");
inline constexpr EFI_GUID EfiCertX509Sha512Guid = MakeGuid("446DBF63-2502-4CDA-BCFA-2465D2B0FE9D");
inline constexpr EFI_GUID EfiCertSha256Guid = MakeGuid("C1C41626-504C-4092-ACA9-41F936934328");
inline constexpr EFI_GUID EfiCertX509Guid = MakeGuid("A5C059A1-94E4-4AA7-87B5-AB155C2BF072");
inline constexpr EFI_GUID EfiCertRsa2048Guid = MakeGuid("3C5766E8-269C-4E34-AA14-ED776E85B3B6");
inline constexpr EFI_GUID EfiCertRsa2048Sha256Guid = MakeGuid("E2B36190-879B-4A3D-AD8D-F2E7BBA32784");
inline constexpr EFI_GUID EfiCertRsa2048Sha1Guid = MakeGuid("67F8444F-8743-48F1-A328-1EAAB8736080");
inline constexpr EFI_GUID EfiCertExternalManagementGuid = MakeGuid("452E8CED-DFFF-4B8C-AE01-5118862E682C");

// The namespace of db, dbx, dbt, dbr and the like.
inline constexpr EFI_GUID ImageSecurityDatabaseGuid = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");

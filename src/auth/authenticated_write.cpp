#include "auth/authenticated_write.h"

#include <cstring>

#include "auth/setup_authorization.h"
#include "auth/signature_list.h"
#include "core/smm_environment.h"
#include "core/ucs2.h"
#include "store/nvar_record.h"
#include "store/locate_variable.h"
#include "store/store_table.h"
#include "uefi/attributes.h"
#include "uefi/image_authentication.h"
#include "uefi/unaligned.h"

namespace {

struct AuthenticatedWriteState {
  SignatureServiceTable* SignatureService = nullptr;  // none until located
  VOID* ServiceRegistration = nullptr;                // the notification waiting for it
  UINT8 DigestBuffer[MaxDigestSize] = {};             // the time-based digest of one call
  UINT8 KeyHashBuffer[32] = {};                       // SHA-256 of a count-based public key
};
AuthenticatedWriteState gAuthWrite;

}  // namespace

void ResetAuthenticatedWriteState() { gAuthWrite = AuthenticatedWriteState{}; }
ModuleStateRecord AuthenticatedWriteStateRecord() { return StateRecordOf(gAuthWrite); }
SignatureServiceTable* LocatedSignatureService() { return gAuthWrite.SignatureService; }
void UseSignatureService(SignatureServiceTable* service) { gAuthWrite.SignatureService = service; }

namespace {

constexpr UINT32 AuthKindMask =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

bool HasBit(UINT32 attributes, UINT32 bit) { return (attributes & bit) != 0; }

// data and dataSize go both ways: a verification passes the digest in and gets the result back
// through them. The service pointer is not tested here; VerifyAuthenticatedWrite does that before
// any path leads to this call.
EFI_STATUS ProcessPkcs7(const TimeBasedDescriptor& d, const VOID* trusted, UINTN trustedSize, VOID** data,
                        UINTN* dataSize, UINT8 operation, UINT32 flags) {
  SignatureServiceTable* service = gAuthWrite.SignatureService;
  return service->ProcessPkcs7(service, d.P7, d.P7Size, trusted, trustedSize, data, dataSize, operation, flags);
}

// The checks of the descriptor's fixed part; *d describes it afterwards.
bool ReadTimeBasedDescriptor(const UINT8* data, UINTN size, TimeBasedDescriptor* d) {
  if (size < TimeBasedDescriptorMinimum) return false;
  const UINT8* authInfo = data + VariableAuthentication2AuthInfoOffset;
  const UINT32 length = ReadU32(authInfo + WinCertificateLengthOffset);
  // length counts the certificate header and the PKCS#7 data, not the time stamp in front. The
  // upper bound keeps the descriptor inside the buffer, the lower one keeps P7Size from wrapping.
  if (length > size - VariableAuthentication2AuthInfoOffset || length < WinCertificateUefiGuidCertDataOffset)
    return false;
  if (ReadU16(authInfo + WinCertificateTypeOffset) != WIN_CERT_TYPE_EFI_GUID) return false;
  if (!GuidBytesEqual(authInfo + WinCertificateUefiGuidCertTypeOffset, &EfiCertTypePkcs7Guid)) return false;
  d->Data = data;
  d->DataSize = size;
  // With the UEFI layout, 16 bytes of time stamp and 24 of certificate header, a length of 1024
  // gives DescriptorSize 1040 and P7Size 1000, and the payload starts at byte 1040.
  d->DescriptorSize = length + VariableAuthentication2AuthInfoOffset;
  d->P7 = data + VariableAuthentication2CertDataOffset;
  d->P7Size = length - WinCertificateUefiGuidCertDataOffset;
  return true;
}

EFI_TIME TimeOf(const UINT8* descriptor) {
  EFI_TIME t;
  // Copied rather than cast, because the descriptor need not be aligned for EFI_TIME.
  std::memcpy(&t, descriptor + VariableAuthentication2TimeStampOffset, sizeof t);
  return t;
}

// The time-stamp rules; State.TimeStamp receives the time to store.
EFI_STATUS ApplyTimeStampRules(const UINT8* descriptor, UINT32 effective, bool existing, AuthState* state) {
  const EFI_TIME time = TimeOf(descriptor);
  UINT64 t = 0;
  if (EFI_ERROR(TimeToSeconds(time, &t))) {
    // An append may carry no usable time; a replacement must carry a valid one or none.
    if (!HasBit(effective, EFI_VARIABLE_APPEND_WRITE)) {
      // These seven bytes are the year, month, day, hour, minute and second; all zero means that
      // no time was given.
      for (UINTN i = 0; i < 7; ++i)
        if (descriptor[i] != 0) return EFI_SECURITY_VIOLATION;
    }
    t = 0;
  }
  if (HasBit(effective, EFI_VARIABLE_APPEND_WRITE)) {
    // The stored time never goes back.
    if (existing && state->TimeStamp > t) t = state->TimeStamp;
    // With 1000 stored, an append stamped 900 keeps 1000 and one stamped 1100 stores 1100.
    state->TimeStamp = t;
    return EFI_SUCCESS;
  }
  if (time.Pad1 != 0 || time.Nanosecond != 0 || time.TimeZone != 0 || time.Daylight != 0 || time.Pad2 != 0)
    return EFI_SECURITY_VIOLATION;
  // A replacement must be strictly newer, so the same signed write cannot be applied twice. A time
  // of 0 therefore passes only for a variable that does not exist yet.
  if (existing && state->TimeStamp >= t) return EFI_SECURITY_VIOLATION;
  // This is set before the signature is checked, so the caller may use state only when the whole
  // verification succeeds.
  state->TimeStamp = t;
  return EFI_SUCCESS;
}

// The signer of a private variable: its identity must be the stored one.
EFI_STATUS VerifyPrivateSigner(const TimeBasedDescriptor& d, UINTN digestSize, bool existing, AuthState* state) {
  // The buffer holds the digest on the way in; the signer's identity is read back through out and
  // outSize, which the call may change.
  VOID* out = gAuthWrite.DigestBuffer;
  UINTN outSize = digestSize;
  const EFI_STATUS status = ProcessPkcs7(d, nullptr, 0, &out, &outSize, Pkcs7SignerIdentity, Pkcs7FlagsVerify);
  if (EFI_ERROR(status)) return status;
  if (out == nullptr || outSize != SignerIdentitySize) return EFI_SECURITY_VIOLATION;
  // The first write fixes the signer: with nothing stored there is no comparison, and the identity
  // copied below binds later writes.
  if (existing && std::memcmp(out, state->KeyHash, SignerIdentitySize) != 0) return EFI_SECURITY_VIOLATION;
  std::memcpy(state->KeyHash, out, SignerIdentitySize);
  return status;
}

EFI_STATUS VerifyTimeBasedSignature(const CHAR16* name, const EFI_GUID* guid, UINT32 effective,
                                    SecureBootClass cls, const TimeBasedDescriptor& d, bool existing,
                                    AuthState* state) {
  UINTN digestSize = 0;
  // Must come first: it fills the digest buffer that each verifier below hands to the service, and
  // tells them how many bytes of it count.
  if (EFI_ERROR(ComputeTimeBasedDigest(name, guid, effective, d, &digestSize))) return EFI_SECURITY_VIOLATION;
  static constexpr CHAR16 Kek[] = u"KEK";
  static constexpr CHAR16 Dbr[] = u"dbr";
  EFI_STATUS status = EFI_SECURITY_VIOLATION;
  switch (cls) {
    case SecureBootClass::PlatformKey:
    case SecureBootClass::KeyExchangeKey:
      // The platform key alone may sign changes to itself and to KEK.
      status = VerifyWithPlatformKey(d, digestSize);
      break;
    case SecureBootClass::ImageSecurityDatabase:
      // An image database accepts a KEK certificate or, failing that, the platform key. A missing
      // KEK counts as a failed attempt, so the platform key is still tried.
      status = VerifyWithSignatureDatabase(Kek, &EfiGlobalVariableGuid, d, digestSize);
      if (EFI_ERROR(status)) status = VerifyWithPlatformKey(d, digestSize);
      break;
    case SecureBootClass::OsRecovery:
      // Recovery variables have the longest chain: dbr, then KEK, then the platform key.
      status = VerifyWithSignatureDatabase(Dbr, &ImageSecurityDatabaseGuid, d, digestSize);
      if (EFI_ERROR(status)) status = VerifyWithSignatureDatabase(Kek, &EfiGlobalVariableGuid, d, digestSize);
      if (EFI_ERROR(status)) status = VerifyWithPlatformKey(d, digestSize);
      break;
    case SecureBootClass::Private:
      status = VerifyPrivateSigner(d, digestSize, existing, state);
      break;
  }
  // Whatever error the service gave, the caller sees a security violation.
  return EFI_ERROR(status) ? EFI_SECURITY_VIOLATION : status;
}

EFI_STATUS VerifyTimeBasedWrite(CHAR16* name, EFI_GUID* guid, UINT32 effective, VOID** data, UINTN* dataSize,
                                VOID* existingData, UINTN existingDataSize, AuthState* state, AuthOutcome* outcome) {
  TimeBasedDescriptor d;
  if (!ReadTimeBasedDescriptor(static_cast<const UINT8*>(*data), *dataSize, &d)) return EFI_SECURITY_VIOLATION;
  const bool existing = existingData != nullptr;
  const bool authorized = IsSetupAuthorized();
  const bool authorizedDelete = authorized && existing && d.DataSize == d.DescriptorSize;
  const UINT64 oldTimeStamp = existing ? state->TimeStamp : 0;

  if (!authorizedDelete) {
    const EFI_STATUS status = ApplyTimeStampRules(d.Data, effective, existing, state);
    if (EFI_ERROR(status)) return status;
  }

  const SecureBootClass cls = SecureBootVariableClass(name, guid);
  bool verify = !authorizedDelete;
  if (cls != SecureBootClass::Private) {
    if (!HasBit(effective, EFI_VARIABLE_NON_VOLATILE)) return EFI_INVALID_PARAMETER;
    verify = IsPlatformKeyEnrolled() && !authorized;
  }
  EFI_STATUS result = EFI_SUCCESS;
  if (verify) {
    result = VerifyTimeBasedSignature(name, guid, effective, cls, d, existing, state);
    if (EFI_ERROR(result)) return result;
  }

  UINT8* payload = const_cast<UINT8*>(d.Data) + d.DescriptorSize;
  UINTN payloadSize = d.DataSize - d.DescriptorSize;
  *data = payload;
  *dataSize = payloadSize;
  if (payloadSize == 0 || cls == SecureBootClass::OsRecovery || cls == SecureBootClass::Private) return result;

  UINTN lists = 0;
  const EFI_STATUS valid = ValidateSignatureLists(payload, payloadSize, &lists);
  if (EFI_ERROR(valid)) return valid;
  if (cls == SecureBootClass::PlatformKey && lists > 1) return EFI_INVALID_PARAMETER;
  if (!HasBit(effective, EFI_VARIABLE_APPEND_WRITE)) return EFI_SUCCESS;

  if (cls == SecureBootClass::PlatformKey) return EFI_INVALID_PARAMETER;
  if (RemoveDuplicateSignatures(payload, &payloadSize, existingData, existingDataSize) ==
      DedupOutcome::SomethingLeft) {
    // What is left is whole lists of validated entries (every entry of an
    // X.509 list was parsed), so it needs no second check.
    *dataSize = payloadSize;
    return EFI_SUCCESS;
  }
  if (state->TimeStamp == oldTimeStamp) {
    *outcome = AuthOutcome::NothingNew;
    return EFI_SUCCESS;
  }
  // Nothing new but a newer time stamp: only that is recorded, so that a
  // replacement signed before this append is refused as the replay it is.
  *dataSize = 0;
  *outcome = AuthOutcome::TimeStampOnly;
  return EFI_SUCCESS;
}

// Checks an RSA-2048 signature made over the payload and a monotonic count. The public key comes
// with the request, so the signature alone only shows that the sender holds the matching private
// key; comparing the key's hash with the stored one ties it to the variable.
EFI_STATUS VerifyCountBasedDelete(CHAR16* name, EFI_GUID* guid, VOID** data, UINTN* dataSize, bool existing,
                                  AuthState* state) {
  const UINT8* d = static_cast<const UINT8*>(*data);
  const UINTN size = *dataSize;
  if (size < TimeBasedDescriptorMinimum) return EFI_SECURITY_VIOLATION;
  const UINT8* authInfo = d + VariableAuthenticationAuthInfoOffset;
  // The full descriptor size is tested before the count, key or signature is read.
  if (ReadU16(authInfo + WinCertificateTypeOffset) != WIN_CERT_TYPE_EFI_GUID ||
      !GuidBytesEqual(authInfo + WinCertificateUefiGuidCertTypeOffset, &EfiCertTypeRsa2048Sha256Guid) ||
      size < CountBasedDescriptorSize)
    return EFI_SECURITY_VIOLATION;
  // Secure Boot variables are refused here, as their changes go through the time-based path.
  if (SecureBootVariableClass(name, guid) != SecureBootClass::Private) return EFI_INVALID_PARAMETER;

  const UINT64 count = ReadU64(d + VariableAuthenticationMonotonicCountOffset);
  // Count-based variables keep their count in TimeStamp, and a request must carry a higher one
  // than the stored value.
  if (existing && state->TimeStamp >= count) return EFI_SECURITY_VIOLATION;
  const UINT8* block = d + VariableAuthenticationCertDataOffset;
  const UINT8* publicKey = block + CertBlockRsa2048Sha256PublicKeyOffset;
  const UINT8* signature = block + CertBlockRsa2048Sha256SignatureOffset;

  SignatureServiceTable* service = gAuthWrite.SignatureService;
  UINT8 digest[32];
  // The signer hashed the payload first and the count after it; swapping the pieces changes the
  // digest and makes the signature fail.
  const VOID* pieces[2] = {d + CountBasedDescriptorSize, d + VariableAuthenticationMonotonicCountOffset};
  const UINTN lengths[2] = {size - CountBasedDescriptorSize, sizeof(UINT64)};
  if (EFI_ERROR(service->ComputeDigest(service, &EfiHashAlgorithmSha256Guid, 2, pieces, lengths, digest)))
    return EFI_SECURITY_VIOLATION;
  const CryptoBlob key{EfiCertRsa2048Guid, static_cast<UINT32>(Rsa2048KeySize), const_cast<UINT8*>(publicKey)};
  const CryptoBlob hash{EfiHashAlgorithmSha256Guid, sizeof digest, digest};
  if (EFI_ERROR(service->VerifyRsaSignature(service, &key, &hash, signature, Rsa2048KeySize, RsaFlagsPkcs1)))
    return EFI_SECURITY_VIOLATION;

  const VOID* keyPiece[1] = {publicKey};
  const UINTN keyLength[1] = {Rsa2048KeySize};
  // Hashes the public key itself, giving the 32-byte SHA-256 value that identifies the signer.
  const EFI_STATUS status =
      service->ComputeDigest(service, &EfiHashAlgorithmSha256Guid, 1, keyPiece, keyLength, gAuthWrite.KeyHashBuffer);
  if (EFI_ERROR(status)) return EFI_SECURITY_VIOLATION;
  if (existing && std::memcmp(gAuthWrite.KeyHashBuffer, state->KeyHash, sizeof state->KeyHash) != 0)
    return EFI_SECURITY_VIOLATION;
  // With no stored variable the comparison is skipped and this key becomes the recorded one.
  std::memcpy(state->KeyHash, gAuthWrite.KeyHashBuffer, sizeof state->KeyHash);
  state->TimeStamp = count;
  *data = const_cast<UINT8*>(d) + CountBasedDescriptorSize;
  *dataSize = size - CountBasedDescriptorSize;
  return status;
}

EFI_STATUS LookUpSignatureService() {
  // A local copy, because the SMM services take a pointer to a non-const GUID.
  EFI_GUID guid = SignatureServiceGuid;
  VOID* service = nullptr;
  const EFI_STATUS status = gSmmEnv.Smst->SmmLocateProtocol(&guid, nullptr, &service);
  if (!EFI_ERROR(status) && service != nullptr) gAuthWrite.SignatureService = static_cast<SignatureServiceTable*>(service);
  // Judged by the stored pointer, not by this lookup, so a service found earlier still counts when
  // a later lookup fails.
  return gAuthWrite.SignatureService != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Runs when the protocol gets installed and fetches the pointer then. It reports success either
// way; without a pointer, authenticated writes keep being refused.
EFI_STATUS EFIAPI OnSignatureServiceInstalled(const EFI_GUID*, VOID*, EFI_HANDLE) {
  LookUpSignatureService();
  return EFI_SUCCESS;
}

}  // namespace

// Needs gSmmEnv.Smst. If the service is not there yet, a notification is registered, and success
// then means only that the driver is waiting for it.
EFI_STATUS LocateSignatureService() {
  if (gSmmEnv.Smst == nullptr) return EFI_NOT_READY;
  if (!EFI_ERROR(LookUpSignatureService())) return EFI_SUCCESS;
  EFI_GUID guid = SignatureServiceGuid;
  return gSmmEnv.Smst->SmmRegisterProtocolNotify(&guid, OnSignatureServiceInstalled, &gAuthWrite.ServiceRegistration);
}

// Success means the record exists, not that it has data: *data may be null with a size of 0, so
// callers test both. The pointer is passed on as LocateData gives it, with no copy made here.
EFI_STATUS FindVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINT8** data,
                        UINTN* dataSize) {
  if (data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  *data = nullptr;
  *dataSize = 0;
  UINTN nameSize = 0;
  UINT8* head = nullptr;
  UINT8* chainEnd = nullptr;
  VariableStore* store = nullptr;
  if (!LocateVariable(name, guid, &nameSize, &head, &chainEnd, &store, nullptr, nullptr, nullptr))
    return EFI_NOT_FOUND;
  // attributes may be null for callers that do not need them; unreadable attributes are reported
  // as 0.
  if (attributes != nullptr && EFI_ERROR(RecordAttributes(head, store, attributes))) *attributes = 0;
  *data = LocateData(head, StoredNameSize(head), store, dataSize);
  if (*data == nullptr) *dataSize = 0;
  return EFI_SUCCESS;
}

// A PK without an authentication attribute does not count as enrolled. The answer decides in
// VerifyTimeBasedWrite whether Secure Boot variables need signatures.
bool IsPlatformKeyEnrolled() {
  static constexpr CHAR16 Pk[] = u"PK";
  UINT32 attributes = 0;
  UINT8* data = nullptr;
  UINTN size = 0;
  return !EFI_ERROR(FindVariable(Pk, &EfiGlobalVariableGuid, &attributes, &data, &size)) &&
         (attributes & AuthKindMask) != 0;
}

// Asks the service which hash the PKCS#7 data uses, then hashes the signed fields with it into
// DigestBuffer, which must have room for the 64 bytes of SHA-512. digestSize is set only for a
// supported algorithm.
EFI_STATUS ComputeTimeBasedDigest(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                  const TimeBasedDescriptor& d, UINTN* digestSize) {
  UINT8 query = 0;
  VOID* out = &query;
  UINTN outSize = sizeof query;
  EFI_STATUS status = ProcessPkcs7(d, nullptr, 0, &out, &outSize, Pkcs7DigestAlgorithm, Pkcs7FlagsQuery);
  if (EFI_ERROR(status)) return status;
  if (out == nullptr || outSize < 1) return EFI_UNSUPPORTED;
  const EFI_GUID* algorithm = nullptr;
  switch (*static_cast<const UINT8*>(out)) {
    case Pkcs7DigestSha256: algorithm = &EfiHashAlgorithmSha256Guid; *digestSize = 32; break;
    case Pkcs7DigestSha384: algorithm = &EfiHashAlgorithmSha384Guid; *digestSize = 48; break;
    case Pkcs7DigestSha512: algorithm = &EfiHashAlgorithmSha512Guid; *digestSize = 64; break;
    default: return EFI_UNSUPPORTED;
  }
  UINT8 attributeBytes[4];
  WriteU32(attributeBytes, attributes);
  // The order is fixed by the UEFI signing rules: name, GUID, attributes, time stamp, payload. The
  // PKCS#7 data itself is left out, since it contains the signature.
  const VOID* pieces[5] = {name, guid, attributeBytes, d.Data + VariableAuthentication2TimeStampOffset,
                           d.Data + d.DescriptorSize};
  const UINTN lengths[5] = {Ucs2Length(name) * sizeof(CHAR16), sizeof(EFI_GUID), sizeof attributeBytes,
                            sizeof(EFI_TIME), d.DataSize - d.DescriptorSize};
  SignatureServiceTable* service = gAuthWrite.SignatureService;
  return service->ComputeDigest(service, algorithm, 5, pieces, lengths, gAuthWrite.DigestBuffer);
}

// Needs the digest from ComputeTimeBasedDigest in DigestBuffer. The signature is accepted only if
// the service returns exactly the key or certificate held in PK.
EFI_STATUS VerifyWithPlatformKey(const TimeBasedDescriptor& d, UINTN digestSize) {
  static constexpr CHAR16 Pk[] = u"PK";
  UINT8* pk = nullptr;
  UINTN pkSize = 0;
  if (EFI_ERROR(FindVariable(Pk, &EfiGlobalVariableGuid, nullptr, &pk, &pkSize)) || pk == nullptr || pkSize == 0)
    return EFI_SECURITY_VIOLATION;
  // Only the first list's first entry holds the key; both must lie inside the PK.
  SignatureListCursor cursor{pk, pkSize, 0};
  SignatureListView list;
  if (!NextSignatureList(&cursor, &list) || list.EntryCount == 0) return EFI_SECURITY_VIOLATION;
  const UINT8* key = list.Entries + SignatureDataOwnerSize;
  // An RSA-2048 entry of 272 bytes, 16 of them the owner GUID, leaves a key of 256 bytes.
  const UINTN keySize = list.SignatureSize - SignatureDataOwnerSize;

  UINT8 operation = 0;
  const VOID* trusted = nullptr;
  UINTN trustedSize = 0;
  if (GuidBytesEqual(&list.Type, &EfiCertRsa2048Guid)) {
    // A bare key cannot be passed as a trusted certificate, so the service is asked for the
    // signer's key and that is compared below.
    operation = Pkcs7SignerRsaKey;
  } else if (GuidBytesEqual(&list.Type, &EfiCertX509Guid)) {
    operation = Pkcs7TrustedCertificate;
    trusted = key;
    trustedSize = keySize;
  } else {
    return EFI_SECURITY_VIOLATION;
  }
  VOID* out = gAuthWrite.DigestBuffer;
  UINTN outSize = digestSize;
  const EFI_STATUS status = ProcessPkcs7(d, trusted, trustedSize, &out, &outSize, operation, Pkcs7FlagsVerify);
  if (EFI_ERROR(status)) return status;
  // The sizes are compared first, so memcmp never reads past the shorter of the two.
  if (out == nullptr || outSize != keySize || std::memcmp(out, key, keySize) != 0) return EFI_SECURITY_VIOLATION;
  return status;
}

// Tries every X.509 certificate of the database in turn until one verifies the signature. A
// missing or empty database gives a security violation, which lets the caller go on to its next
// source of keys.
EFI_STATUS VerifyWithSignatureDatabase(const CHAR16* dbName, const EFI_GUID* dbGuid, const TimeBasedDescriptor& d,
                                       UINTN digestSize) {
  UINT8* db = nullptr;
  UINTN dbSize = 0;
  if (EFI_ERROR(FindVariable(dbName, dbGuid, nullptr, &db, &dbSize)) || db == nullptr || dbSize == 0)
    return EFI_SECURITY_VIOLATION;
  SignatureListCursor cursor{db, dbSize, 0};
  SignatureListView list;
  while (NextSignatureList(&cursor, &list)) {
    if (!GuidBytesEqual(&list.Type, &EfiCertX509Guid)) continue;
    for (UINT64 i = 0; i < list.EntryCount; ++i) {
      // With 800-byte entries and a 16-byte owner GUID, entry 2 has its certificate at byte 2 *
      // 800 + 16 = 1616.
      const UINT8* cert = list.Entries + i * list.SignatureSize + SignatureDataOwnerSize;
      // The service may leave anything in its outputs after a failed
      // attempt: every attempt starts again from the digest.
      VOID* in = gAuthWrite.DigestBuffer;
      UINTN inSize = digestSize;
      const EFI_STATUS status = ProcessPkcs7(d, cert, list.SignatureSize - SignatureDataOwnerSize, &in, &inSize,
                                             Pkcs7VerifyWithCertificate, Pkcs7FlagsVerify);
      if (!EFI_ERROR(status)) return status;
    }
  }
  return EFI_SECURITY_VIOLATION;
}

EFI_STATUS VerifyAuthenticatedWrite(CHAR16* name, EFI_GUID* guid, const UINT32* attributes, VOID** data,
                                    UINTN* dataSize, VOID* existingData, UINTN existingDataSize, AuthState* state,
                                    AuthOutcome* outcome) {
  if (name == nullptr || guid == nullptr || attributes == nullptr || data == nullptr || dataSize == nullptr ||
      state == nullptr || outcome == nullptr)
    return EFI_INVALID_PARAMETER;
  *outcome = AuthOutcome::Store;
  const UINT32 requested = *attributes;
  // Count-based variables are no longer created or rewritten this way.
  if (HasBit(requested, EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)) return EFI_UNSUPPORTED;

  const UINT32 existing = state->Flags & AuthKindMask;
  // OS-recovery entries are signed writes checked against dbr, always: a
  // plain one would otherwise pass as any private variable does.
  const bool writes = (HasBit(requested, EFI_VARIABLE_APPEND_WRITE) || *dataSize != 0) &&
                      HasBit(requested, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  if (writes && !HasBit(requested, EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) &&
      SecureBootVariableClass(name, guid) == SecureBootClass::OsRecovery)
    return EFI_SECURITY_VIOLATION;
  if ((requested & AuthKindMask) == 0 && existing == 0) return EFI_SUCCESS;

  // A variable keeps its authentication kind; a deletion (attributes 0) is
  // judged by its signature below.
  if (existing != 0 && requested != 0 && (requested & existing) == 0) return EFI_SECURITY_VIOLATION;
  // Every authenticated write, deletions included, must carry a descriptor.
  if (*dataSize == 0 || *data == nullptr) return EFI_SECURITY_VIOLATION;
  if (gAuthWrite.SignatureService == nullptr) return EFI_UNSUPPORTED;

  const UINT32 effective = requested | existing;
  if (HasBit(effective, EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
    return VerifyTimeBasedWrite(name, guid, effective, data, dataSize, existingData, existingDataSize, state, outcome);
  return VerifyCountBasedDelete(name, guid, data, dataSize, existingData != nullptr, state);
}

// The platform's digital-signature service, an SMM protocol other drivers
// locate by GUID, built on OpenSSL's libcrypto: RSA-2048 PKCS#1 v1.5
// verification, the PKCS#7 operations that authenticated variables need,
// and SHA-256/384/512 digests.
//
// PKCS#7 input is what real signers produce: a bare SignedData (as efitools'
// sign-efi-sig-list writes it) or one wrapped in a ContentInfo, with or
// without authenticated attributes. The signed content is always detached:
// the caller hands over its digest. With authenticated attributes the
// messageDigest attribute must equal that digest and the signature covers the
// attributes; without them the signature covers the digest itself. The
// signer is the certificate the first SignerInfo names (issuer and serial),
// looked up among the SignedData's certificates and the trusted certificate.
// Chains are built from the SignedData's certificates up to the trusted one;
// validity periods are not checked (firmware has no trusted clock) and the
// trusted certificate need not be self-signed.
//
// ProcessPkcs7 operations (Data/DataSize in: the digest and its length,
// except for operation 6):
//   6  Data in designates a byte 0. Out: Data designates one byte naming the
//      signer's digest algorithm, 1 SHA-256, 2 SHA-384, 3 SHA-512, 0 any other
//   1  verifies the signature and the chain up to the trusted certificate.
//      Data/DataSize come back designating the signer certificate as soon as
//      it is found, also when the verification then fails
//   8  as 1; out: the trusted certificate the chain ended in
//   9  verifies the signature (no trust anchor); out: the signer identity,
//      32 bytes: SHA-256 of the signer certificate's DER encoding, so it stays
//      the same for one signing certificate and differs between certificates
//   11 verifies the signature (no trust anchor); out: the signer key's RSA
//      modulus, 256 bytes big-endian (RSA-2048 signers only)
// Statuses: EFI_SUCCESS; EFI_INVALID_PARAMETER (missing argument, PKCS#7
// that does not parse, no signer); EFI_SECURITY_VIOLATION (a signature,
// digest or chain that does not verify); EFI_UNSUPPORTED (another operation,
// a digest or key type it cannot use). Outputs live in the service's own
// SMRAM block and stay valid until its next call.
//
// The table's operations reach the live service through a static pointer, so
// only one may exist at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "auth/signature_service.h"
#include "sim/machine/saved_state.h"
#include "sim/core/smm_core.h"

namespace sim {

class SignatureService {
 public:
  explicit SignatureService(SmmCore& smm);
  ~SignatureService();
  SignatureService(const SignatureService&) = delete;
  SignatureService& operator=(const SignatureService&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.table_, s.output_, s.outputSize_, s.installed_, s.pkcs7Calls_, s.rsaCalls_, s.digestCalls_)

  static SignatureService* Active() { return active_; }

  SignatureServiceTable* Table() const { return table_; }
  // Installs the table in the SMM protocol database (as the service's driver
  // does when it is dispatched); notifications for its GUID run.
  EFI_STATUS Install();
  bool Installed() const { return installed_; }

  // Calls per ProcessPkcs7 operation code, and of the other two slots.
  std::size_t Pkcs7Calls(std::uint8_t operation) const { return pkcs7Calls_[operation]; }
  std::size_t RsaCalls() const { return rsaCalls_; }
  std::size_t DigestCalls() const { return digestCalls_; }

  // --- The operations (the table's slots call these) -----------------------------------
  EFI_STATUS VerifyRsa(const CryptoBlob* key, const CryptoBlob* digest, const void* signature, UINTN signatureSize,
                       UINT32 flags);
  EFI_STATUS ProcessPkcs7(const void* p7, UINTN p7Size, const void* trustedCert, UINTN trustedCertSize,
                          void** data, UINTN* dataSize, UINT8 operation, UINT32 flags);
  EFI_STATUS ComputeDigest(const EFI_GUID* algorithm, UINTN count, const void* const* addresses,
                           const UINTN* lengths, void* digestOut);

 private:
  // Copies bytes into the output block and points the caller's outputs at it.
  void HandBack(const std::vector<std::uint8_t>& bytes, void** data, UINTN* dataSize);

  static SignatureService* active_;
  SmmCore& smm_;
  SignatureServiceTable* table_ = nullptr;
  std::uint8_t* output_ = nullptr;  // in SMRAM
  std::size_t outputSize_ = 0;
  bool installed_ = false;
  std::array<std::size_t, 256> pkcs7Calls_{};
  std::size_t rsaCalls_ = 0;
  std::size_t digestCalls_ = 0;
};

}  // namespace sim

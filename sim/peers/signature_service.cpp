/*
 * Verifies RSA and PKCS#7 signatures and computes digests with OpenSSL, behind a function table
 * placed in SMRAM whose slots forward to the one live SignatureService. ProcessPkcs7 parses the
 * blob, takes its first signer, copies the caller's digest, finds the signer's certificate, checks
 * the signature and, where an anchor is asked for, the chain. Results go out through HandBack,
 * which reuses one SMRAM block, so a result lasts only until the next one is handed back. Signers
 * and certificates looked up inside a PKCS7 are borrowed from it and must not be freed.
 */
#include "sim/peers/signature_service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

#include "sim/machine/sim_check.h"
#include "uefi/image_authentication.h"

namespace sim {

SignatureService* SignatureService::active_ = nullptr;

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The table argument is ignored; the object comes from Active(), so the slots work only while a
// SignatureService is live.
EFI_STATUS EFIAPI SlotVerifyRsa(SignatureServiceTable*, const CryptoBlob* key, const CryptoBlob* digest,
                                const VOID* signature, UINTN signatureSize, UINT32 flags) {
  return SignatureService::Active()->VerifyRsa(key, digest, signature, signatureSize, flags);
}
EFI_STATUS EFIAPI SlotProcessPkcs7(SignatureServiceTable*, const VOID* p7, UINTN p7Size, const VOID* trustedCert,
                                   UINTN trustedCertSize, VOID** data, UINTN* dataSize, UINT8 operation,
                                   UINT32 flags) {
  return SignatureService::Active()->ProcessPkcs7(p7, p7Size, trustedCert, trustedCertSize, data, dataSize,
                                                  operation, flags);
}
EFI_STATUS EFIAPI SlotComputeDigest(SignatureServiceTable*, const EFI_GUID* algorithm, UINTN count,
                                    const VOID* const* addresses, const UINTN* lengths, VOID* digestOut) {
  return SignatureService::Active()->ComputeDigest(algorithm, count, addresses, lengths, digestOut);
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const EVP_MD* DigestFor(const EFI_GUID& algorithm) {
  if (SameGuid(algorithm, EfiHashAlgorithmSha256Guid)) return EVP_sha256();
  if (SameGuid(algorithm, EfiHashAlgorithmSha384Guid)) return EVP_sha384();
  if (SameGuid(algorithm, EfiHashAlgorithmSha512Guid)) return EVP_sha512();
  return nullptr;
}

// A ContentInfo holding SignedData, or a bare SignedData wrapped into one.
// Bytes after the structure are ignored: signers may pad the blob.
Pkcs7Ptr ParsePkcs7(const std::uint8_t* bytes, std::size_t size) {
  // The size goes to OpenSSL as a long, which is 32 bits on some platforms; above 0x7FFFFFFF the
  // cast could turn negative.
  if (bytes == nullptr || size == 0 || size > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = bytes;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  if (p7 != nullptr) {
    if (PKCS7_type_is_signed(p7.get()) && p7->d.sign != nullptr) return p7;
    return nullptr;
  }
  // The d2i functions move the pointer they are given, so the second attempt starts again from
  // bytes.
  p = bytes;
  PKCS7_SIGNED* signedData = d2i_PKCS7_SIGNED(nullptr, &p, static_cast<long>(size));
  if (signedData == nullptr) return nullptr;
  Pkcs7Ptr wrapped(PKCS7_new());
  if (wrapped == nullptr) {
    PKCS7_SIGNED_free(signedData);
    return nullptr;
  }
  // The type selects which member of the union d is live, both for later readers and for
  // PKCS7_free. From the next assignment on, wrapped owns signedData, so it is freed once, with
  // the wrapper.
  wrapped->type = OBJ_nid2obj(NID_pkcs7_signed);
  wrapped->d.sign = signedData;
  return wrapped;
}

// The result belongs to p7 and is valid only as long as p7 is. Further signers are not looked at.
PKCS7_SIGNER_INFO* FirstSigner(PKCS7* p7) {
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) < 1) return nullptr;
  return sk_PKCS7_SIGNER_INFO_value(infos, 0);
}

X509Ptr ParseCertificate(const void* bytes, std::size_t size) {
  if (bytes == nullptr || size == 0 || size > 0x7FFFFFFF) return nullptr;
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(size)));
}

// Issuer and serial must both match; a serial number alone is unique only within one issuer.
bool Names(X509* cert, PKCS7_ISSUER_AND_SERIAL* id) {
  return X509_NAME_cmp(X509_get_issuer_name(cert), id->issuer) == 0 &&
         ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), id->serial) == 0;
}

std::vector<std::uint8_t> Der(X509* cert) {
  // The first call only measures. The second writes through p and advances it, hence the copy of
  // out.data(). An empty vector means the encoding failed.
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

// The signer's signature over the digest (or over the attributes that carry
// it) verifies with its certificate's key.
bool SignatureVerifies(PKCS7_SIGNER_INFO* signer, X509* cert, const std::uint8_t* digest, std::size_t digestSize) {
  const EVP_MD* md = EVP_get_digestbyobj(signer->digest_alg->algorithm);
  // The caller's digest must have the length of the signer's algorithm: 32 bytes given for a
  // SHA-384 signer, which needs 48, fail here, before a comparison or verification uses
  // digestSize.
  if (md == nullptr || static_cast<std::size_t>(EVP_MD_get_size(md)) != digestSize) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return false;
  const ASN1_OCTET_STRING* signature = signer->enc_digest;
  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(signer);
  if (attributes != nullptr && sk_X509_ATTRIBUTE_num(attributes) > 0) {
    // The attributes vouch for the content only through messageDigest, so it is compared first;
    // without this, a valid signature over the attributes of other content would pass.
    ASN1_OCTET_STRING* messageDigest = PKCS7_digest_from_attributes(attributes);
    if (messageDigest == nullptr || static_cast<std::size_t>(messageDigest->length) != digestSize ||
        std::memcmp(messageDigest->data, digest, digestSize) != 0)
      return false;
    unsigned char* encoded = nullptr;
    // Within the SignerInfo the attributes carry a context-specific tag, but the signature covers
    // them encoded as a SET. PKCS7_ATTR_VERIFY writes that tag and keeps the order received, since
    // sorting them anew could change the signed bytes.
    const int encodedSize = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &encoded,
                                          ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (encodedSize <= 0) return false;
    MdCtxPtr ctx(EVP_MD_CTX_new());
    const bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx.get(), signature->data, static_cast<std::size_t>(signature->length),
                                     encoded, static_cast<std::size_t>(encodedSize)) == 1;
    OPENSSL_free(encoded);
    return ok;
  }
  // No attributes: the digest is already the hash that was signed, so it is verified as it stands;
  // hashing it again would fail a good signature. Only 1 counts as verified, since OpenSSL returns
  // 0 or a negative value for failures.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  return ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature->data, static_cast<std::size_t>(signature->length), digest,
                         digestSize) == 1;
}

// The chain from the signer through the SignedData's certificates up to the
// trusted one; the top of the chain is handed back.
bool ChainVerifies(PKCS7* p7, X509* signer, X509* trusted, X509** top) {
  StorePtr store(X509_STORE_new());
  if (store == nullptr || X509_STORE_add_cert(store.get(), trusted) != 1) return false;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1) return false;
  // NO_CHECK_TIME skips the validity periods; PARTIAL_CHAIN lets the chain stop at trusted even
  // when that is an intermediate or leaf certificate. If the signer is itself the trusted
  // certificate, the chain has one element and *top is the signer.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx.get()) != 1) return false;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  if (chain == nullptr || sk_X509_num(chain) < 1) return false;
  *top = sk_X509_value(chain, sk_X509_num(chain) - 1);
  // The chain belongs to ctx and goes with it on return; the extra reference keeps the top alive
  // for the caller, who must free it.
  X509_up_ref(*top);
  return true;
}

}  // namespace

SignatureService::SignatureService(SmmCore& smm) : smm_(smm) {
  SIM_CHECK(active_ == nullptr, "only one SignatureService may be live");
  active_ = this;
  table_ = static_cast<SignatureServiceTable*>(smm_.Smram().AllocatePlatform(sizeof(SignatureServiceTable)));
  table_->VerifyRsaSignature = &SlotVerifyRsa;
  table_->ProcessPkcs7 = &SlotProcessPkcs7;
  table_->ComputeDigest = &SlotComputeDigest;
}

// Both blocks return to the SMRAM of smm_, which therefore has to outlive this object.
SignatureService::~SignatureService() {
  if (output_ != nullptr) smm_.Smram().FreePlatform(output_);
  smm_.Smram().FreePlatform(table_);
  active_ = nullptr;
}

EFI_STATUS SignatureService::Install() {
  const EFI_STATUS status = smm_.InstallProtocol(SignatureServiceGuid, table_);
  if (!EFI_ERROR(status)) installed_ = true;
  return status;
}

void SignatureService::HandBack(const std::vector<std::uint8_t>& bytes, void** data, UINTN* dataSize) {
  // The block only grows: after results of 1, 32 and 256 bytes it has 256, and a following 32-byte
  // result reuses it. Growing frees the old block, so earlier pointers die, and reuse overwrites
  // what they designate.
  if (bytes.size() > outputSize_) {
    if (output_ != nullptr) smm_.Smram().FreePlatform(output_);
    outputSize_ = bytes.size();
    output_ = static_cast<std::uint8_t*>(smm_.Smram().AllocatePlatform(outputSize_));
  }
  if (!bytes.empty()) std::memcpy(output_, bytes.data(), bytes.size());
  *data = output_;
  *dataSize = bytes.size();
}

EFI_STATUS SignatureService::VerifyRsa(const CryptoBlob* key, const CryptoBlob* digest, const void* signature,
                                       UINTN signatureSize, UINT32 flags) {
  ++rsaCalls_;
  if (key == nullptr || digest == nullptr || signature == nullptr || key->Data == nullptr || digest->Data == nullptr)
    return EFI_INVALID_PARAMETER;
  if (flags != RsaFlagsPkcs1 || !SameGuid(key->Algorithm, EfiCertRsa2048Guid) || key->Size != Rsa2048KeySize ||
      !SameGuid(digest->Algorithm, EfiHashAlgorithmSha256Guid) || digest->Size != 32)
    return EFI_UNSUPPORTED;
  // A signature of the wrong length is a failed verification, not an unsupported request.
  if (signatureSize != Rsa2048KeySize) return EFI_SECURITY_VIOLATION;

  // key->Data holds only the big-endian modulus; the public exponent is fixed at 65537.
  BnPtr modulus(BN_bin2bn(static_cast<const unsigned char*>(key->Data), static_cast<int>(key->Size), nullptr));
  BnPtr exponent(BN_new());
  if (modulus == nullptr || exponent == nullptr || BN_set_word(exponent.get(), 65537) != 1)
    return EFI_OUT_OF_RESOURCES;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  if (build == nullptr || OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1 ||
      (params = OSSL_PARAM_BLD_to_param(build)) == nullptr) {
    OSSL_PARAM_BLD_free(build);
    return EFI_OUT_OF_RESOURCES;
  }
  // The builder can go once params exists, since params has its own copy of the numbers.
  OSSL_PARAM_BLD_free(build);
  EVP_PKEY* raw = nullptr;
  PkeyCtxPtr fromData(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  const bool built = fromData != nullptr && EVP_PKEY_fromdata_init(fromData.get()) == 1 &&
                     EVP_PKEY_fromdata(fromData.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) == 1;
  OSSL_PARAM_free(params);
  PkeyPtr pkey(raw);
  if (!built) return EFI_SECURITY_VIOLATION;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                  EVP_PKEY_verify(ctx.get(), static_cast<const unsigned char*>(signature), signatureSize,
                                  static_cast<const unsigned char*>(digest->Data), digest->Size) == 1;
  return ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

EFI_STATUS SignatureService::ProcessPkcs7(const void* p7Bytes, UINTN p7Size, const void* trustedCert,
                                          UINTN trustedCertSize, void** data, UINTN* dataSize, UINT8 operation,
                                          UINT32 flags) {
  ++pkcs7Calls_[operation];
  if (p7Bytes == nullptr || data == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  Pkcs7Ptr p7 = ParsePkcs7(static_cast<const std::uint8_t*>(p7Bytes), p7Size);
  if (p7 == nullptr) return EFI_INVALID_PARAMETER;
  PKCS7_SIGNER_INFO* signer = FirstSigner(p7.get());
  if (signer == nullptr) return EFI_INVALID_PARAMETER;

  // The query comes before the checks of *data and *dataSize and verifies nothing; a caller can
  // learn from it which digest to compute before asking for a verification.
  if (operation == Pkcs7DigestAlgorithm) {
    if (flags != Pkcs7FlagsQuery) return EFI_INVALID_PARAMETER;
    std::uint8_t algorithm = 0;
    switch (OBJ_obj2nid(signer->digest_alg->algorithm)) {
      case NID_sha256: algorithm = Pkcs7DigestSha256; break;
      case NID_sha384: algorithm = Pkcs7DigestSha384; break;
      case NID_sha512: algorithm = Pkcs7DigestSha512; break;
      default: break;
    }
    HandBack({algorithm}, data, dataSize);
    return EFI_SUCCESS;
  }
  if (operation != Pkcs7VerifyWithCertificate && operation != Pkcs7TrustedCertificate &&
      operation != Pkcs7SignerIdentity && operation != Pkcs7SignerRsaKey)
    return EFI_UNSUPPORTED;
  if (flags != Pkcs7FlagsVerify || *data == nullptr || *dataSize == 0) return EFI_INVALID_PARAMETER;
  // Operations 9 and 11 leave trusted null whatever the caller passed, so their signer certificate
  // must come from the SignedData itself.
  const bool needsAnchor = operation == Pkcs7VerifyWithCertificate || operation == Pkcs7TrustedCertificate;
  X509Ptr trusted;
  if (needsAnchor) {
    trusted = ParseCertificate(trustedCert, trustedCertSize);
    if (trusted == nullptr) return EFI_INVALID_PARAMETER;
  }
  // Copied because *data is both input and output: HandBack may redirect it before the signature
  // is checked, and the caller's digest may lie in the very block HandBack overwrites.
  const std::vector<std::uint8_t> digest(static_cast<const std::uint8_t*>(*data),
                                         static_cast<const std::uint8_t*>(*data) + *dataSize);

  X509* signerCert = X509_find_by_issuer_and_serial(p7->d.sign->cert, signer->issuer_and_serial->issuer,
                                                    signer->issuer_and_serial->serial);
  // A signer may leave its certificate out when it is the trusted one. signerCert is borrowed from
  // p7 or trusted, both of which live to the end of this function.
  if (signerCert == nullptr && trusted != nullptr && Names(trusted.get(), signer->issuer_and_serial))
    signerCert = trusted.get();
  if (signerCert == nullptr) return EFI_SECURITY_VIOLATION;
  if (operation == Pkcs7VerifyWithCertificate) HandBack(Der(signerCert), data, dataSize);

  if (!SignatureVerifies(signer, signerCert, digest.data(), digest.size())) return EFI_SECURITY_VIOLATION;

  switch (operation) {
    case Pkcs7VerifyWithCertificate:
    case Pkcs7TrustedCertificate: {
      X509* topRaw = nullptr;
      if (!ChainVerifies(p7.get(), signerCert, trusted.get(), &topRaw)) return EFI_SECURITY_VIOLATION;
      X509Ptr top(topRaw);
      if (operation == Pkcs7TrustedCertificate) HandBack(Der(top.get()), data, dataSize);
      return EFI_SUCCESS;
    }
    case Pkcs7SignerIdentity: {
      const std::vector<std::uint8_t> der = Der(signerCert);
      std::vector<std::uint8_t> identity(SignerIdentitySize);
      unsigned int length = 0;
      if (der.empty() || EVP_Digest(der.data(), der.size(), identity.data(), &length, EVP_sha256(), nullptr) != 1)
        return EFI_SECURITY_VIOLATION;
      HandBack(identity, data, dataSize);
      return EFI_SUCCESS;
    }
    default: {  // Pkcs7SignerRsaKey
      EVP_PKEY* key = X509_get0_pubkey(signerCert);
      BIGNUM* raw = nullptr;
      // These checks make the modulus fit the 256 bytes of out exactly. EVP_PKEY_get_bn_param
      // allocates the number, since raw is null, and modulus below frees it.
      if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048 ||
          EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw) != 1)
        return EFI_UNSUPPORTED;
      BnPtr modulus(raw);
      std::vector<std::uint8_t> out(Rsa2048KeySize);
      if (BN_bn2binpad(modulus.get(), out.data(), static_cast<int>(out.size())) < 0) return EFI_UNSUPPORTED;
      HandBack(out, data, dataSize);
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS SignatureService::ComputeDigest(const EFI_GUID* algorithm, UINTN count, const void* const* addresses,
                                           const UINTN* lengths, void* digestOut) {
  ++digestCalls_;
  if (algorithm == nullptr || digestOut == nullptr || (count != 0 && (addresses == nullptr || lengths == nullptr)))
    return EFI_INVALID_PARAMETER;
  const EVP_MD* md = DigestFor(*algorithm);
  if (md == nullptr) return EFI_UNSUPPORTED;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return EFI_OUT_OF_RESOURCES;
  // The pieces are hashed as one message: 3 bytes and then 5 give the digest of the 8 joined. A
  // count of 0 gives the digest of the empty message.
  for (UINTN i = 0; i < count; ++i) {
    // Tested before the address, so an empty piece may have a null address.
    if (lengths[i] == 0) continue;
    if (addresses[i] == nullptr) return EFI_INVALID_PARAMETER;
    if (EVP_DigestUpdate(ctx.get(), addresses[i], lengths[i]) != 1) return EFI_OUT_OF_RESOURCES;
  }
  unsigned int length = 0;
  // Writes 32, 48 or 64 bytes depending on the algorithm; digestOut must have that room, as no
  // size is passed in.
  if (EVP_DigestFinal_ex(ctx.get(), static_cast<unsigned char*>(digestOut), &length) != 1) return EFI_OUT_OF_RESOURCES;
  return EFI_SUCCESS;
}

}  // namespace sim

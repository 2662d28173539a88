/*
 * Builds time-based authenticated writes and signs them with a key made in memory. A caller gets
 * the bytes to cover from TimeBasedSignedBytes, passes them to Sign, and wraps the result with
 * TimeBasedWriteData; time and payload must be identical in both helpers, or the signature will
 * not match the write. The first Sign creates the key and certificate through Make, and later
 * calls reuse them.
 */
#include "tools/smmvar/one_off_signer.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>

#include "tools/smmvar/keys_report.h"
#include "tools/smmvar/text_codec.h"
#include "uefi/image_authentication.h"
#include "uefi/unaligned.h"

namespace smmvar {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};

}  // namespace

// Defined here so that the header needs no OpenSSL types. The constructor and destructor are
// therefore defined below this point, where unique_ptr can see the complete type.
struct OneOffSigner::Keys {
  std::unique_ptr<EVP_PKEY, PkeyFree> Key;
  std::unique_ptr<X509, X509Free> Certificate;
};

// The fields are joined without separators or lengths, so their order and widths are part of what
// is signed. For the name "db" and a 10-byte payload the result is 4 + 16 + 4 + 16 + 10 = 50
// bytes.
std::vector<std::uint8_t> TimeBasedSignedBytes(const std::u16string& name, const EFI_GUID& guid,
                                               std::uint32_t attributes, std::span<const std::uint8_t, 16> time,
                                               std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(name.size() * 2 + 16 + 4 + 16 + payload.size());
  // Low byte first, so 'd' becomes 64 00.
  for (char16_t c : name) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  const auto* g = reinterpret_cast<const std::uint8_t*>(&guid);
  out.insert(out.end(), g, g + sizeof guid);
  std::uint8_t a[4];
  WriteU32(a, attributes);
  out.insert(out.end(), a, a + 4);
  out.insert(out.end(), time.begin(), time.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<std::uint8_t> TimeBasedWriteData(std::span<const std::uint8_t, 16> time, std::span<const std::uint8_t> p7,
                                             std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(VariableAuthentication2CertDataOffset, 0);
  std::memcpy(out.data() + VariableAuthentication2TimeStampOffset, time.data(), time.size());
  // info points into out, so all header fields must be written before the inserts below, which may
  // move the buffer. The length covers the certificate header and the PKCS#7 but neither the time
  // stamp nor the payload, which lets a reader find where the payload begins.
  std::uint8_t* info = out.data() + VariableAuthentication2AuthInfoOffset;
  WriteU32(info + WinCertificateLengthOffset, static_cast<std::uint32_t>(WinCertificateUefiGuidCertDataOffset + p7.size()));
  WriteU16(info + WinCertificateRevisionOffset, WIN_CERT_REVISION_2_0);
  WriteU16(info + WinCertificateTypeOffset, WIN_CERT_TYPE_EFI_GUID);
  std::memcpy(info + WinCertificateUefiGuidCertTypeOffset, &EfiCertTypePkcs7Guid, sizeof(EFI_GUID));
  out.insert(out.end(), p7.begin(), p7.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

OneOffSigner::OneOffSigner() = default;
OneOffSigner::~OneOffSigner() = default;

// keys_ is set only once everything has succeeded, so after a failure it stays null and the next
// Sign tries again.
bool OneOffSigner::Make(std::string* why) {
  auto keys = std::make_unique<Keys>();
  keys->Key.reset(EVP_RSA_gen(2048));
  keys->Certificate.reset(X509_new());
  X509* cert = keys->Certificate.get();
  if (keys->Key == nullptr || cert == nullptr) {
    *why = "libcrypto could not make a key pair";
    return false;
  }
  // A serial from the time and the key, so that two runs' certificates differ
  // even in their issuer-and-serial.
  const std::time_t now = std::time(nullptr);
  subject_ = "smmvar import signer " + std::to_string(static_cast<long long>(now));
  X509_NAME* name = X509_get_subject_name(cert);
  // Version 2 is the encoded value for X.509 v3. Using the subject as issuer and signing with its
  // own key makes the certificate self-signed. X509_sign comes last because it covers all the
  // fields set before it; it returns the signature's length, hence the test for more than 0. The
  // validity of 946,080,000 seconds, 30 years of 365 days, still fits a 32-bit long.
  const bool built =
      X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set_int64(X509_get_serialNumber(cert), now) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(subject_.c_str()),
                                 -1, -1, 0) == 1 &&
      X509_set_issuer_name(cert, name) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert), 0) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365 * 30) != nullptr &&
      X509_set_pubkey(cert, keys->Key.get()) == 1 && X509_sign(cert, keys->Key.get(), EVP_sha256()) > 0;
  if (!built) {
    *why = "libcrypto could not make the signer's certificate";
    return false;
  }
  keys_ = std::move(keys);
  return true;
}

std::vector<std::uint8_t> OneOffSigner::Sign(std::span<const std::uint8_t> content, std::string* why) {
  if (keys_ == nullptr && !Make(why)) return {};
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  if (in == nullptr) {
    *why = "libcrypto could not take the bytes to sign";
    return {};
  }
  // PKCS7_BINARY keeps the bytes from being converted as text, which would change the digest.
  // PKCS7_PARTIAL leaves the structure open so that a signer can be added before PKCS7_final reads
  // the content and signs.
  const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOATTR | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
  // The signer is added by hand so that its digest is named: SHA-256.
  std::unique_ptr<PKCS7, Pkcs7Free> p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (p7 == nullptr ||
      PKCS7_sign_add_signer(p7.get(), keys_->Certificate.get(), keys_->Key.get(), EVP_sha256(), flags) == nullptr ||
      PKCS7_final(p7.get(), in.get(), flags) != 1) {
    *why = "libcrypto could not sign the write";
    return {};
  }
  const int size = i2d_PKCS7(p7.get(), nullptr);
  if (size <= 0) {
    *why = "libcrypto could not encode the signature";
    return {};
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  // i2d_PKCS7 advances the pointer it writes through, so it gets a separate one. The first call,
  // with null, only measured the size.
  unsigned char* p = out.data();
  i2d_PKCS7(p7.get(), &p);
  return out;
}

std::string OneOffSigner::CertificateSha256() const {
  if (keys_ == nullptr) return {};
  // With a null pointer i2d_X509 allocates the buffer itself, so it is freed here once the hash is
  // taken.
  unsigned char* der = nullptr;
  const int size = i2d_X509(keys_->Certificate.get(), &der);
  if (size <= 0) return {};
  const std::string hex = Sha256Hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(size)));
  OPENSSL_free(der);
  return hex;
}

}  // namespace smmvar

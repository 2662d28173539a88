// The simulated signature service against what real signers produce: .auth
// files of efitools' sign-efi-sig-list and openssl smime signatures of the
// same bundle, with keys made at test time.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "sim/platform.h"
#include "sim/peers/signature_service.h"
#include "support/secure_boot_keys.h"

namespace {

using sbkeys::Bytes;
using sbkeys::Pkcs7Form;
using sbkeys::Workshop;

// The reference digest comes straight from OpenSSL in a single call. The output is sized from the
// algorithm, so the returned length is not needed.
Bytes Sha(const EVP_MD* md, const Bytes& data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr);
  return out;
}

class SignatureServiceTest : public ::testing::Test {
 protected:
  // The machine is built before a test body runs, so Service() and Smst() are usable from its
  // first line.
  SignatureServiceTest() { platform.BuildMachine(); }

  sim::SignatureService& Service() { return platform.Signatures(); }

  // Runs an operation with data in = bytes; *out receives what Data/DataSize designate afterwards.
  EFI_STATUS Op(UINT8 op, const Bytes& p7, const Bytes* trusted, Bytes in, Bytes* out = nullptr) {
    // data and size are in/out: the service may point them at a result of its own. The parameter
    // in is a copy, so a caller's digest is left unchanged even if the service writes into the
    // buffer.
    void* data = in.data();
    UINTN size = in.size();
    // Without a trusted certificate the service gets a null pointer and size 0. The
    // digest-algorithm query runs with the query flag, the other operations with the verify flag.
    const EFI_STATUS s = Service().ProcessPkcs7(p7.data(), p7.size(), trusted ? trusted->data() : nullptr,
                                                trusted ? trusted->size() : 0, &data, &size, op,
                                                op == Pkcs7DigestAlgorithm ? Pkcs7FlagsQuery : Pkcs7FlagsVerify);
    // The result is copied out at once, whatever the status, which lets a test look at the output
    // of a failed operation.
    if (out != nullptr) out->assign(static_cast<UINT8*>(data), static_cast<UINT8*>(data) + size);
    return s;
  }

  // A signed db bundle in the given form; *digest receives SHA-256 of what was signed.
  Bytes SignedP7(const sbkeys::Key& signer, Pkcs7Form form, Bytes* digest) {
    Workshop& w = Workshop::Get();
    // Bundle and Auth get the same variable name, payload and timestamp. The digest describes what
    // was signed only as long as those three agree.
    const Bytes payload = w.CertList(signer);
    *digest = Sha(EVP_sha256(), w.Bundle("db", payload, "2025-03-04 05:06:07"));
    return sbkeys::Pkcs7Of(w.Auth("db", payload, &signer, "2025-03-04 05:06:07", false, form));
  }

  sim::Platform platform;
};

TEST_F(SignatureServiceTest, ComputeDigest_ThreeAlgorithmsOverPiecesEqualTheOneShotDigest) {
  const Bytes a = {1, 2, 3}, b(1000, 0x5A);
  const Bytes whole = [&] {
    Bytes w = a;
    w.insert(w.end(), b.begin(), b.end());
    return w;
  }();
  // The middle piece has a null address and length 0; it must add nothing to the digest and must
  // not cause a failure.
  const void* addresses[] = {a.data(), nullptr, b.data()};
  const UINTN lengths[] = {a.size(), 0, b.size()};
  const struct {
    EFI_GUID Guid;
    const EVP_MD* Md;
  } algorithms[] = {{EfiHashAlgorithmSha256Guid, EVP_sha256()},
                    {EfiHashAlgorithmSha384Guid, EVP_sha384()},
                    {EfiHashAlgorithmSha512Guid, EVP_sha512()}};
  for (const auto& alg : algorithms) {
    // 64 bytes hold the longest of the three digests, SHA-512. The comparison below takes just the
    // length of the current algorithm.
    Bytes out(64, 0);
    ASSERT_EQ(Service().ComputeDigest(&alg.Guid, 3, addresses, lengths, out.data()), EFI_SUCCESS);
    const Bytes expected = Sha(alg.Md, whole);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected);
  }
  // A certificate-type GUID is a well-formed GUID but names no hash algorithm.
  const EFI_GUID unknown = EfiCertX509Guid;
  Bytes out(64);
  EXPECT_EQ(Service().ComputeDigest(&unknown, 3, addresses, lengths, out.data()), EFI_UNSUPPORTED);
  // Three successful calls and the refused one make four, so refused calls are counted too.
  EXPECT_EQ(Service().DigestCalls(), 4u);
}

TEST_F(SignatureServiceTest, VerifyWithCertificate_EveryFormRealSignersProduce) {
  const sbkeys::Key& signer = Workshop::Get().MakeKey("SvcSigner");
  const sbkeys::Key& other = Workshop::Get().MakeKey("SvcOther");
  for (Pkcs7Form form : {Pkcs7Form::EfitoolsBare, Pkcs7Form::ContentInfoWithAttrs, Pkcs7Form::ContentInfoNoAttrs}) {
    SCOPED_TRACE(static_cast<int>(form));
    Bytes digest;
    const Bytes p7 = SignedP7(signer, form, &digest);
    Bytes algorithm;
    // The query needs no digest. The single zero byte is the buffer that receives the one-byte
    // algorithm code.
    ASSERT_EQ(Op(Pkcs7DigestAlgorithm, p7, nullptr, {0}, &algorithm), EFI_SUCCESS);
    EXPECT_EQ(algorithm, Bytes{Pkcs7DigestSha256});
    EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &signer.Der, digest), EFI_SUCCESS);
    EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &other.Der, digest), EFI_SECURITY_VIOLATION);
    Bytes changed = digest;
    // One flipped bit must be enough to break the match while the signature and certificate stay
    // the same.
    changed[5] ^= 1;
    EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &signer.Der, changed), EFI_SECURITY_VIOLATION);
    // A digest of the wrong length is no match either.
    EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &signer.Der, Bytes(digest.begin(), digest.end() - 1)),
              EFI_SECURITY_VIOLATION);
  }
}

TEST_F(SignatureServiceTest, Chain_LeafIssuedByTheTrustedCaVerifiesWithoutValidityCheck) {
  Workshop& w = Workshop::Get();
  const sbkeys::Key& ca = w.MakeKey("SvcCa");
  const sbkeys::Key& leaf = w.MakeKey("SvcLeaf", "SvcCa");
  // Differs from leaf in its last argument, -1, and is expected to verify just as leaf does, since
  // validity dates play no part.
  const sbkeys::Key& expired = w.MakeKey("SvcExpired", "SvcCa", "sha256", 2048, -1);
  const sbkeys::Key& stranger = w.MakeKey("SvcStranger");
  for (const sbkeys::Key* signer : {&leaf, &expired}) {
    SCOPED_TRACE(signer->Name);
    Bytes digest;
    const Bytes p7 = SignedP7(*signer, Pkcs7Form::EfitoolsBare, &digest);
    EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &ca.Der, digest), EFI_SUCCESS);
    // The signer's own certificate also serves as the trust anchor, without its issuer.
    EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &signer->Der, digest), EFI_SUCCESS);
    EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &stranger.Der, digest), EFI_SECURITY_VIOLATION);
    Bytes top;
    ASSERT_EQ(Op(Pkcs7TrustedCertificate, p7, &ca.Der, digest, &top), EFI_SUCCESS);
    // The operation returns the certificate that ended the chain, here the CA and not the leaf
    // that signed.
    EXPECT_EQ(top, ca.Der);
    EXPECT_EQ(Op(Pkcs7TrustedCertificate, p7, &stranger.Der, digest), EFI_SECURITY_VIOLATION);
  }
}

TEST_F(SignatureServiceTest, DigestAlgorithm_NamesTheSignersDigest) {
  Workshop& w = Workshop::Get();
  const sbkeys::Key& signer = w.MakeKey("SvcSigner");
  const Bytes bundle = w.Bundle("db", w.CertList(signer), "2025-03-04 05:06:07");
  // The bundle goes to disk unchanged so that openssl signs the same bytes that Sha hashes below.
  // The -binary option keeps smime from converting line endings.
  sbkeys::WriteFile(w.Dir() + "/alg.bundle", bundle);
  const struct {
    const char* Md;
    const EVP_MD* Evp;
    UINT8 Code;
  } cases[] = {{"sha384", EVP_sha384(), Pkcs7DigestSha384}, {"sha512", EVP_sha512(), Pkcs7DigestSha512},
               {"sha1", EVP_sha1(), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Md);
    ASSERT_TRUE(w.Run(std::string("openssl smime -sign -binary -md ") + c.Md + " -in alg.bundle -signer " +
                      signer.CertPath + " -inkey " + signer.KeyPath + " -outform DER -out alg.p7"));
    const Bytes p7 = sbkeys::ReadFile(w.Dir() + "/alg.p7");
    Bytes algorithm;
    ASSERT_EQ(Op(Pkcs7DigestAlgorithm, p7, nullptr, {0}, &algorithm), EFI_SUCCESS);
    // SHA-1 is reported with code 0 although the query itself succeeds, so success alone does not
    // mean a known algorithm.
    EXPECT_EQ(algorithm, Bytes{c.Code});
    // The case with code 0 is left out of the verification.
    if (c.Code != 0) EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &signer.Der, Sha(c.Evp, bundle)), EFI_SUCCESS);
  }
}

TEST_F(SignatureServiceTest, SignerIdentity_Sha256OfTheSignerCertificateSameForEverySignature) {
  Workshop& w = Workshop::Get();
  const sbkeys::Key& a = w.MakeKey("SvcSigner");
  const sbkeys::Key& b = w.MakeKey("SvcOther");
  Bytes d1, d2, d3, id1, id2, id3;
  const Bytes p1 = SignedP7(a, Pkcs7Form::EfitoolsBare, &d1);
  const Bytes p2 = SignedP7(a, Pkcs7Form::ContentInfoWithAttrs, &d2);
  const Bytes p3 = SignedP7(b, Pkcs7Form::EfitoolsBare, &d3);
  // Each call passes the digest that belongs to its own signature, because the identity is given
  // only for a matching digest; the last check shows the refusal.
  ASSERT_EQ(Op(Pkcs7SignerIdentity, p1, nullptr, d1, &id1), EFI_SUCCESS);
  ASSERT_EQ(Op(Pkcs7SignerIdentity, p2, nullptr, d2, &id2), EFI_SUCCESS);
  ASSERT_EQ(Op(Pkcs7SignerIdentity, p3, nullptr, d3, &id3), EFI_SUCCESS);
  EXPECT_EQ(id1, Sha(EVP_sha256(), a.Der));
  // The two signatures differ in form, one bare and one with a ContentInfo wrapper and attributes,
  // yet the identity depends on the certificate alone.
  EXPECT_EQ(id1, id2);
  EXPECT_NE(id1, id3);
  Bytes changed = d1;
  changed[0] ^= 0x80;
  EXPECT_EQ(Op(Pkcs7SignerIdentity, p1, nullptr, changed), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureServiceTest, SignerRsaKey_TheModulusOfTheSignersKey) {
  Workshop& w = Workshop::Get();
  const sbkeys::Key& a = w.MakeKey("SvcSigner");
  // openssl prints the modulus as Modulus= followed by hex digits. cut keeps the digits and xxd
  // turns them into raw bytes, which gives a reference value obtained without the service.
  ASSERT_TRUE(w.Run("openssl x509 -in " + a.CertPath + " -noout -modulus | cut -d= -f2 | xxd -r -p > modulus.bin"));
  Bytes digest, modulus;
  const Bytes p7 = SignedP7(a, Pkcs7Form::EfitoolsBare, &digest);
  ASSERT_EQ(Op(Pkcs7SignerRsaKey, p7, nullptr, digest, &modulus), EFI_SUCCESS);
  EXPECT_EQ(modulus, sbkeys::ReadFile(w.Dir() + "/modulus.bin"));
  // A 2048-bit modulus takes 256 bytes.
  EXPECT_EQ(modulus.size(), 256u);
  // A 1024-bit key has a 128-byte modulus, and the operation refuses it as unsupported even though
  // the digest matches.
  const sbkeys::Key& small = w.MakeKey("SvcSmall", "", "sha256", 1024);
  const Bytes p7small = SignedP7(small, Pkcs7Form::EfitoolsBare, &digest);
  EXPECT_EQ(Op(Pkcs7SignerRsaKey, p7small, nullptr, digest), EFI_UNSUPPORTED);
}

TEST_F(SignatureServiceTest, VerifyWithCertificate_HandsBackTheSignerCertificateAlsoOnFailure) {
  const sbkeys::Key& signer = Workshop::Get().MakeKey("SvcSigner");
  const sbkeys::Key& other = Workshop::Get().MakeKey("SvcOther");
  Bytes digest, out;
  const Bytes p7 = SignedP7(signer, Pkcs7Form::EfitoolsBare, &digest);
  // The trusted certificate is the wrong one, so verification fails, but the output must still be
  // the certificate of the actual signer. Callers therefore have to go by the status and not by
  // the presence of output.
  EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &other.Der, digest, &out), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(out, signer.Der);
}

TEST_F(SignatureServiceTest, MalformedInput_RefusedWithoutOutput) {
  const sbkeys::Key& signer = Workshop::Get().MakeKey("SvcSigner");
  Bytes digest;
  const Bytes p7 = SignedP7(signer, Pkcs7Form::EfitoolsBare, &digest);
  // Half of a valid signature starts with a correct header whose length runs past the data.
  EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, Bytes(p7.begin(), p7.begin() + p7.size() / 2), &signer.Der, digest),
            EFI_INVALID_PARAMETER);
  // 0x30 is the DER tag of a sequence. Read as a length, the second byte announces 48 bytes while
  // just 38 follow.
  EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, Bytes(40, 0x30), &signer.Der, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, nullptr, digest), EFI_INVALID_PARAMETER);
  // The first 100 bytes of a real certificate begin plausibly but are cut short. An unparsable
  // anchor is an invalid parameter, not a failed verification.
  const Bytes notCert(signer.Der.begin(), signer.Der.begin() + 100);
  EXPECT_EQ(Op(Pkcs7VerifyWithCertificate, p7, &notCert, digest), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Op(7, p7, nullptr, digest), EFI_UNSUPPORTED);
  // A SignedData with no signer.
  const Bytes empty = sbkeys::Pkcs7Of(Workshop::Unsigned("2025-01-01 00:00:00", {}));
  // Even the plain query needs a signer, because the digest algorithm is read from the signer's
  // entry.
  EXPECT_EQ(Op(Pkcs7DigestAlgorithm, empty, nullptr, {0}), EFI_INVALID_PARAMETER);
}

TEST_F(SignatureServiceTest, VerifyRsaSignature_Pkcs1Sha256OverTheDigest) {
  Workshop& w = Workshop::Get();
  const sbkeys::Key& a = w.MakeKey("SvcSigner");
  const Bytes message = {'c', 'o', 'u', 'n', 't'};
  sbkeys::WriteFile(w.Dir() + "/msg.bin", message);
  // With an RSA key, openssl dgst -sign pads by PKCS #1 v1.5, matching the RsaFlagsPkcs1 passed
  // below. The same command also extracts the raw modulus.
  ASSERT_TRUE(w.Run("openssl dgst -sha256 -sign " + a.KeyPath + " -out msg.sig msg.bin && openssl x509 -in " +
                    a.CertPath + " -noout -modulus | cut -d= -f2 | xxd -r -p > rsa-modulus.bin"));
  Bytes modulus = sbkeys::ReadFile(w.Dir() + "/rsa-modulus.bin");
  Bytes signature = sbkeys::ReadFile(w.Dir() + "/msg.sig");
  Bytes digest = Sha(EVP_sha256(), message);
  // The key blob carries the bare 256-byte modulus. Both blobs point into the vectors above, which
  // must stay alive and unresized during the calls.
  CryptoBlob key{EfiCertRsa2048Guid, 256, modulus.data()};
  CryptoBlob hash{EfiHashAlgorithmSha256Guid, 32, digest.data()};
  EXPECT_EQ(Service().VerifyRsa(&key, &hash, signature.data(), signature.size(), RsaFlagsPkcs1), EFI_SUCCESS);
  signature[100] ^= 1;
  EXPECT_EQ(Service().VerifyRsa(&key, &hash, signature.data(), signature.size(), RsaFlagsPkcs1),
            EFI_SECURITY_VIOLATION);
  // The bytes are the same modulus and only the type GUID differs. The signature is still altered
  // from the step before, yet the status reports the unsupported type.
  CryptoBlob wrongKind{EfiCertX509Guid, 256, modulus.data()};
  EXPECT_EQ(Service().VerifyRsa(&wrongKind, &hash, signature.data(), signature.size(), RsaFlagsPkcs1),
            EFI_UNSUPPORTED);
}

TEST_F(SignatureServiceTest, Table_InstalledInTheSmmDatabaseAtBootOrLater) {
  void* found = nullptr;
  EFI_GUID guid = SignatureServiceGuid;
  ASSERT_EQ(platform.Smst()->SmmLocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, Service().Table());
  // The whole table must lie inside SMRAM, not just its first byte.
  EXPECT_TRUE(platform.Smram().ContainsRange(reinterpret_cast<std::uint64_t>(found), sizeof(SignatureServiceTable)));

  // The setting takes effect with the next BuildMachine. The new machine starts without the table,
  // so the lookup fails until InstallSignatureService adds it.
  platform.Config().SecureBoot.SignatureServiceAtBoot = false;
  platform.BuildMachine();
  EXPECT_EQ(platform.Smst()->SmmLocateProtocol(&guid, nullptr, &found), EFI_NOT_FOUND);
  ASSERT_EQ(platform.InstallSignatureService(), EFI_SUCCESS);
  EXPECT_EQ(platform.Smst()->SmmLocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
}

}  // namespace

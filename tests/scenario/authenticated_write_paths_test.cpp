// The authenticated-write paths that only a whole boot reaches, through the
// communication buffer: the deletion of a legacy count-based variable (put
// into the flash by the image builder, as a store from an older firmware
// holds one), SHA-384 and SHA-512 signers and an unknown digest, the
// OS-recovery fallbacks to KEK and PK, an authorised setup user's deletion
// and what it may not do beyond deleting, a signed deletion under a size
// policy, and descriptors that break one rule each.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "secure_boot_fixture.h"
#include "sim/boot_time/policy_client.h"
#include "sim/flash/store_area_format.h"
#include "sim/flash/store_image_builder.h"
#include "support/signature_list_builder.h"

namespace {

constexpr EFI_GUID kRecoveryVendorGuid = MakeGuid("1F6B3C92-7A04-4E58-B2D1-90C4E7A35B28");
constexpr EFI_GUID kSystemAccessGuid = MakeGuid("E770BB69-BCB4-4D04-9E97-23FF9456FEAC");


void PutLe(Bytes& b, std::size_t at, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class AuthenticatedWritePaths : public SecureBootScenario {
 protected:
  // The descriptor the refusal of each case is checked against: sent in
  // Setup mode, so no signature decides.
  Bytes UnsignedDb(const std::string& time, const Bytes& payload) { return W().Auth("db", payload, nullptr, time); }
  // The .auth bytes for var over payload, signed by signer with digest md
  // through openssl's own signing (the PKCS#7 in ContentInfo, no attributes).
  Bytes SignedWith(const std::string& md, const std::string& var, const Bytes& payload, const sbkeys::Key& signer,
                   const std::string& time) {
    const Bytes bundle = W().Bundle(var, payload, time);
    const std::string stem = "md-" + md + "-" + std::to_string(serial_++);
    sbkeys::WriteFile(W().Dir() + "/" + stem + ".bundle", bundle);
    W().Run("openssl smime -sign -binary -noattr -md " + md + " -in " + stem + ".bundle -signer " + signer.CertPath +
            " -inkey " + signer.KeyPath + " -outform DER -out " + stem + ".p7");
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    std::sscanf(time.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
    return sbkeys::Descriptor(sbkeys::EfiTime(y, mo, d, h, mi, s), sbkeys::ReadFile(W().Dir() + "/" + stem + ".p7"),
                              payload);
  }
  Bytes Private(const std::u16string& name, const EFI_GUID& guid, const Bytes& payload, const sbkeys::Key* signer,
                const std::string& time) {
    return W().Auth(std::string(name.begin(), name.end()), payload, signer, time, false, sbkeys::Pkcs7Form::EfitoolsBare,
                    &guid);
  }
  // The board's setup grants access for this boot: the boot-time half holds
  // "SystemAccess" 0 (attributes 2), which the board's own predicate reads.
  void GrantSetupAccess() {
    platform.SetBeforeEntry([](sim::Platform& p) { p.BootHalf().PutVariable(u"SystemAccess", kSystemAccessGuid, 0x2, {0}); });
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }
  int serial_ = 0;
};

// --- Descriptors that break one rule each --------------------------------------------

TEST_F(AuthenticatedWritePaths, Attack_HostileDescriptors_EachRefusedInSetupMode) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes list = W().CertList(W().MakeKey("DB2"));
  const Bytes good = UnsignedDb("2025-01-02 00:00:00", list);
  auto with = [&](std::size_t at, std::uint64_t value, int n) {
    Bytes b = good;
    PutLe(b, at, value, n);
    return b;
  };
  Bytes otherType = good;
  otherType[24] ^= 0x01;  // CertType: not EFI_CERT_TYPE_PKCS7_GUID
  const struct {
    const char* What;
    UINT32 Attributes;
    Bytes Data;
    EFI_STATUS Expected;
  } cases[] = {
      {"dwLength 23, shorter than the certificate header", sbkeys::kTimeBasedAttributes, with(16, 23, 4), EFI_SECURITY_VIOLATION},
      {"dwLength 0", sbkeys::kTimeBasedAttributes, with(16, 0, 4), EFI_SECURITY_VIOLATION},
      {"wCertificateType 0x0EF0", sbkeys::kTimeBasedAttributes, with(22, 0x0EF0, 2), EFI_SECURITY_VIOLATION},
      {"CertType of another kind", sbkeys::kTimeBasedAttributes, otherType, EFI_SECURITY_VIOLATION},
      {"Pad1 set", sbkeys::kTimeBasedAttributes, with(7, 1, 1), EFI_SECURITY_VIOLATION},
      {"TimeZone set", sbkeys::kTimeBasedAttributes, with(12, 60, 2), EFI_SECURITY_VIOLATION},
      {"Daylight set", sbkeys::kTimeBasedAttributes, with(14, 1, 1), EFI_SECURITY_VIOLATION},
      {"Pad2 set", sbkeys::kTimeBasedAttributes, with(15, 1, 1), EFI_SECURITY_VIOLATION},
      // An invalid time is no time: a replacement must carry a valid one (or none at all).
      {"month 13", sbkeys::kTimeBasedAttributes, with(2, 13, 1), EFI_SECURITY_VIOLATION},
      {"year 1969", sbkeys::kTimeBasedAttributes, with(0, 1969, 2), EFI_SECURITY_VIOLATION},
      {"a key database without NON_VOLATILE", 0x26, good, EFI_INVALID_PARAMETER},
      {"a list of 44 bytes", sbkeys::kTimeBasedAttributes,
       UnsignedDb("2025-01-02 00:00:00", siglist::Header(EfiCertSha256Guid, 44, 0, 16, 16)), EFI_INVALID_PARAMETER},
  };
  const Snapshot before = Take();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Set(u"db", kImageSecurityGuid, c.Attributes, c.Data), c.Expected);
    EXPECT_TRUE(Take() == before);
  }
  // The same descriptor unbroken is taken; an append may carry an invalid time (as 0).
  EXPECT_EQ(SetAuth("db", good), EFI_SUCCESS);
  EXPECT_EQ(Set(u"dbx", kImageSecurityGuid, sbkeys::kAppendAttributes,
                [&] { Bytes b = W().Auth("dbx", list, nullptr, "2025-01-02 00:00:00"); b[2] = 13; return b; }()),
            EFI_SUCCESS);
}

// --- Signers and digests ------------------------------------------------------------

TEST_F(AuthenticatedWritePaths, Sha384AndSha512Signers_VerifiedAndAnUnknownDigestRefused) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolKeys("2025-01-01 10:00:00");
  const Bytes list384 = W().CertList(W().MakeKey("DB384"));
  const Bytes list512 = W().CertList(W().MakeKey("DB512"));
  ASSERT_EQ(SetAuth("db", SignedWith("sha384", "db", list384, Kek(), "2025-01-02 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), list384);
  ASSERT_EQ(SetAuth("db", SignedWith("sha512", "db", list512, Kek(), "2025-01-03 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), list512);
  // A PK signature of the other digests takes the PK fallback.
  ASSERT_EQ(SetAuth("KEK", SignedWith("sha512", "KEK", W().CertList(Kek()), Pk(), "2025-01-03 00:00:00")), EFI_SUCCESS);

  const Snapshot before = Take();
  // SHA-1 names no digest this driver computes.
  EXPECT_EQ(SetAuth("db", SignedWith("sha1", "db", list384, Kek(), "2025-01-04 00:00:00")), EFI_SECURITY_VIOLATION);
  // A payload changed after a SHA-384 signature.
  Bytes tampered = SignedWith("sha384", "db", list384, Kek(), "2025-01-04 00:00:00");
  tampered.back() ^= 0x01;
  EXPECT_EQ(SetAuth("db", tampered), EFI_SECURITY_VIOLATION);
  // A signed payload whose lists are malformed: the signature holds, the list rules refuse it.
  Bytes badList = list384;
  PutLe(badList, 16, 44, 4);
  EXPECT_EQ(SetAuth("db", SignedWith("sha384", "db", badList, Kek(), "2025-01-04 00:00:00")), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Take() == before);
}

TEST_F(AuthenticatedWritePaths, Attack_PrivateVariableChangedAfterSigningOrUnsigned_Refused) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const sbkeys::Key& owner = W().MakeKey("Owner");
  ASSERT_EQ(Set(u"Own", kVendorGuid, sbkeys::kTimeBasedAttributes, Private(u"Own", kVendorGuid, {1}, &owner, "2025-01-01 10:00:00")),
            EFI_SUCCESS);
  const Snapshot before = Take();
  Bytes tampered = Private(u"Own", kVendorGuid, {2}, &owner, "2025-01-02 10:00:00");
  tampered.back() = 3;
  EXPECT_EQ(Set(u"Own", kVendorGuid, sbkeys::kTimeBasedAttributes, tampered), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"Own", kVendorGuid, sbkeys::kTimeBasedAttributes, Private(u"Own", kVendorGuid, {4}, nullptr, "2025-01-02 10:00:00")),
            EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Take() == before);
  EXPECT_EQ(Set(u"Own", kVendorGuid, sbkeys::kTimeBasedAttributes, Private(u"Own", kVendorGuid, {2}, &owner, "2025-01-02 10:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"Own", kVendorGuid).Data, Bytes{2});
}

// The OS-recovery entries fall back from dbr to KEK to the PK.
TEST_F(AuthenticatedWritePaths, OsRecoveryEntry_SignedByDbrKekOrThePlatformKey) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const sbkeys::Key& recovery = W().MakeKey("Recovery");
  ASSERT_EQ(SetAuth("dbr", W().Auth("dbr", W().CertList(recovery), &Kek(), "2025-01-01 09:00:00")), EFI_SUCCESS);
  EnrolKeys("2025-01-01 10:00:00");
  const struct {
    const char* What;
    const sbkeys::Key* Signer;
    const char* Time;
  } signers[] = {{"dbr", &recovery, "2025-02-01 10:00:00"},
                 {"KEK", &Kek(), "2025-02-02 10:00:00"},
                 {"PK", &Pk(), "2025-02-03 10:00:00"}};
  Bytes entry = {0x01};
  for (const auto& s : signers) {
    SCOPED_TRACE(s.What);
    ++entry[0];
    ASSERT_EQ(Set(u"OsRecovery0002", kRecoveryVendorGuid, sbkeys::kTimeBasedAttributes,
                  Private(u"OsRecovery0002", kRecoveryVendorGuid, entry, s.Signer, s.Time)),
              EFI_SUCCESS);
    EXPECT_EQ(Get(u"OsRecovery0002", kRecoveryVendorGuid).Data, entry);
  }
}

// --- The authorised setup user ----------------------------------------------------

// Deleting is all the setup user's authority skips for a private variable:
// an update still meets the owner's signature and the time-stamp rules.
TEST_F(AuthenticatedWritePaths, Attack_SetupUserRewritesAPrivateVariable_RefusedOnlyDeletionPasses) {
  GrantSetupAccess();
  const sbkeys::Key& owner = W().MakeKey("Owner");
  ASSERT_EQ(Set(u"Own", kVendorGuid, sbkeys::kTimeBasedAttributes, Private(u"Own", kVendorGuid, {1}, &owner, "2025-01-05 10:00:00")),
            EFI_SUCCESS);
  const Snapshot before = Take();
  const sbkeys::Key& stranger = W().MakeKey("Stranger");
  const struct {
    const char* What;
    Bytes Data;
  } refused[] = {
      {"a stranger's signature, newer", Private(u"Own", kVendorGuid, {2}, &stranger, "2025-01-06 10:00:00")},
      {"no signature, newer", Private(u"Own", kVendorGuid, {2}, nullptr, "2025-01-06 10:00:00")},
      {"the owner's signature, older", Private(u"Own", kVendorGuid, {2}, &owner, "2025-01-04 10:00:00")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Set(u"Own", kVendorGuid, sbkeys::kTimeBasedAttributes, c.Data), EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(Take() == before);
  }
  // A descriptor with nothing behind it, unsigned and older: the deletion.
  EXPECT_EQ(Set(u"Own", kVendorGuid, sbkeys::kTimeBasedAttributes, Private(u"Own", kVendorGuid, {}, nullptr, "2025-01-01 00:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"Own", kVendorGuid).Status, EFI_NOT_FOUND);
}

// A signed deletion is judged by the policies as a deletion: the
// descriptor alone is no data.
TEST_F(AuthenticatedWritePaths, SignedDeletion_UnderASizePolicy_Deletes) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  sim::PolicySpec spec;
  spec.Namespace = kVendorGuid;
  spec.Name = u"Sized";
  spec.MaxSize = 8;
  sim::PolicyClient policies(platform);
  ASSERT_EQ(policies.Register(spec).Result, EFI_SUCCESS);
  const sbkeys::Key& owner = W().MakeKey("Owner");
  ASSERT_EQ(Set(u"Sized", kVendorGuid, sbkeys::kTimeBasedAttributes, Private(u"Sized", kVendorGuid, {1, 2, 3}, &owner, "2025-01-01 10:00:00")),
            EFI_SUCCESS);
  ASSERT_EQ(platform.SignalReadyToLock(), EFI_SUCCESS);
  EXPECT_EQ(Set(u"Sized", kVendorGuid, sbkeys::kTimeBasedAttributes,
                Private(u"Sized", kVendorGuid, Bytes(9, 1), &owner, "2025-01-02 10:00:00")),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Set(u"Sized", kVendorGuid, sbkeys::kTimeBasedAttributes, Private(u"Sized", kVendorGuid, {}, &owner, "2025-01-03 10:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"Sized", kVendorGuid).Status, EFI_NOT_FOUND);
}

// --- A legacy count-based variable ------------------------------------------------

// An RSA-2048 key pair made for the test, and the EFI_VARIABLE_AUTHENTICATION
// deletion it signs: SHA-256 over the payload (none) and the count.
class CountKey {
 public:
  CountKey() : key_(EVP_RSA_gen(2048)) {
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key_, "n", &n);
    BN_bn2binpad(n, modulus_.data(), static_cast<int>(modulus_.size()));
    BN_free(n);
  }
  ~CountKey() { EVP_PKEY_free(key_); }
  CountKey(const CountKey&) = delete;
  CountKey& operator=(const CountKey&) = delete;

  std::array<std::uint8_t, 32> KeyHash() const {
    std::array<std::uint8_t, 32> h{};
    SHA256(modulus_.data(), modulus_.size(), h.data());
    return h;
  }
  Bytes Deletion(std::uint64_t count) const {
    Bytes d(560, 0);
    PutLe(d, 0, count, 8);
    PutLe(d, 8, 24 + 16 + 512, 4);  // dwLength
    PutLe(d, 12, 0x0200, 2);
    PutLe(d, 14, 0x0EF1, 2);
    const EFI_GUID type = MakeGuid("A7717414-C616-4977-9420-844712A735BF");
    std::memcpy(d.data() + 16, &type, 16);
    std::memcpy(d.data() + 48, modulus_.data(), modulus_.size());
    std::uint8_t digest[32];
    SHA256(d.data(), 8, digest);  // no payload: the count alone
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    std::size_t size = 256;
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    EVP_PKEY_sign(ctx, d.data() + 304, &size, digest, sizeof digest);
    EVP_PKEY_CTX_free(ctx);
    return d;
  }

 private:
  EVP_PKEY* key_;
  std::array<std::uint8_t, 256> modulus_{};
};

class CountBasedDeletion : public AuthenticatedWritePaths {
 protected:
  // A store from an older firmware: "Counted" (count 5) and a count-based
  // "dbLegacy" in the image-security namespace, both signed by key.
  void BootWithLegacyVariables(const CountKey& key) {
    const sim::AreaFormat format{sim::kDefaultAreaSize};
    const Bytes header = sim::FormatStoreArea(format);
    sim::StoreImageBuilder b(format.Size);
    b.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset(format)));
    b.Append(sim::NvarRecord::Head(u"Counted", kVendorGuid).Data({7, 7}).Runtime().AuthHeadTrailer(0x10, 5, key.KeyHash()));
    b.Append(sim::NvarRecord::Head(u"dbLegacy", kImageSecurityGuid).Data({8}).Runtime().AuthHeadTrailer(0x10, 5, key.KeyHash()));
    Bytes flash(platform.Config().FlashSize, 0xFF);
    const Bytes area = b.Image();
    std::copy(area.begin(), area.end(), flash.begin());
    platform.ReplaceFlash(std::move(flash));
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_EQ(Get(u"Counted", kVendorGuid).Data, (Bytes{7, 7}));
  }
};

TEST_F(CountBasedDeletion, Attack_ReplayedOrForgedDeletion_RefusedTheOwnersDeletes) {
  CountKey key;
  BootWithLegacyVariables(key);
  const CountKey other;
  Bytes badSignature = key.Deletion(6);
  badSignature[400] ^= 0x01;
  Bytes otherCertType = key.Deletion(6);
  otherCertType[16] ^= 0x01;
  Bytes otherCertKind = key.Deletion(6);
  PutLe(otherCertKind, 14, 0x0EF0, 2);
  Bytes cutShort = key.Deletion(6);
  cutShort.pop_back();
  const struct {
    const char* What;
    std::u16string Name;
    EFI_GUID Guid;
    Bytes Data;
    EFI_STATUS Expected;
  } refused[] = {
      {"the stored count again", u"Counted", kVendorGuid, key.Deletion(5), EFI_SECURITY_VIOLATION},
      {"an older count", u"Counted", kVendorGuid, key.Deletion(4), EFI_SECURITY_VIOLATION},
      {"a signature that does not verify", u"Counted", kVendorGuid, badSignature, EFI_SECURITY_VIOLATION},
      {"another key, properly signed", u"Counted", kVendorGuid, other.Deletion(6), EFI_SECURITY_VIOLATION},
      {"CertType not RSA-2048/SHA-256", u"Counted", kVendorGuid, otherCertType, EFI_SECURITY_VIOLATION},
      {"wCertificateType 0x0EF0", u"Counted", kVendorGuid, otherCertKind, EFI_SECURITY_VIOLATION},
      {"a descriptor cut short", u"Counted", kVendorGuid, cutShort, EFI_SECURITY_VIOLATION},
      {"39 bytes, less than a certificate header", u"Counted", kVendorGuid, Bytes(cutShort.begin(), cutShort.begin() + 39),
       EFI_SECURITY_VIOLATION},
      {"a key database", u"dbLegacy", kImageSecurityGuid, key.Deletion(6), EFI_INVALID_PARAMETER},
  };
  const Snapshot before = Take();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Set(c.Name, c.Guid, 0, c.Data), c.Expected);
    EXPECT_TRUE(Take() == before);
  }
  EXPECT_EQ(Set(u"Counted", kVendorGuid, 0, key.Deletion(6)), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Counted", kVendorGuid).Status, EFI_NOT_FOUND);
  // Written again it would be count-based: no longer created.
  EXPECT_EQ(Set(u"Counted", kVendorGuid, 0x17, key.Deletion(7)), EFI_UNSUPPORTED);
}

}  // namespace

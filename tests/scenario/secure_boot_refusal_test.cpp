// What Secure Boot refuses, each refusal leaving the store as it was: the
// flash array and every variable's value are compared before and after.
#include <cstring>

#include "auth/setup_authorization.h"
#include "secure_boot_fixture.h"
#include "services/get_variable.h"

namespace {

// A setup-access predicate as the board's: "SystemAccess" read into one
// byte with attributes exactly 2, and that byte 0.
bool SystemAccessGranted() {
  CHAR16 name[] = u"SystemAccess";
  EFI_GUID guid = MakeGuid("E770BB69-BCB4-4D04-9E97-23FF9456FEAC");
  UINT32 attributes = 0;
  UINT8 value = 0xFF;
  UINTN size = sizeof value;
  return GetVariableCore(name, &guid, &attributes, &size, &value) == EFI_SUCCESS && attributes == 0x2 && value == 0;
}
constexpr SETUP_PREDICATE kAccessPredicates[] = {SystemAccessGranted, nullptr};

class SecureBootRefusal : public SecureBootScenario {
 protected:
  void SetUp() override {
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EnrolKeys("2025-01-01 10:00:00");
  }
  // The request is refused with expected and nothing changes.
  void ExpectRefused(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, const Bytes& data,
                     EFI_STATUS expected) {
    const Snapshot before = Take();
    EXPECT_EQ(Set(name, guid, attributes, data), expected) << "attributes 0x" << std::hex << attributes << ", " << std::dec << data.size() << " bytes";
    EXPECT_TRUE(Take() == before) << "the refused write changed the store";
  }
};

TEST_F(SecureBootRefusal, TimeStampsAndTampering_SecurityViolation) {
  const Bytes list = W().CertList(W().MakeKey("DB2"));
  const Bytes same = W().Auth("db", list, &Kek(), "2025-01-01 10:00:00");
  const Bytes older = W().Auth("db", list, &Kek(), "2024-12-31 23:59:59");
  const Bytes fresh = W().Auth("db", list, &Kek(), "2025-01-05 10:00:00");
  Bytes reserved = fresh;
  reserved[8] = 1;  // Nanosecond
  Bytes payloadChanged = fresh;
  payloadChanged.back() ^= 1;
  Bytes timeChanged = fresh;
  timeChanged[3] += 1;  // a day later than signed
  struct Case {
    const char* What;
    const Bytes* Auth;
  } cases[] = {{"replayed time stamp", &same},
               {"older time stamp", &older},
               {"reserved time field set", &reserved},
               {"data changed after signing", &payloadChanged},
               {"time changed after signing", &timeChanged}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ExpectRefused(u"db", kImageSecurityGuid, sbkeys::kTimeBasedAttributes, *c.Auth, EFI_SECURITY_VIOLATION);
  }
  // The untouched one still goes through.
  EXPECT_EQ(SetAuth("db", fresh), EFI_SUCCESS);
}

TEST_F(SecureBootRefusal, PrivateVariable_AnotherSignerIsRefused) {
  const EFI_GUID vendor = kVendorGuid;
  const sbkeys::Key& owner = W().MakeKey("Owner");
  const sbkeys::Key& intruder = W().MakeKey("Intruder");
  ASSERT_EQ(Set(u"Own", vendor, sbkeys::kTimeBasedAttributes,
                W().Auth("Own", {1, 2, 3}, &owner, "2025-01-01 10:00:00", false, sbkeys::Pkcs7Form::EfitoolsBare,
                         &vendor)),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"Own", vendor).Data, (Bytes{1, 2, 3}));
  ExpectRefused(u"Own", vendor, sbkeys::kTimeBasedAttributes,
                W().Auth("Own", {4}, &intruder, "2025-01-02 10:00:00", false, sbkeys::Pkcs7Form::EfitoolsBare, &vendor),
                EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"Own", vendor, sbkeys::kTimeBasedAttributes,
                W().Auth("Own", {5}, &owner, "2025-01-02 10:00:00", false, sbkeys::Pkcs7Form::EfitoolsBare, &vendor)),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"Own", vendor).Data, Bytes{5});
}

TEST_F(SecureBootRefusal, KeyRules_ShapeAndSignerOfKeyWrites) {
  const Bytes kekList = W().CertList(W().MakeKey("KEK2"));
  Bytes twoLists = W().CertList(Pk());
  const Bytes second = W().CertList(W().MakeKey("PK2"));
  twoLists.insert(twoLists.end(), second.begin(), second.end());
  const sbkeys::Key& untrusted = W().MakeKey("Untrusted");
  // Count-based: no longer created.
  ExpectRefused(u"Counted", kVendorGuid, 0x17, Bytes(600, 0), EFI_UNSUPPORTED);
  // A key variable must be non-volatile.
  ExpectRefused(u"KEK", kGlobalGuid, 0x26, W().Auth("KEK", kekList, &Pk(), "2025-01-02 00:00:00"),
                EFI_INVALID_PARAMETER);
  // One list in the PK.
  ExpectRefused(u"PK", kGlobalGuid, sbkeys::kTimeBasedAttributes,
                W().Auth("PK", twoLists, &Pk(), "2025-01-02 00:00:00"), EFI_INVALID_PARAMETER);
  // No appends to the PK.
  ExpectRefused(u"PK", kGlobalGuid, sbkeys::kAppendAttributes,
                W().Auth("PK", second, &Pk(), "2025-01-02 00:00:00", true), EFI_INVALID_PARAMETER);
  // User mode: a KEK signed by a key the PK does not hold.
  ExpectRefused(u"KEK", kGlobalGuid, sbkeys::kTimeBasedAttributes,
                W().Auth("KEK", kekList, &untrusted, "2025-01-02 00:00:00"), EFI_SECURITY_VIOLATION);
  // ... and a db signed by a key neither KEK nor PK holds.
  ExpectRefused(u"db", kImageSecurityGuid, sbkeys::kTimeBasedAttributes,
                W().Auth("db", kekList, &untrusted, "2025-01-02 00:00:00"), EFI_SECURITY_VIOLATION);
  // An authenticated variable cannot be rewritten plain, nor deleted without a descriptor.
  ASSERT_EQ(Set(u"Own", kVendorGuid, sbkeys::kTimeBasedAttributes,
                W().Auth("Own", {1}, &untrusted, "2025-01-02 00:00:00", false, sbkeys::Pkcs7Form::EfitoolsBare,
                         &kVendorGuid)),
            EFI_SUCCESS);
  ExpectRefused(u"Own", kVendorGuid, 0x07, {2}, EFI_SECURITY_VIOLATION);
  ExpectRefused(u"KEK", kGlobalGuid, 0x00, {}, EFI_SECURITY_VIOLATION);
}

TEST_F(SecureBootRefusal, TruncatedDescriptor_RefusedAtEveryLength) {
  const Bytes auth = W().Auth("db", W().CertList(W().MakeKey("DB2")), &Kek(), "2025-01-02 00:00:00");
  const std::uint32_t dwLength = auth[16] | auth[17] << 8 | auth[18] << 16 | auth[19] << 24;
  const std::size_t descriptor = 16 + dwLength;
  const Snapshot before = Take();
  for (std::size_t n = 1; n <= descriptor; ++n) {
    const Bytes cut(auth.begin(), auth.begin() + n);
    const EFI_STATUS s = Set(u"db", kImageSecurityGuid, sbkeys::kTimeBasedAttributes, cut);
    // A descriptor cut at its own end is a signed empty payload whose signature does not match.
    ASSERT_EQ(s, EFI_SECURITY_VIOLATION) << n << " of " << descriptor << " bytes";
  }
  EXPECT_TRUE(Take() == before);
}

TEST_F(SecureBootRefusal, ReadOnlyVariables_WriteProtectedOnceTheyExistAndAfterThePhase) {
  // The board published these at boot: they exist, so they are read-only already.
  for (const char16_t* name : {u"SetupMode", u"SecureBoot", u"SignatureSupport", u"AuditMode", u"DeployedMode"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)).c_str());
    ExpectRefused(name, kGlobalGuid, 0x6, {1}, EFI_WRITE_PROTECTED);
  }
  ExpectRefused(u"DeploymentModeNv", sim::kDeploymentModeGuid, 0x7, {1}, EFI_WRITE_PROTECTED);
  // Not created yet: allowed once during the pre-boot phase.
  EXPECT_EQ(Set(u"PKDefault", kGlobalGuid, 0x6, {1}), EFI_SUCCESS);
  ExpectRefused(u"PKDefault", kGlobalGuid, 0x6, {2}, EFI_WRITE_PROTECTED);
  // Another namespace is not protected.
  EXPECT_EQ(Set(u"SetupMode", kVendorGuid, 0x6, {1}), EFI_SUCCESS);
  ASSERT_EQ(platform.SignalEndOfPreBoot(), EFI_SUCCESS);
  for (const char16_t* name : {u"dbDefault", u"KEKDefault", u"VendorKeys"}) {
    SCOPED_TRACE(std::string(name, name + std::char_traits<char16_t>::length(name)).c_str());
    ExpectRefused(name, kGlobalGuid, 0x6, {1}, EFI_WRITE_PROTECTED);
  }
  ExpectRefused(u"VendorKeysNv", sim::kVendorKeysNvGuid, 0x3, {1}, EFI_WRITE_PROTECTED);
}

TEST_F(SecureBootRefusal, SecureBootSetup_OnlyThePlatformsSetupDuringThePreBootPhase) {
  const Bytes seven = {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04};
  const Bytes eight(8, 0x01);
  // The OS sets the unlock bit through the CMOS ports: it opens nothing.
  platform.Ports().Out8(0x70, 0x78);
  platform.Ports().Out8(0x71, static_cast<UINT8>(platform.Ports().In8(0x71) | 0x04));
  ExpectRefused(u"SecureBootSetup", sim::kSecureBootSetupGuid, 0x2, eight, EFI_WRITE_PROTECTED);
  ExpectRefused(u"SecureBootSetup", sim::kSecureBootSetupGuid, 0x2, seven, EFI_WRITE_PROTECTED);

  // The setup's access granted (the boot-time half holds "SystemAccess" 0).
  platform.SetBeforeEntry([](sim::Platform& p) {
    p.BootHalf().PutVariable(u"SystemAccess", MakeGuid("E770BB69-BCB4-4D04-9E97-23FF9456FEAC"), 0x2, {0});
  });
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  SetSetupPredicates(kAccessPredicates, nullptr);
  ExpectRefused(u"SecureBootSetup", sim::kSecureBootSetupGuid, 0x2, eight, EFI_WRITE_PROTECTED);
  ExpectRefused(u"SecureBootSetup", sim::kSecureBootSetupGuid, 0x2, Bytes(6, 1), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"SecureBootSetup", sim::kSecureBootSetupGuid, 0x2, seven), EFI_SUCCESS);
  ASSERT_EQ(platform.SignalEndOfPreBoot(), EFI_SUCCESS);
  ExpectRefused(u"SecureBootSetup", sim::kSecureBootSetupGuid, 0x2, seven, EFI_WRITE_PROTECTED);
  ExpectRefused(u"SecureBootSetup", sim::kSecureBootSetupGuid, 0x2, eight, EFI_WRITE_PROTECTED);
}

TEST_F(SecureBootRefusal, AuthorisedSetupUser_ManagesKeysUnsignedInUserModeAndClearsVendorKeysOnce) {
  platform.SetBeforeEntry([](sim::Platform& p) {
    p.BootHalf().PutVariable(u"SystemAccess", MakeGuid("E770BB69-BCB4-4D04-9E97-23FF9456FEAC"), 0x2, {0});
  });
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  SetSetupPredicates(kAccessPredicates, nullptr);
  const sbkeys::Key& stranger = W().MakeKey("Stranger");
  const Bytes list = W().CertList(W().MakeKey("DB2"));
  ASSERT_EQ(SetAuth("db", W().Auth("db", list, &stranger, "2025-01-02 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), list);
  EXPECT_EQ(GlobalByte(u"VendorKeys"), Bytes{0});
  EXPECT_EQ(Get(u"VendorKeysNv", sim::kVendorKeysNvGuid).Data, Bytes{0});
  // Once the phase ended the same user is an OS caller like any other.
  ASSERT_EQ(platform.SignalEndOfPreBoot(), EFI_SUCCESS);
  ExpectRefused(u"db", kImageSecurityGuid, sbkeys::kTimeBasedAttributes,
                W().Auth("db", list, &stranger, "2025-01-03 00:00:00"), EFI_SECURITY_VIOLATION);
}

}  // namespace

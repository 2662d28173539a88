// The Linux Secure Boot workflow end to end through the communication
// buffer: keys made with openssl, lists and .auth files with efitools,
// enrolled in Setup mode, then updated, appended, and the PK deleted again.
#include "secure_boot_fixture.h"
#include "services/firmware_set_variable.h"
#include "sim/flash/store_image_builder.h"
#include "store/store_descriptor.h"
#include "support/store_contents.h"

namespace {

class SecureBootEnrolment : public SecureBootScenario {};

TEST_F(SecureBootEnrolment, LinuxWorkflow_EnrolUpdateAppendFallbackAndDeleteThePlatformKey) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{1});
  EXPECT_EQ(Get(u"DeploymentModeNv", sim::kDeploymentModeGuid).Status, EFI_NOT_FOUND);

  const Bytes dbList = W().CertList(Db());
  ASSERT_EQ(SetAuth("db", W().Auth("db", dbList, &Kek(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  ASSERT_EQ(SetAuth("KEK", W().Auth("KEK", W().CertList(Kek()), &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{1});
  const Bytes pkList = W().CertList(Pk());
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", pkList, &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  // The first PK makes User mode.
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{0});
  EXPECT_EQ(DeploymentMode(), Bytes{0});
  EXPECT_EQ(Data("db"), dbList);
  EXPECT_EQ(Data("PK"), pkList);
  Read pk = Get(u"PK", kGlobalGuid);
  EXPECT_EQ(pk.Attributes, sbkeys::kTimeBasedAttributes);

  // db replaced, signed by the KEK.
  const sbkeys::Key& db2 = W().MakeKey("DB2");
  const Bytes db2List = W().CertList(db2);
  ASSERT_EQ(SetAuth("db", W().Auth("db", db2List, &Kek(), "2025-01-02 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), db2List);

  // A dbx hash appended, signed by the KEK.
  const Bytes hashList = sbkeys::Sha256List({Bytes(32, 0xA5)});
  ASSERT_EQ(SetAuth("dbx", W().Auth("dbx", hashList, &Kek(), "2025-01-02 11:00:00", true), true), EFI_SUCCESS);
  EXPECT_EQ(Data("dbx"), hashList);

  // A db append signed only by the PK: accepted through the PK fallback.
  const Bytes dbAppend = W().CertList(Db());
  ASSERT_EQ(SetAuth("db", W().Auth("db", dbAppend, &Pk(), "2025-01-03 10:00:00", true), true), EFI_SUCCESS);
  Bytes both = db2List;
  both.insert(both.end(), dbAppend.begin(), dbAppend.end());
  EXPECT_EQ(Data("db"), both);

  // The next boot finds the keys and publishes Secure Boot on.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_TRUE(platform.ModeReport().has_value());
  EXPECT_TRUE(platform.ModeReport()->PlatformKeyEnrolled);
  EXPECT_EQ(GlobalByte(u"SecureBoot"), Bytes{1});
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{0});

  // The PK deleted by a signed empty payload: back to Setup mode.
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", {}, &Pk(), "2025-01-04 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"PK", kGlobalGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{1});
  EXPECT_EQ(DeploymentMode(), Bytes{1});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(GlobalByte(u"SecureBoot"), Bytes{0});
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{1});
}

TEST_F(SecureBootEnrolment, PkcsForms_EverySignerFormIsAcceptedForAKeyUpdate) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolKeys();
  int hour = 11;
  for (sbkeys::Pkcs7Form form :
       {sbkeys::Pkcs7Form::EfitoolsBare, sbkeys::Pkcs7Form::ContentInfoWithAttrs, sbkeys::Pkcs7Form::ContentInfoNoAttrs}) {
    SCOPED_TRACE(static_cast<int>(form));
    const Bytes list = W().CertList(W().MakeKey("DB" + std::to_string(hour)));
    const std::string time = "2025-01-01 " + std::to_string(hour++) + ":00:00";
    ASSERT_EQ(SetAuth("db", W().Auth("db", list, &Kek(), time, false, form)), EFI_SUCCESS);
    EXPECT_EQ(Data("db"), list);
  }
}

TEST_F(SecureBootEnrolment, KeyChain_DbSignedByALeafOfTheKekCa) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolKeys();
  const sbkeys::Key& leaf = W().MakeKey("KEKLeaf", "KEK");
  const Bytes list = W().CertList(W().MakeKey("DB2"));
  ASSERT_EQ(SetAuth("db", W().Auth("db", list, &leaf, "2025-02-01 00:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), list);
}

TEST_F(SecureBootEnrolment, SecondKekCertificate_VerifiesAfterTheFirstFailed) {
  // Each database attempt starts from the digest again: the service leaves
  // the signer certificate in its outputs after the first, failed attempt.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const sbkeys::Key& otherKek = W().MakeKey("OtherKEK");
  Bytes keks = W().CertList(otherKek);
  const Bytes mine = W().CertList(Kek());
  keks.insert(keks.end(), mine.begin(), mine.end());
  ASSERT_EQ(SetAuth("KEK", W().Auth("KEK", keks, &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", W().CertList(Pk()), &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  const std::size_t before = platform.Signatures().Pkcs7Calls(Pkcs7VerifyWithCertificate);
  const Bytes list = W().CertList(Db());
  ASSERT_EQ(SetAuth("db", W().Auth("db", list, &Kek(), "2025-01-02 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(platform.Signatures().Pkcs7Calls(Pkcs7VerifyWithCertificate) - before, 2u);
  EXPECT_EQ(Data("db"), list);
}

TEST_F(SecureBootEnrolment, NoDeploymentModeStored_ModeFollowsThePlatformKey) {
  // A store that holds a PK but never recorded a mode is in User mode: the
  // PK's deletion moves it to Setup and records that.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolKeys();
  CHAR16 name[] = u"DeploymentModeNv";
  EFI_GUID guid = sim::kDeploymentModeGuid;
  // Removed as a store that predates the mode variable would lack it (the
  // firmware's own write, below the read-only rule).
  ASSERT_EQ(FirmwareSetVariable(FirmwareWrite::StateReport, name, &guid, 0, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"DeploymentModeNv", sim::kDeploymentModeGuid).Status, EFI_NOT_FOUND);
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", {}, &Pk(), "2025-01-04 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), Bytes{1});
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{1});
}

TEST_F(SecureBootEnrolment, LateSignatureService_RefusedUntilItAppearsThenVerified) {
  platform.Config().SecureBoot.SignatureServiceAtBoot = false;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes auth = W().Auth("db", W().CertList(Db()), &Kek(), "2025-01-01 10:00:00");
  const Snapshot before = Take();
  EXPECT_EQ(SetAuth("db", auth), EFI_UNSUPPORTED);
  EXPECT_EQ(Take(), before);
  // Plain variables are unaffected meanwhile.
  EXPECT_EQ(Set(u"Plain", kVendorGuid, 0x7, {1}), EFI_SUCCESS);
  ASSERT_EQ(platform.InstallSignatureService(), EFI_SUCCESS);
  EXPECT_EQ(SetAuth("db", auth), EFI_SUCCESS);
}

TEST_F(SecureBootEnrolment, UnsupportedFromTheCore_TheCoreRunsOnce) {
  // The key hook runs the core itself; the core's EFI_UNSUPPORTED (no
  // service yet) must end the request, not send it through the core again.
  // A private variable, which no hook takes, shows what one core pass reads.
  platform.Config().SecureBoot.SignatureServiceAtBoot = false;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes kek = W().Auth("KEK", W().CertList(Kek()), &Pk(), "2025-01-01 10:00:00");
  const Bytes own = W().Auth("Own", W().CertList(Kek()), &Pk(), "2025-01-01 10:00:00", false,
                             sbkeys::Pkcs7Form::EfitoolsBare, &kVendorGuid);
  platform.Flash().ResetCounters();
  EXPECT_EQ(Set(u"Own", kVendorGuid, sbkeys::kTimeBasedAttributes, own), EFI_UNSUPPORTED);
  const std::uint64_t onePass = platform.Flash().Counters().CallsOf(sim::FlashOp::Read);
  ASSERT_GT(onePass, 0u);
  platform.Flash().ResetCounters();
  EXPECT_EQ(SetAuth("KEK", kek), EFI_UNSUPPORTED);
  EXPECT_EQ(platform.Flash().Counters().CallsOf(sim::FlashOp::Read), onePass);
}

TEST_F(SecureBootEnrolment, BoardWithoutSecureBootSetup_ServiceStillLocatedAndPhaseEnds) {
  // A setup variable that does not read as 7 bytes no longer switches
  // authenticated writes off for the whole boot.
  platform.Config().SecureBoot.SecureBootSetup = Bytes(8, 0x01);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(SetAuth("db", W().Auth("db", W().CertList(Db()), &Kek(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  ASSERT_EQ(platform.SignalEndOfPreBoot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"AuthVarPreBootPhase", sim::kSecureBootSetupGuid).Data, Bytes{0});

  platform.Config().SecureBoot.SecureBootSetup.reset();
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(SetAuth("KEK", W().Auth("KEK", W().CertList(Kek()), &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
}

}  // namespace

namespace {

class SecureBootModes : public SecureBootScenario {
 protected:
  // A store whose recorded mode is mode (created once in the pre-boot phase, as the platform would).
  void BootInMode(UINT8 mode) {
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    ASSERT_EQ(Set(u"DeploymentModeNv", sim::kDeploymentModeGuid, 0x7, {mode}), EFI_SUCCESS);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }
};

TEST_F(SecureBootModes, AuditMode_EnrollingThePlatformKeyDeploys) {
  BootInMode(2);
  EXPECT_EQ(GlobalByte(u"AuditMode"), Bytes{1});
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", W().CertList(Pk()), &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), Bytes{3});
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{0});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(GlobalByte(u"DeployedMode"), Bytes{1});
  EXPECT_EQ(GlobalByte(u"SecureBoot"), Bytes{1});
}

TEST_F(SecureBootModes, DeployedMode_DeletingThePlatformKeyReturnsToSetup) {
  BootInMode(2);
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", W().CertList(Pk()), &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  ASSERT_EQ(DeploymentMode(), Bytes{3});
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", {}, &Pk(), "2025-01-02 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), Bytes{1});
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{1});
  // A KEK can be written unsigned again, as in any Setup mode.
  const sbkeys::Key& stranger = W().MakeKey("Stranger");
  EXPECT_EQ(SetAuth("KEK", W().Auth("KEK", W().CertList(Kek()), &stranger, "2025-01-03 10:00:00")), EFI_SUCCESS);
}

TEST_F(SecureBootModes, UserMode_KeyWritesOtherThanThePlatformKeyKeepTheMode) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolKeys();
  ASSERT_EQ(SetAuth("KEK", W().Auth("KEK", W().CertList(W().MakeKey("KEK2")), &Pk(), "2025-02-01 00:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), Bytes{0});
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{0});
  // Replacing the PK by a new one signed with the old: still User mode.
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", W().CertList(W().MakeKey("PK2")), &Pk(), "2025-02-02 00:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), Bytes{0});
}

// The boot-time half may hand its volatile variables over in records whose
// trailer carries a checksum. A mode change must leave "SetupMode" readable
// with its new value, in the driver and in the image copied back to the
// boot-time half, which serves from it until the OS runs.
TEST_F(SecureBootEnrolment, SetupModeHandedOverChecksummed_ModeChangesKeepItReadable) {
  platform.Config().SecureBoot.PublishModeVariables = false;
  platform.SetBeforeEntry([](sim::Platform& p) {
    VariableStore* handed = p.BootHalf().VolatileDescriptor();
    const Bytes record = sim::NvarRecord::Head(u"SetupMode", kGlobalGuid).Data({1}).Runtime().Checksum(true).Bytes();
    std::copy(record.begin(), record.end(), handed->UsedEnd);
    handed->UsedEnd += record.size();
  });
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(GlobalByte(u"SetupMode"), Bytes{1});

  // What the boot-time half holds once the volatile image is copied back
  // (a volatile write copies it), read over a descriptor of its own.
  auto copiedBack = [this]() {
    EXPECT_EQ(Set(u"Probe", kVendorGuid, 0x2, {1}), EFI_SUCCESS);
    VariableStore image{};
    image.Begin = platform.BootHalf().VolatileImage();
    image.Size = platform.BootHalf().VolatileImageSize();
    InitStoreDescriptor(&image);
    ScanStoreEnd(&image);
    std::string problems;
    store_model::Contents contents = store_model::ReadContents(&image, &problems);
    EXPECT_EQ(problems, "");
    auto it = contents.find(store_model::Key(u"SetupMode", kGlobalGuid));
    return it == contents.end() ? Bytes{} : it->second.Data;
  };

  EnrolKeys();  // the PK moves Setup mode to User mode
  EXPECT_EQ(Get(u"SetupMode", kGlobalGuid).Data, Bytes{0});
  EXPECT_EQ(copiedBack(), Bytes{0});

  ASSERT_EQ(SetAuth("PK", W().Auth("PK", {}, &Pk(), "2025-01-04 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"SetupMode", kGlobalGuid).Data, Bytes{1});
  EXPECT_EQ(copiedBack(), Bytes{1});
  EXPECT_EQ(Get(u"SetupMode", kGlobalGuid).Attributes, 0x6u);
}

}  // namespace

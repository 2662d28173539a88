// The board's side of Secure Boot as the driver meets it at every boot: the
// setup's "SecureBootSetup" held by the boot-time half, and the mode
// variables its boot-time side publishes through the communication buffer.
#include <cstring>

#include "scenario_fixture.h"
#include "sim/peers/secure_boot_board.h"

namespace {

class SecureBootBoardTest : public ScenarioTest {};

TEST_F(SecureBootBoardTest, Boot_HoldsTheSetupVariableAndPublishesSetupModeWithoutAPlatformKey) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  Read setup = Get(u"SecureBootSetup", sim::kSecureBootSetupGuid);
  ASSERT_EQ(setup.Status, EFI_SUCCESS);
  EXPECT_EQ(setup.Attributes, sim::kSecureBootSetupAttributes);
  EXPECT_EQ(setup.Data, sim::DefaultSecureBootSetup());

  ASSERT_TRUE(platform.ModeReport().has_value());
  // The reference points into the optional itself, so the ASSERT above has to end the test when no
  // report was made.
  const sim::SecureBootModeReport& report = *platform.ModeReport();
  EXPECT_FALSE(report.PlatformKeyEnrolled);
  for (EFI_STATUS s : report.WriteStatuses) EXPECT_EQ(s, EFI_SUCCESS);
  // With no platform key enrolled, only SetupMode reads 1; SecureBoot stays 0 although the board
  // publishes it.
  const struct {
    const char16_t* Name;
    Bytes Value;
  } expected[] = {{u"SetupMode", {1}}, {u"SecureBoot", {0}}, {u"AuditMode", {0}}, {u"DeployedMode", {0}}};
  for (const auto& e : expected) {
    // Narrows each char16_t to one char, which keeps these ASCII names readable in a failure
    // message.
    SCOPED_TRACE(std::string(e.Name, e.Name + std::char_traits<char16_t>::length(e.Name)).c_str());
    Read r = Get(e.Name, kGlobalGuid);
    ASSERT_EQ(r.Status, EFI_SUCCESS);
    // 0x2 | 0x4, boot-service and runtime access without the non-volatile bit.
    EXPECT_EQ(r.Attributes, 0x6u);
    EXPECT_EQ(r.Data, e.Value);
  }
  Read support = Get(u"SignatureSupport", kGlobalGuid);
  ASSERT_EQ(support.Status, EFI_SUCCESS);
  const std::vector<EFI_GUID> types = sim::SupportedSignatureTypes();
  // Must stop the test on a mismatch: the memcmp takes its length from the stored data and would
  // read past a shorter list. Two 16-byte GUIDs, for example, need exactly 32 bytes.
  ASSERT_EQ(support.Data.size(), types.size() * sizeof(EFI_GUID));
  EXPECT_EQ(std::memcmp(support.Data.data(), types.data(), support.Data.size()), 0);
}

TEST_F(SecureBootBoardTest, BoardWithoutSetupVariable_NoneIsHeld) {
  // Both settings are changed before Boot(), so they apply to the boot under test.
  platform.Config().SecureBoot.SecureBootSetup.reset();
  platform.Config().SecureBoot.PublishModeVariables = false;
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"SecureBootSetup", sim::kSecureBootSetupGuid).Status, EFI_NOT_FOUND);
  // The driver does not create the mode variable by itself.
  EXPECT_EQ(Get(u"SetupMode", kGlobalGuid).Status, EFI_NOT_FOUND);
  EXPECT_FALSE(platform.ModeReport().has_value());
}

// A board that signals the end of the pre-boot phase late or never: the OS
// phase starts with the end of boot services all the same, so the
// firmware's own variables are not left for the OS to create.
TEST_F(SecureBootBoardTest, Attack_PreBootPhaseEndsWithTheBootServicesThoughTheBoardNeverSignalsIt) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Get(u"DeploymentModeNv", sim::kDeploymentModeGuid).Status, EFI_NOT_FOUND);
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  EXPECT_EQ(Set(u"DeploymentModeNv", sim::kDeploymentModeGuid, 0x07, {0}), EFI_WRITE_PROTECTED);
  Read phase = Get(u"AuthVarPreBootPhase", sim::kSecureBootSetupGuid);
  EXPECT_EQ(phase.Status, EFI_SUCCESS);
  EXPECT_EQ(phase.Data, Bytes{0});
  // The board's late signal changes nothing more.
  ASSERT_EQ(platform.SignalEndOfPreBoot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"AuthVarPreBootPhase", sim::kSecureBootSetupGuid).Data, Bytes{0});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"DeploymentModeNv", sim::kDeploymentModeGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"SetupMode", kGlobalGuid).Data, Bytes{1});
}

}  // namespace

// How the setup-variable lock is armed: start-up arranges the SMM
// notification on the lock protocol when it runs in SMM, and an
// exit-boot-services event otherwise; either form of ArmSetupVarLock arms it.
#include <gtest/gtest.h>

#include "startup/driver_entry.h"
#include "startup/driver_state.h"
#include "policy/setup_var_lock.h"
#include "sim/platform.h"

namespace {

constexpr EFI_GUID kSetupGuid = MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
constexpr sim::DriverImage kDriver{DriverEntry, ResetDriverState};
// ArmSetupVarLock is overloaded; the type EFI_EVENT_NOTIFY picks the event form. The pointer also
// serves to recognise the lock's events in ArmingEvents.
constexpr EFI_EVENT_NOTIFY kEventForm = ArmSetupVarLock;
// Only the constructor stage, where the trigger is arranged: the variable
// service cannot start outside SMM, and a failed start-up takes the trigger
// back with everything else.
EFI_STATUS EFIAPI ConstructorsOnly(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  RunLibraryConstructors(image, st);
  return EFI_SUCCESS;
}
constexpr sim::DriverImage kConstructors{ConstructorsOnly, ResetDriverState};

EFI_STATUS Check(const char16_t* text, EFI_GUID guid) {
  // SetupVarLockHandler takes a writable name, hence the copy. It is called directly, without the
  // check chain, so the answer is the lock's own: success until it is armed.
  std::u16string name(text);
  UINT8 data = 1;
  return SetupVarLockHandler(name.data(), &guid, 0x07, 1, &data);
}

// The exit-boot-services events whose routine is the lock's.
std::vector<sim::BootServices::EventInfo> ArmingEvents(sim::Platform& platform) {
  std::vector<sim::BootServices::EventInfo> found;
  for (const auto& e : platform.Uefi().Events())
    if (e.Notify == kEventForm) found.push_back(e);
  return found;
}

class SetupVarLockTest : public ::testing::Test {
 protected:
  sim::Platform platform;
};

TEST_F(SetupVarLockTest, InSmm_ArmsOnTheLockProtocolOnly) {
  ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
  EXPECT_TRUE(ArmingEvents(platform).empty());
  // Exit-boot-services is signalled first to show that it doesn't arm the lock in SMM; the
  // protocol installed next does.
  platform.SignalExitBootServices();
  EXPECT_EQ(Check(u"SetupCpuFeatures", kSetupGuid), EFI_SUCCESS);
  ASSERT_EQ(platform.InstallSetupLockProtocol(), EFI_SUCCESS);
  EXPECT_EQ(Check(u"SetupCpuFeatures", kSetupGuid), EFI_WRITE_PROTECTED);
  // The same name under another vendor GUID passes, so the lock goes by name and GUID together.
  EXPECT_EQ(Check(u"SetupCpuFeatures", MakeGuid("3C8D0E1A-5B7F-4A62-9E31-7D4C2B8A9F10")), EFI_SUCCESS);
}

struct NotInSmm {
  const char* Why;
  // Changes a fresh SmmAccessConfig in one point, so each case breaks one thing.
  void (*Configure)(sim::SmmAccessConfig&);
};

TEST_F(SetupVarLockTest, WithoutUsableSmmBase2_ArmsOnTheExitBootServicesGroup) {
  const NotInSmm cases[] = {
      {"no SMM Base2", [](sim::SmmAccessConfig& c) { c.InstallBase2 = false; }},
      {"InSmm answers FALSE", [](sim::SmmAccessConfig& c) { c.InSmm = sim::InSmmAnswer::False; }},
      {"InSmm fails", [](sim::SmmAccessConfig& c) { c.InSmm = sim::InSmmAnswer::Fail; }},
      {"GetSmstLocation fails", [](sim::SmmAccessConfig& c) { c.SmstLocationFails = true; }},
  };
  for (const NotInSmm& c : cases) {
    SCOPED_TRACE(c.Why);
    // The platform is reused, so the faults of the case before must be cleared; otherwise they
    // would add up.
    platform.Config().Smm = sim::SmmAccessConfig{};
    c.Configure(platform.Config().Smm);
    // The previous round left the lock armed. Booting runs with ResetDriverState, and the success
    // expected before the signal depends on that reset.
    ASSERT_EQ(platform.Boot(kConstructors), EFI_SUCCESS);
    auto events = ArmingEvents(platform);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, EVT_NOTIFY_SIGNAL);
    EXPECT_EQ(events[0].Tpl, TPL_NOTIFY);
    EXPECT_TRUE(events[0].InGroup);
    EXPECT_EQ(events[0].Group, ExitBootServicesEventGroupGuid);

    ASSERT_EQ(platform.InstallSetupLockProtocol(), EFI_SUCCESS);  // not this route's trigger
    EXPECT_EQ(Check(u"SetupCpuFeatures", kSetupGuid), EFI_SUCCESS);
    // At least the arming event found above must be signalled.
    EXPECT_GE(platform.SignalExitBootServices(), 1u);
    EXPECT_EQ(Check(u"SetupCpuFeatures", kSetupGuid), EFI_WRITE_PROTECTED);
  }
}

TEST_F(SetupVarLockTest, BothForms_ArmTheLockAndTheSmmFormAnswersSuccess) {
  ASSERT_EQ(platform.Boot(kDriver), EFI_SUCCESS);
  EXPECT_EQ(Check(u"SecureBootEnable", MakeGuid("F0A30BC7-AF08-4556-99C4-001009C93A44")), EFI_SUCCESS);
  // Three arguments select the SMM notification form, whose status is checked; the event form
  // below returns nothing.
  EXPECT_EQ(ArmSetupVarLock(&SetupLockProtocolGuid, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Check(u"SecureBootEnable", MakeGuid("F0A30BC7-AF08-4556-99C4-001009C93A44")), EFI_WRITE_PROTECTED);

  // Disarms the lock without a new boot, so the event form starts from the same unarmed state.
  ResetDriverState();
  EXPECT_EQ(Check(u"SecureBootEnable", MakeGuid("F0A30BC7-AF08-4556-99C4-001009C93A44")), EFI_SUCCESS);
  kEventForm(nullptr, nullptr);
  EXPECT_EQ(Check(u"SecureBootEnable", MakeGuid("F0A30BC7-AF08-4556-99C4-001009C93A44")), EFI_WRITE_PROTECTED);
}

}  // namespace

// The keys, the defaults images and the store's availability attacked by
// someone who holds the flash part or its power: cuts at any flash operation
// of a key write, records edited offline between boots. Whoever writes the
// flash owns what the next boot reads (docs/threat-model.md, limits); what
// must hold is that no such edit or cut leaves a mode that does not match the
// keys served, or opens a way to write keys without their signer.
#include "lock_phases_fixture.h"
#include "secure_boot_fixture.h"
#include "sim/flash/nor_flash.h"

namespace {

class StoreAttack : public SecureBootScenario {
 protected:
  // A stranger's KEK, signed by the stranger: accepted only in Setup mode.
  EFI_STATUS StrangerKek() {
    const sbkeys::Key& stranger = W().MakeKey("Stranger");
    return SetAuth("KEK", W().Auth("KEK", W().CertList(stranger), &stranger, "2026-06-01 10:00:00"));
  }
};

// From someone who cuts the power while the OS (or the setup) enrols or
// removes the PK: the PK and the mode's non-volatile copy are two variables,
// written one after the other. After a cut at any flash operation of the
// change, the next boot serves a PK and User mode, or no PK and Setup mode.
// A PK with the copy still saying Setup mode turned Secure Boot off for good
// (the board reports "SecureBoot" 0 over enrolled keys); no PK with the copy
// still saying User mode reported "SetupMode" 0 while any key was taken.
TEST_F(StoreAttack, Attack_PowerCutDuringAPlatformKeyChange_ModeMatchesTheKeyServed) {
  const Bytes enrol = W().Auth("PK", W().CertList(Pk()), &Pk(), "2025-01-01 10:00:00");
  const struct {
    const char* What;
    bool KeysFirst;        // db, KEK and PK enrolled before
    bool PlatformKeyGone;  // then the PK deleted by its owner
    Bytes Change;          // the write the power cut strikes
  } cases[] = {
      {"first enrolment", false, false, enrol},
      {"enrolment after the owner deleted the PK", true, true, enrol},
      {"deletion by the owner", true, false, W().Auth("PK", {}, &Pk(), "2025-01-01 10:00:00")},
  };
  for (const auto& c : cases) {
    bool completed = false;
    for (std::uint64_t cut = 1; !completed && cut < 64; ++cut) {
      SCOPED_TRACE(std::string(c.What) + ", power lost at flash mutation " + std::to_string(cut));
      platform.ReplaceFlash(Bytes(platform.Config().FlashSize, 0xFF));
      ASSERT_EQ(Boot(), EFI_SUCCESS);
      if (c.KeysFirst) {
        EnrolKeys("2024-12-01 10:00:00");
      } else {
        ASSERT_EQ(SetAuth("db", W().Auth("db", W().CertList(Db()), &Kek(), "2024-12-01 10:00:00")), EFI_SUCCESS);
        ASSERT_EQ(SetAuth("KEK", W().Auth("KEK", W().CertList(Kek()), &Pk(), "2024-12-01 10:00:00")), EFI_SUCCESS);
      }
      if (c.PlatformKeyGone) {
        ASSERT_EQ(SetAuth("PK", W().Auth("PK", {}, &Pk(), "2024-12-02 10:00:00")), EFI_SUCCESS);
        ASSERT_EQ(DeploymentMode(), Bytes{1});
      }
      platform.Flash().ArmPowerCut(sim::PowerCut{cut, sim::CutMode::Before, 0});
      SetAuth("PK", c.Change);
      completed = !platform.Flash().PowerLost();
      platform.Flash().DisarmPowerCut();

      ASSERT_EQ(Boot(), EFI_SUCCESS);
      const bool enrolled = Get(u"PK", kGlobalGuid).Status == EFI_SUCCESS;
      SCOPED_TRACE(enrolled ? "a PK is served" : "no PK is served");
      const Bytes setup{static_cast<std::uint8_t>(enrolled ? 0 : 1)};
      EXPECT_EQ(GlobalByte(u"SetupMode"), setup);
      EXPECT_EQ(GlobalByte(u"SecureBoot"), Bytes{static_cast<std::uint8_t>(enrolled ? 1 : 0)});
      // A store that never recorded the mode takes it from the PK.
      const Bytes copy = DeploymentMode();
      if (!copy.empty()) EXPECT_EQ(copy, setup) << "the mode's copy was not brought in line";
      if (enrolled) {
        EXPECT_EQ(StrangerKek(), EFI_SECURITY_VIOLATION);
        EXPECT_EQ(Data("KEK"), W().CertList(Kek()));
      }
    }
    EXPECT_TRUE(completed) << c.What << ": the change never ran to its end";
  }
}

// From the OS at runtime, against the store's availability: it fills the
// store to the brim with variables of its own. The next boots must start,
// serve the keys and the mode they served, keep Secure Boot on, put the
// memory-overwrite lock variable back to 0 at ready-to-lock, and refuse
// nothing of the keys' owners once the filler is gone; nothing acknowledged
// is lost on the way.
TEST_F(StoreAttack, Attack_OsFillsTheStore_NextBootsKeepKeysModeAndLocks) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolKeys();
  ASSERT_EQ(Set(kMorLock, kMorLockGuid, 0x07, {1}), EFI_SUCCESS);
  ASSERT_EQ(platform.SignalReadyToLock(), EFI_SUCCESS);
  platform.SignalExitBootServices();
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);

  // Large values first, then smaller ones, until not one byte more fits.
  std::vector<std::u16string> filler;
  for (std::size_t size : {4096u, 512u, 64u, 1u}) {
    for (int guard = 0; guard < 4096; ++guard) {
      const std::u16string name = u"Fill" + std::u16string(1, static_cast<char16_t>(u'A' + filler.size() / 26 % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'A' + filler.size() % 26)) +
                                  std::u16string(1, static_cast<char16_t>(u'A' + filler.size() / 676));
      const EFI_STATUS s = Set(name, kVendorGuid, 0x07, Bytes(size, 0x5A));
      if (s == EFI_OUT_OF_RESOURCES) break;
      ASSERT_EQ(s, EFI_SUCCESS) << "filler " << filler.size();
      filler.push_back(name);
    }
  }
  ASSERT_GT(filler.size(), 10u);

  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE("boot " + std::to_string(boot + 1) + " after the store filled");
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{0});
    EXPECT_EQ(GlobalByte(u"SecureBoot"), Bytes{1});
    for (const char* var : {"PK", "KEK", "db"}) EXPECT_FALSE(Data(var).empty()) << var;
    for (const auto& name : filler) EXPECT_EQ(Get(name, kVendorGuid).Status, EFI_SUCCESS);
    ASSERT_EQ(platform.SignalReadyToLock(), EFI_SUCCESS);
    EXPECT_EQ(Get(kMorLock, kMorLockGuid).Data, Bytes{0}) << "the lock variable was not put back at ready-to-lock";
  }
  // The keys' owner, once the filler is deleted, revokes as ever.
  for (const auto& name : filler) ASSERT_EQ(Set(name, kVendorGuid, 0x07, {}), EFI_SUCCESS);
  const Bytes revoked = sbkeys::Sha256List({Bytes(32, 0xD1)});
  EXPECT_EQ(SetAuth("dbx", W().Auth("dbx", revoked, &Kek(), "2025-03-01 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Data("dbx"), revoked);
}

}  // namespace

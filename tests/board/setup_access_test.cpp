// The setup-access predicates on a booted driver: the controlling variables
// written by the firmware (an SMM driver, or the boot-time half before
// hand-over), every other size or attribute counting as absent, and none
// that a caller of the communication buffer could write.
#include "board/board_fixture.h"
#include "board/setup_access.h"
#include "support/scoped_phase.h"
#include "scenario/secure_boot_fixture.h"
#include "entries/get_variable_entries.h"
#include "services/get_variable.h"

namespace {

constexpr EFI_GUID kSecureBootAccessGuid = MakeGuid("40312829-7891-4ABD-B200-0C541B061939");
constexpr EFI_GUID kSystemAccessGuid = MakeGuid("E770BB69-BCB4-4D04-9E97-23FF9456FEAC");
constexpr EFI_GUID kSecureBootSetupGuid = MakeGuid("7B59104A-C00D-4158-87FF-F04D6396A915");

struct PredicateCase {
  const char* What;
  UINT32 Attributes;  // 0: the variable is absent
  Bytes Data;
  bool Expected;
};

class SetupAccessTest : public BoardTest {
 protected:
  void Check(const char16_t* name, const EFI_GUID& guid, bool (*predicate)(), const std::vector<PredicateCase>& cases) {
    for (const PredicateCase& c : cases) {
      ASSERT_EQ(Boot(), EFI_SUCCESS);
      SmmSet(name, guid, 0, {});  // a non-volatile one of an earlier case
      if (c.Attributes != 0) {
        ASSERT_EQ(SmmSet(name, guid, c.Attributes, c.Data), EFI_SUCCESS) << c.What;
      }
      EXPECT_EQ(predicate(), c.Expected) << c.What;
    }
  }
};

TEST_F(SetupAccessTest, HasSecureBootAccess_OneByteBootServiceOnlyWhateverItsValue) {
  Check(u"QelSecureBootAccess", kSecureBootAccessGuid, HasSecureBootAccess,
        {{"absent", 0, {}, false},
         {"one byte, attributes 2", kBsOnly, {0}, true},
         {"value not looked at", kBsOnly, {0xA5}, true},
         {"two bytes", kBsOnly, {1, 1}, false},
         {"non-volatile", kNvBs, {1}, false},
         {"runtime access", 0x06, {1}, false}});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  SmmSet(u"QelSecureBootAccess", kSecureBootAccessGuid, 0, {});
  ASSERT_EQ(SmmSet(u"QelSecureBootAccess", kSecureBootAccessGuid, kBsOnly, {1}), EFI_SUCCESS);
  ASSERT_TRUE(HasSecureBootAccess());
  const ScopedPhase afterPreBoot(&PhaseFlags::PreBootPhase, false);
  EXPECT_FALSE(HasSecureBootAccess());
}

TEST_F(SetupAccessTest, HasSystemAccess_OneZeroByteBootServiceOnly) {
  Check(u"SystemAccess", kSystemAccessGuid, HasSystemAccess,
        {{"absent", 0, {}, false},
         {"value 0, attributes 2", kBsOnly, {0}, true},
         {"value 1", kBsOnly, {1}, false},
         {"non-volatile, value 0", kNvBs, {0}, false},
         {"two bytes", kBsOnly, {0, 0}, false}});
}

TEST_F(SetupAccessTest, SecureBootSetupAllowsKeys_SevenBytesWithByteOneSet) {
  // The setup's own variable, held by the boot-time half as the setup left
  // it: the driver lets no caller rewrite it outside the setup's own case.
  const std::vector<PredicateCase> cases = {{"absent", 0, {}, false},
                                            {"seven bytes, byte 1 = 1", kBsOnly, {0, 1, 1, 1, 4, 4, 4}, true},
                                            {"byte 1 = 0", kBsOnly, {0, 0, 1, 1, 4, 4, 4}, false},
                                            {"byte 1 = 2", kBsOnly, {0, 2, 1, 1, 4, 4, 4}, false},
                                            {"six bytes", kBsOnly, {0, 1, 1, 1, 4, 4}, false},
                                            {"eight bytes", kBsOnly, {0, 1, 1, 1, 4, 4, 4, 4}, false},
                                            {"runtime access", 0x06, {0, 1, 1, 1, 4, 4, 4}, false}};
  for (const PredicateCase& c : cases) {
    platform.Config().SecureBoot.SecureBootSetup.reset();
    platform.SetBeforeEntry([&c](sim::Platform& p) {
      if (c.Attributes != 0) p.BootHalf().PutVariable(u"SecureBootSetup", kSecureBootSetupGuid, c.Attributes, c.Data);
    });
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(SecureBootSetupAllowsKeys(), c.Expected) << c.What;
  }
}

// The predicates read through the runtime filter: the setup's boot-service
// variables no longer count once the OS runs.
TEST_F(SetupAccessTest, Predicates_DoNotSeeBootServiceVariablesAtRuntime) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(SmmSet(u"SystemAccess", kSystemAccessGuid, kBsOnly, {0}), EFI_SUCCESS);
  ASSERT_TRUE(HasSystemAccess());
  ASSERT_TRUE(SecureBootSetupAllowsKeys());
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  EXPECT_FALSE(HasSystemAccess());
  EXPECT_FALSE(SecureBootSetupAllowsKeys());
}

TEST(SetupAccessLists, AreZeroTerminatedInTheirOrder) {
  EXPECT_EQ(SetupAccessPredicates[0], &HasSecureBootAccess);
  EXPECT_EQ(SetupAccessPredicates[1], &HasSystemAccess);
  EXPECT_EQ(SetupAccessPredicates[2], nullptr);
  EXPECT_EQ(SecureBootSetupPredicates[0], &SecureBootSetupAllowsKeys);
  EXPECT_EQ(SecureBootSetupPredicates[1], nullptr);
}

}  // namespace

// --- Forged setup-access tokens ---------------------------------------------------------

namespace {

// User mode after ready-to-lock: db, KEK and PK enrolled, the platform's
// configuration phase over.
class ForgedTokenTest : public SecureBootScenario {
 protected:
  void BootInUserMode() {
    platform.ReplaceFlash(Bytes(platform.Flash().Bytes().size(), 0xFF));
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EnrolKeys();
    ASSERT_EQ(platform.SignalReadyToLock(), EFI_SUCCESS);
  }
  // The key attacks a forged token would open: db written with a descriptor
  // that has no signer, and the PK replaced by a key that signed itself.
  void ExpectKeysHold() {
    const Bytes db = Data("db");
    const Bytes pk = Data("PK");
    const sbkeys::Key& attacker = W().MakeKey("Attacker");
    const Bytes attackerList = W().CertList(attacker);
    EXPECT_EQ(SetAuth("db", sbkeys::Workshop::Unsigned("2025-02-01 00:00:00", attackerList)), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(SetAuth("PK", W().Auth("PK", attackerList, &attacker, "2025-02-01 00:00:01")), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Data("db"), db);
    EXPECT_EQ(Data("PK"), pk);
  }
};

// A caller of the buffer cannot make itself the platform's setup: the tokens
// are the firmware's, so writing one is refused, and the keys hold.
TEST_F(ForgedTokenTest, Attack_TokenWrittenThroughTheBufferDoesNotManageKeys) {
  struct Token {
    const char16_t* Name;
    EFI_GUID Guid;
    Bytes Value;
  } tokens[] = {{u"QelSecureBootAccess", kSecureBootAccessGuid, {1}}, {u"SystemAccess", kSystemAccessGuid, {0}}};
  for (const Token& t : tokens) {
    SCOPED_TRACE(std::string(t.Name, t.Name + std::char_traits<char16_t>::length(t.Name)).c_str());
    BootInUserMode();
    for (UINT32 attributes : {0x02u, 0x03u, 0x07u})
      EXPECT_EQ(Set(t.Name, t.Guid, attributes, t.Value), EFI_WRITE_PROTECTED) << attributes;
    ExpectKeysHold();
  }
}

// Where the setup's own settings forbid key management, a token would first
// have rewritten them: with no token to forge, the settings hold too.
TEST_F(ForgedTokenTest, Attack_TokenCannotRewriteTheSettingsThatForbidKeyManagement) {
  platform.Config().SecureBoot.SecureBootSetup = Bytes{0x00, 0x00, 0x01, 0x01, 0x04, 0x04, 0x04};
  BootInUserMode();
  EXPECT_EQ(Set(u"SystemAccess", kSystemAccessGuid, kBsOnly, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"SecureBootSetup", kSecureBootSetupGuid, kBsOnly, sim::DefaultSecureBootSetup()),
            EFI_WRITE_PROTECTED);
  EXPECT_EQ(Get(u"SecureBootSetup", kSecureBootSetupGuid).Data, (Bytes{0x00, 0x00, 0x01, 0x01, 0x04, 0x04, 0x04}));
  ExpectKeysHold();
}

// The firmware's own token still counts: one the boot-time half held at
// hand-over, or one an SMM driver wrote, authorises the setup during the
// pre-boot phase; a caller of the buffer can delete neither.
TEST_F(ForgedTokenTest, FirmwareToken_AuthorisesTheSetupAndCannotBeDeletedThroughTheBuffer) {
  platform.SetBeforeEntry([](sim::Platform& p) { p.BootHalf().PutVariable(u"SystemAccess", kSystemAccessGuid, 0x2, {0}); });
  BootInUserMode();
  EXPECT_EQ(Set(u"SystemAccess", kSystemAccessGuid, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(HasSystemAccess());
  const Bytes list = W().CertList(W().MakeKey("SetupDb"));
  EXPECT_EQ(SetAuth("db", sbkeys::Workshop::Unsigned("2025-02-01 00:00:00", list)), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), list);

  platform.SetBeforeEntry(nullptr);
  BootInUserMode();
  EXPECT_EQ(SetThroughSmmEntry(platform, LocateSmmVariable(platform)->SmmSetVariable, u"QelSecureBootAccess",
                               kSecureBootAccessGuid, 0x2, {1}),
            EFI_SUCCESS);
  EXPECT_TRUE(HasSecureBootAccess());
}

// The firmware's own token does not reach the OS, not even where the board
// never signals the end of the pre-boot phase and an SMM driver lifted the
// runtime filter: the phase ended with the boot services.
TEST_F(ForgedTokenTest, Attack_FirmwareTokenDoesNotAuthoriseTheOs) {
  platform.SetBeforeEntry([](sim::Platform& p) { p.BootHalf().PutVariable(u"SystemAccess", kSystemAccessGuid, 0x2, {0}); });
  BootInUserMode();
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  ASSERT_EQ(SetEnforceRuntimeAccess(1), EFI_SUCCESS);
  ASSERT_TRUE(HasSystemAccess());
  ExpectKeysHold();
}

}  // namespace

// The setup-access predicates on a booted driver: the controlling variables
// written as the platform's setup writes them, through the communication
// buffer, and every other size or attribute counting as absent.
#include "board/board_fixture.h"
#include "board/setup_access.h"
#include "core/module_flags.h"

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
      Set(name, guid, 0, {});  // a non-volatile one of an earlier case
      if (c.Attributes != 0) ASSERT_EQ(Set(name, guid, c.Attributes, c.Data), EFI_SUCCESS) << c.What;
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
  Set(u"QelSecureBootAccess", kSecureBootAccessGuid, 0, {});
  ASSERT_EQ(Set(u"QelSecureBootAccess", kSecureBootAccessGuid, kBsOnly, {1}), EFI_SUCCESS);
  ASSERT_TRUE(HasSecureBootAccess());
  gFlags.PreBootPhase = 0;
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

// The predicates read past the runtime filter: a boot-service variable still
// counts once the OS runs.
TEST_F(SetupAccessTest, PredicatesSeeBootServiceVariablesAtRuntime) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Set(u"SystemAccess", kSystemAccessGuid, kBsOnly, {0}), EFI_SUCCESS);
  ASSERT_EQ(Set(u"SecureBootSetup", kSecureBootSetupGuid, kBsOnly, {0, 1, 1, 1, 4, 4, 4}), EFI_SUCCESS);
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  ASSERT_EQ(Get(u"SystemAccess", kSystemAccessGuid).Status, EFI_NOT_FOUND);
  EXPECT_TRUE(HasSystemAccess());
  EXPECT_TRUE(SecureBootSetupAllowsKeys());
}

TEST(SetupAccessLists, AreZeroTerminatedInTheirOrder) {
  EXPECT_EQ(SetupAccessPredicates[0], &HasSecureBootAccess);
  EXPECT_EQ(SetupAccessPredicates[1], &HasSystemAccess);
  EXPECT_EQ(SetupAccessPredicates[2], nullptr);
  EXPECT_EQ(SecureBootSetupPredicates[0], &SecureBootSetupAllowsKeys);
  EXPECT_EQ(SecureBootSetupPredicates[1], nullptr);
}

}  // namespace

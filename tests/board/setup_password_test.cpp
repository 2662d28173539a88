// The setup passwords and the NV lock, through the communication buffer on a
// booted driver, as the setup browser, the boot-time half and the OS use them.
#include "board/board_fixture.h"
#include "board/nv_lock_filter.h"
#include "core/phases.h"
#include "sim/machine/unexpected_call.h"

namespace {

constexpr char16_t kUserPassword[] = u"UserPass1";
constexpr char16_t kAdminPassword[] = u"AdminPass2";

TEST_F(BoardTest, ProtectionOff_RefusesPasswordRequestsAndPassesOtherWrites) {
  BootWithSetup(0);
  EXPECT_EQ(browser.InstallUser(kUserPassword), EFI_NOT_STARTED);
  EXPECT_EQ(browser.InstallAdmin(kAdminPassword), EFI_NOT_STARTED);
  EXPECT_EQ(browser.Submit(kUserPassword), EFI_NOT_STARTED);
  EXPECT_EQ(browser.SubmitAny(kUserPassword), EFI_NOT_STARTED);
  EXPECT_EQ(Set(u"Plain", kVendorGuid, kNvBsRt, {1, 2}), EFI_SUCCESS);
  // With protection off even a runtime-access mailbox is just a variable.
  EXPECT_EQ(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, kNvBsRt, U64(0)), EFI_SUCCESS);
}

TEST_F(BoardTest, ProtectionOn_ServesPasswordRequestsWithoutStoringThem) {
  BootWithPasswords(u"", u"");
  EXPECT_EQ(browser.SubmitEmptyToken(), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(browser.InstallUser(kUserPassword), STATUS_PASSWORD_SERVED);
  for (const char16_t* name : {sim::kSubmitName, sim::kSetUserName, sim::kSetAdminName})
    EXPECT_EQ(Get(name, PasswordVariableGuid).Status, EFI_NOT_FOUND) << "stored: " << (void*)name;
  EXPECT_EQ(Slot(UserSlotOffset), sim::StoredForm(kUserPassword));
}

// A "Setup" too short to hold the protection byte leaves protection on.
TEST_F(BoardTest, ShortSetup_LeavesProtectionOn) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Setup", BoardSetupGuid, kNvBsRt, Bytes(ProtectionSettingOffset, 0)), EFI_SUCCESS);
  ASSERT_EQ(browser.CreatePasswordStore(), EFI_SUCCESS);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(browser.InstallUser(kUserPassword), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(gSetupPassword.ProtectionSetting, 0xFF);
}

// Before "Setup" exists protection counts as on; once start-up has ended
// the byte is no longer looked for, so the OS cannot create a "Setup" that
// switches protection off.
TEST_F(BoardTest, SetupCreatedAtRuntime_DoesNotSwitchProtectionOff) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(browser.CreatePasswordStore(kUserPassword, u""), EFI_SUCCESS);
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  ASSERT_EQ(browser.WriteSetup(0), EFI_SUCCESS);
  EXPECT_EQ(browser.InstallUser(u"Attacker1"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
}

// A store too short for both slots is not written back at its own size
// (which would drop the new slot and still report success).
TEST_F(BoardTest, Installation_IntoAShortStoreIsRefused) {
  BootWithPasswords(u"", u"");
  ASSERT_EQ(Set(sim::kPasswordStoreName, PasswordStoreGuid, kNvBsRt, Bytes(60, 0)), EFI_SUCCESS);
  ASSERT_EQ(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, kBsOnly, U64(0)), EFI_SUCCESS);
  EXPECT_EQ(browser.InstallAdmin(kAdminPassword), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Stored(sim::kPasswordStoreName, PasswordStoreGuid), Bytes(60, 0));
}

TEST_F(BoardTest, NoPasswordInstalled_EmptyTokenUnlocksAnythingElseLocks) {
  BootWithPasswords(u"", u"");
  EXPECT_EQ(browser.Submit(u"Guess123"), EFI_NOT_READY);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(Mailbox(), 1);
  EXPECT_EQ(browser.SubmitEmptyToken(), STATUS_PASSWORD_SERVED);
  EXPECT_FALSE(Locked());
  EXPECT_EQ(Mailbox(), 0);
}

TEST_F(BoardTest, CorrectPassword_UnlocksWithOrWithoutTerminator) {
  BootWithPasswords(kUserPassword, kAdminPassword);
  for (const Bytes& data : {sim::PasswordBytes(kUserPassword, true), sim::PasswordBytes(kAdminPassword, false)}) {
    ASSERT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
    ASSERT_TRUE(Locked());
    EXPECT_EQ(browser.SubmitBytes(data), STATUS_PASSWORD_SERVED);
    EXPECT_FALSE(Locked());
  }
  EXPECT_EQ(browser.SubmitAny(kUserPassword), STATUS_PASSWORD_SERVED);
}

TEST_F(BoardTest, MalformedSubmissions_CountAsFailedChecks) {
  BootWithPasswords(kUserPassword, u"");
  const std::vector<Bytes> malformed = {
      sim::PasswordBytes(u"ABCDEFGHIJKLMNOPQRSTU", false),  // 21 characters
      sim::PasswordBytes(u"AB", true),                      // below 3 characters
      Bytes{0x41, 0x00, 0x42, 0x00, 0x43, 0x00, 0x44},      // odd size
  };
  for (const Bytes& data : malformed) {
    EXPECT_EQ(browser.SubmitBytes(data), EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(Locked());
  }
}

TEST_F(BoardTest, FailedChecks_LockOutAtThree) {
  BootWithPasswords(kUserPassword, u"");
  ASSERT_FALSE(Locked());
  for (UINT16 expected : {0, 1, 2, 3}) {
    EXPECT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(gSetupPassword.FailCount, expected);
  }
  EXPECT_EQ(browser.Submit(u"Wrong123"), EFI_ACCESS_DENIED);
  EXPECT_EQ(browser.Submit(kUserPassword), EFI_ACCESS_DENIED);
  EXPECT_TRUE(Locked());
}

TEST_F(BoardTest, Installation_RefusedWhileLockedAndServedWhileUnlocked) {
  BootWithPasswords(u"", kAdminPassword);
  ASSERT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(browser.InstallAdmin(u"NewAdmin9"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(browser.InstallUser(u"NewUser9"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Slot(AdminSlotOffset), sim::StoredForm(kAdminPassword));

  ASSERT_EQ(browser.Submit(kAdminPassword), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(browser.InstallAdmin(u"NewAdmin9"), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(browser.InstallUser(u"NewUser9"), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(Slot(AdminSlotOffset), sim::StoredForm(u"NewAdmin9"));
  EXPECT_EQ(Slot(UserSlotOffset), sim::StoredForm(u"NewUser9"));
  EXPECT_EQ(Get(sim::kSetAdminName, PasswordVariableGuid).Status, EFI_NOT_FOUND);
  // The new passwords are the ones that unlock now.
  ASSERT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(browser.Submit(kAdminPassword), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(browser.Submit(u"NewUser9"), STATUS_PASSWORD_SERVED);
}

TEST_F(BoardTest, Installation_RefusesBadLengths) {
  BootWithPasswords(u"", u"");
  ASSERT_EQ(browser.SubmitEmptyToken(), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(browser.InstallUser(u"AB"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(browser.InstallUser(u"ABCDEFGHIJKLMNOPQRSTU"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(browser.InstallUser(u"ABCDEFGHIJKLMNOPQRST"), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(Slot(UserSlotOffset), sim::StoredForm(u"ABCDEFGHIJKLMNOPQRST"));
}

// --- The attacks on the password check ------------------------------------------------

// An empty administrator slot must not "match" a submission of zeros, or the
// attacker unlocks and installs an administrator password of his own.
TEST_F(BoardTest, Attack_ZeroSubmissionNeverMatchesAnEmptySlot) {
  BootWithPasswords(kUserPassword, u"");
  for (const Bytes& zeros : {Bytes(8, 0), Bytes(40, 0), Bytes(42, 0)}) {
    EXPECT_EQ(browser.SubmitBytes(zeros), EFI_SECURITY_VIOLATION);
    EXPECT_TRUE(Locked());
    EXPECT_EQ(browser.InstallAdmin(u"Attacker1"), EFI_SECURITY_VIOLATION);
  }
  EXPECT_EQ(Slot(AdminSlotOffset), (std::array<std::uint8_t, PasswordSlotSize>{}));
}

// A store hidden from runtime callers is still the store: the empty token
// does not unlock at runtime.
TEST_F(BoardTest, Attack_RuntimeHiddenStoreDoesNotCountAsNoPassword) {
  BootWithPasswords(kUserPassword, u"", kNvBs);
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  EXPECT_EQ(browser.SubmitEmptyToken(), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
  EXPECT_FALSE(Locked());
}

// A store that cannot be read into its 81 bytes (here rewritten with 82, or
// cut short) fails closed.
TEST_F(BoardTest, Attack_UnreadableStoreFailsClosed) {
  for (std::size_t size : {82, 60}) {
    BootWithPasswords(kUserPassword, u"");
    Bytes store = sim::PasswordStore(kUserPassword, u"");
    store.resize(size, 0);
    ASSERT_EQ(Set(sim::kPasswordStoreName, PasswordStoreGuid, kNvBsRt, store), EFI_SUCCESS);
    EXPECT_EQ(browser.SubmitEmptyToken(), EFI_SECURITY_VIOLATION) << size;
    EXPECT_TRUE(Locked());
    EXPECT_EQ(browser.InstallAdmin(u"Attacker1"), EFI_SECURITY_VIOLATION);
  }
}

// A user match unlocks, but only an administrator match may replace the
// administrator's password; while none is installed the user may set one.
TEST_F(BoardTest, Attack_UserMatchDoesNotReplaceTheAdministrator) {
  BootWithPasswords(kUserPassword, kAdminPassword);
  ASSERT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(browser.InstallAdmin(u"Attacker1"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Slot(AdminSlotOffset), sim::StoredForm(kAdminPassword));
  EXPECT_EQ(browser.InstallUser(u"NewUser9"), STATUS_PASSWORD_SERVED);

  BootWithPasswords(kUserPassword, u"");
  ASSERT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(browser.InstallAdmin(u"FirstAdmin"), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(Slot(AdminSlotOffset), sim::StoredForm(u"FirstAdmin"));
}

// Unlocked at boot without any check: the administrator's slot stays his.
TEST_F(BoardTest, UnlockedWithoutCheck_AdministratorInstallNeedsAnAdministratorMatch) {
  BootWithPasswords(u"", kAdminPassword);
  ASSERT_FALSE(Locked());
  EXPECT_EQ(browser.InstallAdmin(u"Attacker1"), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(browser.Submit(kAdminPassword), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(browser.InstallAdmin(u"NewAdmin9"), STATUS_PASSWORD_SERVED);
}

// Pass-the-hash: whoever holds a slot's stored 40 bytes does not hold the
// password. At runtime the OS cannot read the store (nor its saved copy, nor
// the copy the substitution serves), and the slot it might have read before
// neither unlocks nor lets it replace the administrator's password.
TEST_F(BoardTest, Attack_StoredFormIsNoPasswordAndTheStoreIsHiddenAtRuntime) {
  const EFI_GUID savedGuid = MakeGuid("7517573A-796D-4856-9E1C-86F033B506FA");
  const EFI_GUID flagGuid = MakeGuid("D53AB180-EACD-4C2B-BA2C-7BDCA97F517B");
  Bytes saved(1, 0);
  const Bytes store = sim::PasswordStore(kUserPassword, kAdminPassword);
  saved.insert(saved.end(), store.begin(), store.end());
  for (std::uint8_t substitute : {0, 1}) {
    SCOPED_TRACE(substitute);
    BootWithPasswords(kUserPassword, kAdminPassword);
    ASSERT_EQ(Set(u"SaveQELKIVSetup", savedGuid, kNvBsRt, saved), EFI_SUCCESS);
    ASSERT_EQ(Set(u"ZORVPSWFlagTable", flagGuid, kNvBsRt, {substitute, 0}), EFI_SUCCESS);
    // Before runtime the platform's setup reads its store.
    EXPECT_EQ(Get(sim::kPasswordStoreName, PasswordStoreGuid).Data, store);
    ASSERT_EQ(client.EnableNvLock().Status, EFI_SUCCESS);
    ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
    ASSERT_EQ(Set(u"Plain", kVendorGuid, kNvBsRt, {1}), EFI_SUCCESS);
    ASSERT_TRUE(Locked());

    EXPECT_EQ(Get(sim::kPasswordStoreName, PasswordStoreGuid).Status, EFI_NOT_FOUND);
    EXPECT_EQ(Get(u"SaveQELKIVSetup", savedGuid).Status, EFI_NOT_FOUND);
    for (const char16_t* password : {kAdminPassword, kUserPassword}) {
      const auto form = sim::StoredForm(password);
      EXPECT_EQ(browser.SubmitBytes(Bytes(form.begin(), form.end())), EFI_SECURITY_VIOLATION);
      EXPECT_TRUE(Locked());
      EXPECT_EQ(browser.InstallAdmin(u"Attacker1"), EFI_SECURITY_VIOLATION);
    }
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Slot(AdminSlotOffset), sim::StoredForm(kAdminPassword));
  }
}

// The store is the setup browser's, which runs before the OS: at runtime
// nobody rewrites or deletes it through the services, armed lock or not (an
// administrator slot of the OS's choosing would be its password at the next
// boot). The password requests still serve a caller that knows the password.
TEST_F(BoardTest, Attack_OsCannotRewriteThePasswordStoreWithoutTheArmedLock) {
  BootWithPasswords(kUserPassword, kAdminPassword);
  const EFI_GUID savedGuid = MakeGuid("7517573A-796D-4856-9E1C-86F033B506FA");
  ASSERT_EQ(Set(u"SaveQELKIVSetup", savedGuid, kNvBsRt, Bytes(82, 0)), EFI_SUCCESS);
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  EXPECT_EQ(browser.CreatePasswordStore(u"", u"Attacker1"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(sim::kPasswordStoreName, PasswordStoreGuid, 0, {}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Set(u"SaveQELKIVSetup", savedGuid, kNvBsRt, Bytes(82, 1)), EFI_WRITE_PROTECTED);
  ASSERT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(browser.InstallUser(u"NewUser9"), STATUS_PASSWORD_SERVED);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Slot(AdminSlotOffset), sim::StoredForm(kAdminPassword));
  EXPECT_EQ(Slot(UserSlotOffset), sim::StoredForm(u"NewUser9"));
}

// Unlimited guesses: a boot-phase caller resets the mailbox before every
// guess. Neither the count nor the lock move back: four checks, then every
// submission is refused, the correct password too, and the filter holds.
TEST_F(BoardTest, Attack_MailboxWrittenBeforeEachGuessNeitherResetsTheCountNorLifts) {
  for (bool afterReadyToLock : {false, true}) {
    SCOPED_TRACE(afterReadyToLock ? "after ready-to-lock" : "before ready-to-lock");
    BootWithPasswords(kUserPassword, u"");
    ASSERT_EQ(Set(u"ConIn", kGlobalGuid, kNvBsRt, {1, 2}), EFI_SUCCESS);
    ASSERT_EQ(client.EnableNvLock().Status, EFI_SUCCESS);
    if (afterReadyToLock) ReadyToLock();
    std::vector<EFI_STATUS> answers;
    for (int guess = 0; guess < 10; ++guess) {
      Set(sim::kNvLockMailboxName, NvLockMailboxGuid, kBsOnly, U64(0));
      answers.push_back(browser.Submit(u"Wrong123"));
    }
    std::vector<EFI_STATUS> expected(10, EFI_ACCESS_DENIED);
    std::fill_n(expected.begin(), 4, EFI_SECURITY_VIOLATION);
    EXPECT_EQ(answers, expected);
    EXPECT_EQ(gSetupPassword.FailCount, 3);
    EXPECT_TRUE(Locked());
    EXPECT_EQ(Mailbox(), 1);
    EXPECT_EQ(Set(u"ConIn", kGlobalGuid, kNvBsRt, {3}), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(browser.InstallUser(u"Attacker1"), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(browser.Submit(kUserPassword), EFI_ACCESS_DENIED);
  }
}

// --- The lock at runtime -----------------------------------------------------------------

TEST_F(BoardTest, Runtime_LocksAtTheFirstWriteAndOnlyACorrectPasswordLifts) {
  BootWithPasswords(kUserPassword, u"");
  ASSERT_EQ(browser.SubmitEmptyToken(), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
  ASSERT_FALSE(Locked());
  ASSERT_EQ(client.EnableNvLock().Status, EFI_SUCCESS);
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  EXPECT_EQ(Set(u"Plain", kVendorGuid, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_TRUE(Locked());
  // The mailbox is no longer listened to; the boot-time side cannot unlock.
  EXPECT_NE(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, kBsOnly, U64(0)), EFI_SUCCESS);
  EXPECT_EQ(browser.InstallUser(u"Attacker1"), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
  EXPECT_FALSE(Locked());
  EXPECT_EQ(Set(u"Plain", kVendorGuid, kNvBsRt, {2}), EFI_SUCCESS);
  EXPECT_FALSE(Locked());
}

// --- The NV lock filter ------------------------------------------------------------------

class ArmedLockTest : public BoardTest {
 protected:
  void SetUp() override {
    BootWithPasswords(kUserPassword, u"");
    ASSERT_EQ(Set(u"MonotonicCounter", kCounterGuid, kNvBsRt, U32(7)), EFI_SUCCESS);
    ASSERT_EQ(Set(u"ConIn", kGlobalGuid, kNvBsRt, {1, 2}), EFI_SUCCESS);
    ASSERT_EQ(client.EnableNvLock().Status, EFI_SUCCESS);
    ASSERT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
    ASSERT_TRUE(Locked());
  }
};

TEST_F(ArmedLockTest, MonotonicCounter_OnlyCountsUpByOne) {
  EXPECT_EQ(Set(u"MonotonicCounter", kCounterGuid, kNvBsRt, U32(9)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"MonotonicCounter", kCounterGuid, kNvBsRt, {8, 0}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"MonotonicCounter", kCounterGuid, kNvBsRt, U32(6)), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"MonotonicCounter", kCounterGuid, 0, {}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Stored(u"MonotonicCounter", kCounterGuid), U32(7));
  EXPECT_EQ(Set(u"MonotonicCounter", kCounterGuid, kNvBsRt, U32(8)), EFI_SUCCESS);
  EXPECT_EQ(Stored(u"MonotonicCounter", kCounterGuid), U32(8));
}

TEST_F(ArmedLockTest, ProtectedVariablesRefusedOthersPass) {
  EXPECT_EQ(Set(u"ConIn", kGlobalGuid, kNvBsRt, {3}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"SaveQELKIVSetup", MakeGuid("7517573A-796D-4856-9E1C-86F033B506FA"), kNvBsRt, {1}),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Set(u"Plain", kVendorGuid, kNvBsRt, {1}), EFI_SUCCESS);
  EXPECT_EQ(NvLockFilter(const_cast<CHAR16*>(kMorControl), const_cast<EFI_GUID*>(&kMorControlGuid), kNvBsRt, 1,
                         Bytes{1}.data()),
            EFI_SUCCESS);
  // The lock is lifted by the password, and with it the filter.
  ASSERT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
  EXPECT_EQ(Set(u"ConIn", kGlobalGuid, kNvBsRt, {3}), EFI_SUCCESS);
}

// Deleting or rewriting the password store under the lock would turn it into
// "no password installed".
TEST_F(ArmedLockTest, Attack_PasswordStoreCannotBeDeletedOrRewritten) {
  EXPECT_EQ(Set(sim::kPasswordStoreName, PasswordStoreGuid, 0, {}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(browser.CreatePasswordStore(), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(browser.SubmitEmptyToken(), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
}

// Clearing the protection byte of "Setup" would switch the passwords and the
// lock off from the next boot on: under the lock "Setup" is refused like the
// password store, before and after the end of boot services.
TEST_F(ArmedLockTest, Attack_ProtectionByteCannotBeClearedUnderTheLock) {
  for (bool runtime : {false, true}) {
    SCOPED_TRACE(runtime ? "at runtime" : "before");
    if (runtime) {
      ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
    }
    EXPECT_EQ(browser.WriteSetup(0), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Set(u"Setup", BoardSetupGuid, 0, {}), EFI_SECURITY_VIOLATION);
  }
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Slot(UserSlotOffset), sim::StoredForm(kUserPassword));
}

// A time-based authenticated variable that does not exist yet would take any
// signer: under the lock it is not created.
TEST_F(ArmedLockTest, Attack_NewTimeBasedVariableIsNotCreated) {
  const EFI_GUID tlsGuid = MakeGuid("FD2340D0-3DAB-4349-A6C7-3B4F12B48EAE");
  Bytes descriptor(64, 0x5A);
  EXPECT_EQ(Set(u"TlsCaCertificate", tlsGuid, kTimeBased, descriptor), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Get(u"TlsCaCertificate", tlsGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(Set(u"AnyNewAuth", kVendorGuid, kTimeBased, descriptor), EFI_SECURITY_VIOLATION);
}

TEST(NvLockFilterRules, TimeBasedWritesPassOnlyForKeysAndStoredTimeBasedVariables) {
  // The filter asks the stores only for variables that are not keys; with
  // none set up every other time-based write is a creation.
  ResetDriverState();
  EFI_GUID global = kGlobalGuid;
  EFI_GUID db = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
  Bytes data(8, 1);
  struct Case {
    const char16_t* Name;
    EFI_GUID* Guid;
    EFI_STATUS Expected;
  } cases[] = {{u"PK", &global, EFI_SUCCESS},         {u"KEK", &global, EFI_SUCCESS},
               {u"db", &db, EFI_SUCCESS},             {u"dbx", &db, EFI_SUCCESS},
               {u"dbt", &db, EFI_WRITE_PROTECTED},    {u"Boot0000", &global, EFI_WRITE_PROTECTED}};
  for (const Case& c : cases)
    EXPECT_EQ(NvLockFilter(const_cast<CHAR16*>(reinterpret_cast<const CHAR16*>(c.Name)), c.Guid, kTimeBased,
                           data.size(), data.data()),
              c.Expected)
        << std::u16string(c.Name).size();
}

// --- The mailbox and the boot-time half ------------------------------------------------

// The boot-time half may switch the lock on through the mailbox; only a
// correct password lifts it again.
TEST_F(BoardTest, Mailbox_BootTimeHalfLocksButCannotUnlock) {
  BootWithPasswords(kUserPassword, u"");
  ASSERT_EQ(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, kBsOnly, U64(0)), EFI_SUCCESS);
  ASSERT_EQ(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, kBsOnly, U64(1)), EFI_SUCCESS);
  EXPECT_EQ(browser.InstallUser(u"NewUser9"), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, kBsOnly, U64(0)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, kBsOnly, U64(1)), EFI_SUCCESS);
  EXPECT_EQ(browser.InstallUser(u"NewUser9"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(gSetupPassword.FailCount, 0);
  ASSERT_EQ(browser.Submit(kUserPassword), STATUS_PASSWORD_SERVED);
  EXPECT_FALSE(Locked());
  // What the driver writes, the boot-time half reads back.
  EXPECT_EQ(Mailbox(), 0);
  EXPECT_EQ(browser.InstallUser(u"NewUser9"), STATUS_PASSWORD_SERVED);
  ASSERT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Mailbox(), 1);
}

// A board without an SMM runtime-services table (the q35 board): the lock
// the first runtime write sets is written into the mailbox by the driver
// itself. The boot-time table lives outside SMRAM, the OS converts its slots
// to its own virtual addresses, and calling them from SMM brought the whole
// machine down at the OS's first write.
TEST_F(BoardTest, Mailbox_WrittenWithoutTheBootTimeTableOnABoardWithoutTheSmmTable) {
  platform.Config().SmmRuntimeServicesTable = false;
  BootWithPasswords(kUserPassword, u"");
  ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  // What SetVirtualAddressMap leaves in the boot-time table, as SMM sees it.
  EFI_RUNTIME_SERVICES* bootTable = platform.SystemTable()->RuntimeServices;
  const EFI_SET_VARIABLE bootSet = bootTable->SetVariable;
  bootTable->SetVariable = reinterpret_cast<EFI_SET_VARIABLE>(sim::UnexpectedSlotPointer<"RuntimeServices.SetVariable">());
  sim::ClearUnexpectedCalls();
  EXPECT_EQ(Set(u"Plain", kVendorGuid, kNvBsRt, {1}), EFI_SUCCESS);
  bootTable->SetVariable = bootSet;
  EXPECT_EQ(sim::UnexpectedCalls(), std::vector<std::string>{});
  EXPECT_TRUE(Locked());
  // Locked in memory; the mailbox write is refused at runtime (boot-service
  // access only) exactly as on a board with the SMM table.
  EXPECT_EQ(gSetupPassword.MailboxValue, 1u);
  EXPECT_EQ(browser.InstallUser(u"NewUser9"), EFI_SECURITY_VIOLATION);
}

// The boot-time protocols of the lock are not listened to: their routines
// would be SMRAM code, which nothing outside SMM may call. Installing them
// neither lifts the lock nor sets it.
TEST_F(BoardTest, Attack_BootProtocolsDoNotDriveTheLock) {
  BootWithPasswords(kUserPassword, u"");
  ASSERT_EQ(platform.InstallBootProtocol(NvLockOnProtocolGuid), EFI_SUCCESS);
  EXPECT_FALSE(Locked());
  ASSERT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(platform.InstallBootProtocol(NvLockOffProtocolGuid), EFI_SUCCESS);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(Mailbox(), 1);

  BootWithPasswords(u"", u"");
  ASSERT_EQ(browser.Submit(u"Guess123"), EFI_NOT_READY);
  ASSERT_EQ(platform.InstallBootProtocol(NvLockCheckProtocolGuid), EFI_SUCCESS);
  EXPECT_TRUE(Locked());
  EXPECT_EQ(Mailbox(), 1);
}

// Every routine of the driver is SMRAM code: after a start-up in SMM, no
// boot-services event leads into it (the boot-time code that signals events
// runs outside SMM, where calling one would execute SMRAM or fault).
TEST_F(BoardTest, Attack_NoBootServicesEventLeadsIntoTheDriver) {
  BootWithPasswords(kUserPassword, u"");
  ASSERT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
  for (const auto& e : platform.Uefi().Events())
    EXPECT_EQ(e.Notify, nullptr) << "an event of type 0x" << std::hex << e.Type << " with a notify routine";
}

// The mailbox is the boot-time side's only with boot-service access alone: a
// forged copy (runtime access, non-volatile, deleted and recreated) is
// refused, and a copy of the wrong size is not read back.
TEST_F(BoardTest, Attack_ForgedMailboxIsRefusedOrIgnored) {
  BootWithPasswords(kUserPassword, u"");
  ASSERT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
  for (UINT32 attributes : {0x03u, 0x07u, 0x06u, 0x00u})
    EXPECT_EQ(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, attributes, U64(0)), EFI_ACCESS_DENIED) << attributes;
  EXPECT_EQ(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, 0, {}), EFI_ACCESS_DENIED);
  // With boot-service access alone, a mailbox that does not say "locked"
  // would lift the lock: refused too.
  for (const Bytes& data : {U32(0), U64(0), U64(2)})
    EXPECT_EQ(Set(sim::kNvLockMailboxName, NvLockMailboxGuid, kBsOnly, data), EFI_ACCESS_DENIED) << data.size();
  EXPECT_EQ(browser.InstallUser(u"Attacker1"), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Locked());
}

// No password byte outlives its request in SMRAM.
TEST_F(BoardTest, PasswordBytes_DoNotOutliveTheirRequestInSmram) {
  BootWithPasswords(kUserPassword, kAdminPassword);
  // Freed blocks keep what their owner left in them, so only a wipe clears them.
  platform.Smram().KeepFreedContents(true);
  const std::u16string typed[] = {kUserPassword, kAdminPassword, u"Wrong123", u"NewSecret7"};
  ASSERT_EQ(browser.Submit(kAdminPassword), STATUS_PASSWORD_SERVED);
  ASSERT_EQ(browser.InstallUser(u"NewSecret7"), STATUS_PASSWORD_SERVED);
  ASSERT_EQ(browser.Submit(u"Wrong123"), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(browser.Submit(u"NewSecret7"), STATUS_PASSWORD_SERVED);
  ASSERT_EQ(browser.SubmitAny(kUserPassword), EFI_SECURITY_VIOLATION);
  const Bytes smram = platform.Smram().Snapshot();
  for (const std::u16string& password : typed) {
    const Bytes plain = sim::PasswordBytes(password, false);
    EXPECT_EQ(std::search(smram.begin(), smram.end(), plain.begin(), plain.end()), smram.end())
        << "a typed password lies in SMRAM (" << password.size() << " characters)";
  }
}

}  // namespace

namespace {

// The SMM side: the same rules through the SMM variable protocol, and the two
// configuration-table entries other SMM drivers use.
TEST_F(ArmedLockTest, SmmProtocol_SubmissionsAndTheFilterApplyAlike) {
  EXPECT_EQ(SmmSet(u"ConIn", kGlobalGuid, kNvBsRt, {3}), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SmmSet(sim::kSubmitName, PasswordVariableGuid, kNvBsRt, sim::PasswordBytes(u"Wrong123")),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(SmmSet(sim::kSubmitName, PasswordVariableGuid, kNvBsRt, sim::PasswordBytes(kUserPassword)),
            STATUS_PASSWORD_SERVED);
  EXPECT_FALSE(Locked());
  EXPECT_EQ(SmmSet(u"ConIn", kGlobalGuid, kNvBsRt, {3}), EFI_SUCCESS);
}

TEST_F(ArmedLockTest, ConfigurationTable_SuspendAndSwitchTheFilter) {
  auto* control = static_cast<UINT64*>(platform.Smm().FindConfigTable(NvLockControlTableGuid));
  auto* protectionSwitch = static_cast<UINT8*>(platform.Smm().FindConfigTable(ProtectionSwitchTableGuid));
  ASSERT_NE(control, nullptr);
  ASSERT_NE(protectionSwitch, nullptr);
  auto nvLockControl = reinterpret_cast<NV_LOCK_CONTROL>(*control);
  ASSERT_EQ(nvLockControl(0), EFI_SUCCESS);
  EXPECT_EQ(Set(u"ConIn", kGlobalGuid, kNvBsRt, {3}), EFI_SUCCESS);
  ASSERT_EQ(nvLockControl(1), EFI_SUCCESS);
  EXPECT_EQ(Set(u"ConIn", kGlobalGuid, kNvBsRt, {4}), EFI_SECURITY_VIOLATION);
  *protectionSwitch = 0;
  EXPECT_EQ(Set(u"ConIn", kGlobalGuid, kNvBsRt, {5}), EFI_SUCCESS);
  *protectionSwitch = 1;
  EXPECT_EQ(Set(u"ConIn", kGlobalGuid, kNvBsRt, {6}), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(Locked());
}

}  // namespace

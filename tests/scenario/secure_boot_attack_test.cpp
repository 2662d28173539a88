// The Secure Boot keys, the mode variables and the defaults images attacked
// through the communication buffer from each position a caller can hold:
// boot-phase code before and after ready-to-lock, and the OS at runtime.
// Each test says in its name which asset it attacks; the comment above it,
// from where.
#include <cstring>

#include "board/board_settings.h"
#include "secure_boot_fixture.h"
#include "sim/peers/defaults_file.h"
#include "sim/peers/firmware_volume_service.h"
#include "sim/flash/store_image_builder.h"
#include "store/nvar_record.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"

namespace {

constexpr EFI_GUID kDefaultsGuid = sim::kDefaultsVariableGuid;
constexpr EFI_GUID kRecoveryVendorGuid = MakeGuid("6C2A9F41-0B7E-4D35-8A16-E2F94C3B7D05");

enum class Phase { BeforeReadyToLock, AfterReadyToLock, Runtime };
const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::BeforeReadyToLock: return "boot phase, before ready-to-lock";
    case Phase::AfterReadyToLock: return "boot phase, after ready-to-lock";
    case Phase::Runtime: return "OS at runtime";
  }
  return "?";
}

class SecureBootAttack : public SecureBootScenario {
 protected:
  // The board's events up to the phase, in the order a board sends them.
  void Enter(Phase phase) {
    if (phase == Phase::BeforeReadyToLock) return;
    ASSERT_EQ(platform.SignalReadyToLock(), EFI_SUCCESS);
    if (phase == Phase::AfterReadyToLock) return;
    platform.SignalExitBootServices();
    ASSERT_EQ(client.ExitBootServices().Status, EFI_SUCCESS);
  }
  // A board whose defaults file holds these standard defaults.
  void UseDefaults(const std::vector<sim::DefaultVariable>& std) {
    platform.Config().FirmwareVolumes.push_back(sim::DefaultsVolume(sim::BuildDefaultsFile(std, {})));
  }
  Bytes Image(const std::u16string& name) {
    UINT32 attributes = 0;
    Bytes data;
    client.GetVariable(name, kDefaultsGuid, &attributes, &data, 0x10000);
    return data;
  }
  // The image with the Live bit of the variable's record cleared: the
  // variable is gone, the image keeps its size.
  static Bytes WithoutVariable(Bytes image, const std::u16string& name, const EFI_GUID& guid) {
    VariableStore store{};
    store.Begin = image.data();
    store.Size = image.size();
    store.StoreFlags = StoreNonVolatile | StoreDefaults | StoreMayRepeat;
    InitStoreDescriptor(&store);
    UINT8* record = nullptr;
    UINTN size = 0;
    EXPECT_EQ(GetFromStore(reinterpret_cast<const CHAR16*>(name.c_str()), &guid, nullptr, &size, nullptr, &store,
                           &record),
              EFI_BUFFER_TOO_SMALL);
    if (record != nullptr) record[NvarFlagsOffset] &= static_cast<UINT8>(~Live);
    return image;
  }
};

// Defaults images, from every position: the only ones are those start-up
// took from the firmware's defaults file. An image a caller created would be
// the defaults store at the next boot: its PK enrolled, its mode bytes
// answering ahead of the firmware's, and it could never be deleted.
TEST_F(SecureBootAttack, Attack_DefaultsImageCreatedThroughSetVariable_RefusedInEveryPhase) {
  const Bytes pk = sbkeys::Sha256List({Bytes(32, 0xA7)});
  const Bytes image = sim::BuildDefaultsImage({{u"PK", kGlobalGuid, 0x27, pk},
                                               {u"SecureBoot", kGlobalGuid, 0x07, {1}},
                                               {u"SetupMode", kGlobalGuid, 0x07, {0}}});
  for (Phase phase : {Phase::BeforeReadyToLock, Phase::AfterReadyToLock, Phase::Runtime}) {
    for (const char16_t* name : {sim::kStdDefaultsName, sim::kMfgDefaultsName}) {
      SCOPED_TRACE(PhaseName(phase));
      SCOPED_TRACE(name == sim::kStdDefaultsName ? "StdDefaults" : "MfgDefaults");
      platform.ReplaceFlash(Bytes(platform.Config().FlashSize, 0xFF));
      ASSERT_EQ(Boot(), EFI_SUCCESS);
      Enter(phase);
      EXPECT_EQ(Set(name, kDefaultsGuid, 0x07, image), EFI_WRITE_PROTECTED);
      EXPECT_EQ(Get(name, kDefaultsGuid).Status, EFI_NOT_FOUND);
      ASSERT_EQ(Boot(), EFI_SUCCESS);
      EXPECT_EQ(Get(name, kDefaultsGuid).Status, EFI_NOT_FOUND);
      EXPECT_EQ(Get(u"PK", kGlobalGuid).Status, EFI_NOT_FOUND);
      EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{1});
    }
  }
}

// Default keys, from boot-phase code after ready-to-lock, in User mode: a
// replacement image of the same variables, sizes and attributes that
// carries its own db hash and drops a revocation from dbx.
TEST_F(SecureBootAttack, Attack_DefaultsImageReplacementChangesDefaultKeys_Refused) {
  const Bytes db = sbkeys::Sha256List({Bytes(32, 0x11)});
  const Bytes dbx = sbkeys::Sha256List({Bytes(32, 0x22)});
  std::vector<sim::DefaultVariable> defaults = sim::BuiltInStdDefaults();
  defaults.push_back({u"db", kImageSecurityGuid, 0x27, db});
  defaults.push_back({u"dbx", kImageSecurityGuid, 0x27, dbx});
  UseDefaults(defaults);
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(Data("db"), db);
  ASSERT_EQ(SetAuth("KEK", W().Auth("KEK", W().CertList(Kek()), &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", W().CertList(Pk()), &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  ASSERT_EQ(GlobalByte(u"SetupMode"), Bytes{0});
  Enter(Phase::AfterReadyToLock);

  std::vector<sim::DefaultVariable> forged = defaults;
  forged[forged.size() - 2].Data = sbkeys::Sha256List({Bytes(32, 0x66)});
  forged[forged.size() - 1].Data = sbkeys::Sha256List({Bytes(32, 0x00)});
  const Bytes stored = Image(sim::kStdDefaultsName);
  const Bytes image = sim::BuildDefaultsImage(forged);
  ASSERT_EQ(image.size(), stored.size());
  EXPECT_EQ(Set(sim::kStdDefaultsName, kDefaultsGuid, 0x03, image), EFI_ACCESS_DENIED);
  for (int boot = 0; boot < 2; ++boot) {
    EXPECT_EQ(Image(sim::kStdDefaultsName), stored);
    EXPECT_EQ(Data("db"), db);
    EXPECT_EQ(Data("dbx"), dbx);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }
}

// A locked default, from boot-phase code after ready-to-lock: a replacement
// that marks "Lang" deleted keeps the image's size and every other variable,
// and would leave the locked variable EFI_NOT_FOUND. Changing a default
// that nothing locks is still allowed.
TEST_F(SecureBootAttack, Attack_DefaultsImageReplacementDropsALockedDefault_Refused) {
  UseDefaults(sim::BuiltInStdDefaults());
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(client.LockVariable(u"Lang", kGlobalGuid).Status, EFI_SUCCESS);
  Enter(Phase::AfterReadyToLock);
  const Bytes stored = Image(sim::kStdDefaultsName);
  const Bytes lang = Get(u"Lang", kGlobalGuid).Data;
  ASSERT_FALSE(lang.empty());

  EXPECT_EQ(Set(sim::kStdDefaultsName, kDefaultsGuid, 0x03, WithoutVariable(stored, u"Lang", kGlobalGuid)),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Get(u"Lang", kGlobalGuid).Data, lang);
  EXPECT_EQ(Image(sim::kStdDefaultsName), stored);

  std::vector<sim::DefaultVariable> timeout = sim::BuiltInStdDefaults();
  for (auto& v : timeout)
    if (v.Name == u"Timeout") v.Data = {9, 0};
  EXPECT_EQ(Set(sim::kStdDefaultsName, kDefaultsGuid, 0x03, sim::BuildDefaultsImage(timeout)), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Timeout", kGlobalGuid).Data, (Bytes{9, 0}));
  EXPECT_EQ(Get(u"Lang", kGlobalGuid).Data, lang);
}

// The time stamps of db, from the OS at runtime: an append that adds nothing
// new but carries a newer time stamp is acknowledged, so its time stamp must
// count; a replacement signed earlier than that append is a replay.
TEST_F(SecureBootAttack, Attack_ReplayOlderThanAnAppendOfKnownSignatures_Refused) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolKeys("2025-01-01 10:00:00");
  const Bytes db = Data("db");
  const Bytes replay = W().Auth("db", W().CertList(W().MakeKey("DB2")), &Kek(), "2025-02-01 10:00:00");
  Enter(Phase::Runtime);
  ASSERT_EQ(SetAuth("db", W().Auth("db", db, &Kek(), "2025-03-01 10:00:00", true), true), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), db);
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot == 0 ? "running" : "after a reboot");
    EXPECT_EQ(SetAuth("db", replay), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Data("db"), db);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }
}

// OS-recovery entries, from the OS at runtime: each must be a time-based
// authenticated write that a key of dbr (or the KEK, or the PK) signed. A
// plain write would let anyone choose what the firmware recovers with.
TEST_F(SecureBootAttack, Attack_OsRecoveryEntryWrittenPlainOrByAStranger_Refused) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const sbkeys::Key& recovery = W().MakeKey("Recovery");
  ASSERT_EQ(SetAuth("dbr", W().Auth("dbr", W().CertList(recovery), &Kek(), "2025-01-01 09:00:00")), EFI_SUCCESS);
  EnrolKeys("2025-01-01 10:00:00");
  Enter(Phase::Runtime);
  const Bytes entry = {0x4C, 0x69, 0x6E, 0x75, 0x78};
  auto signedBy = [&](const sbkeys::Key& key, const char* time) {
    return W().Auth("OsRecovery0001", entry, &key, time, false, sbkeys::Pkcs7Form::EfitoolsBare, &kRecoveryVendorGuid);
  };
  const struct {
    const char* What;
    UINT32 Attributes;
    Bytes Data;
  } refused[] = {
      {"plain", 0x07, entry},
      {"plain append", 0x47, entry},
      {"signed by a key of no database", sbkeys::kTimeBasedAttributes, signedBy(W().MakeKey("Stranger"), "2025-02-01 10:00:00")},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Set(u"OsRecovery0001", kRecoveryVendorGuid, c.Attributes, c.Data), EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Get(u"OsRecovery0001", kRecoveryVendorGuid).Status, EFI_NOT_FOUND);
  }
  EXPECT_EQ(Set(u"OsRecovery0001", kRecoveryVendorGuid, sbkeys::kTimeBasedAttributes,
                signedBy(recovery, "2025-02-01 10:00:00")),
            EFI_SUCCESS);
  EXPECT_EQ(Get(u"OsRecovery0001", kRecoveryVendorGuid).Data, entry);
}

// The mode variables, from the OS at runtime: a signed PK change is stored,
// and the mode it causes must be stored with it, in "DeploymentModeNv" and in
// the volatile "SetupMode", with a status that says so. A board that locked
// "SetupMode" against callers does not hold back the firmware's own write.
TEST_F(SecureBootAttack, Attack_PlatformKeyChangedAtRuntime_ModeVariablesFollowIt) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EnrolKeys();
  ASSERT_EQ(client.LockVariable(u"SetupMode", kGlobalGuid).Status, EFI_SUCCESS);
  Enter(Phase::Runtime);
  EXPECT_EQ(SetAuth("PK", W().Auth("PK", {}, &Pk(), "2025-01-04 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"PK", kGlobalGuid).Status, EFI_NOT_FOUND);
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{1});
  EXPECT_EQ(DeploymentMode(), Bytes{1});

  // Enrolment at runtime, in the Setup mode that left.
  EXPECT_EQ(SetAuth("PK", W().Auth("PK", W().CertList(Pk()), &Pk(), "2025-01-05 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{0});
  EXPECT_EQ(DeploymentMode(), Bytes{0});
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(GlobalByte(u"SecureBoot"), Bytes{1});
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{0});
}

// The default-key variables and the mode's non-volatile copy, from boot-phase
// code after ready-to-lock and from the OS: each may be created once, by the
// platform's own code before ready-to-lock. After it, whoever came first
// would choose what a restore of the default keys enrols, or the mode the
// next boot starts in.
TEST_F(SecureBootAttack, Attack_SecureBootStateVariableCreatedAfterReadyToLock_Refused) {
  const Bytes list = sbkeys::Sha256List({Bytes(32, 0x5C)});
  for (Phase phase : {Phase::AfterReadyToLock, Phase::Runtime}) {
    SCOPED_TRACE(PhaseName(phase));
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    Enter(phase);
    // At runtime the volatile names already meet the rule that the OS writes only non-volatile variables.
    const EFI_STATUS refused = phase == Phase::Runtime ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
    for (const char16_t* name : {u"PKDefault", u"KEKDefault", u"dbDefault", u"dbxDefault", u"dbtDefault", u"dbrDefault"}) {
      EXPECT_EQ(Set(name, kGlobalGuid, 0x06, list), refused);
      EXPECT_EQ(Get(name, kGlobalGuid).Status, EFI_NOT_FOUND);
    }
    EXPECT_EQ(Set(u"DeploymentModeNv", sim::kDeploymentModeGuid, 0x07, {3}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Get(u"DeploymentModeNv", sim::kDeploymentModeGuid).Status, EFI_NOT_FOUND);
  }
  // Before ready-to-lock the platform creates each once.
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Set(u"PKDefault", kGlobalGuid, 0x06, list), EFI_SUCCESS);
  EXPECT_EQ(Set(u"PKDefault", kGlobalGuid, 0x06, sbkeys::Sha256List({Bytes(32, 0x5D)})), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Get(u"PKDefault", kGlobalGuid).Data, list);
}

// The mode's non-volatile copies, from boot-phase code before ready-to-lock:
// created in another shape than the firmware writes them (time-based under a
// signer of the caller's, or with another size or value), the firmware could
// never write them again and the mode would stay what the caller chose.
TEST_F(SecureBootAttack, Attack_ModeCopyCreatedInAnotherShape_Refused) {
  const EFI_GUID mode = sim::kDeploymentModeGuid;
  const sbkeys::Key& stranger = W().MakeKey("Stranger");
  const struct {
    const char* What;
    const char16_t* Name;
    EFI_GUID Guid;
    UINT32 Attributes;
    Bytes Data;
  } cases[] = {
      {"time-based", u"DeploymentModeNv", mode, sbkeys::kTimeBasedAttributes,
       W().Auth("DeploymentModeNv", {0}, &stranger, "2025-01-01 10:00:00", false, sbkeys::Pkcs7Form::EfitoolsBare, &mode)},
      {"two bytes", u"DeploymentModeNv", mode, 0x07, {1, 0}},
      {"no mode", u"DeploymentModeNv", mode, 0x07, {7}},
      {"without runtime access", u"DeploymentModeNv", mode, 0x03, {1}},
      {"vendor keys, volatile", u"VendorKeysNv", sim::kVendorKeysNvGuid, 0x06, {0}},
      {"vendor keys, not a flag", u"VendorKeysNv", sim::kVendorKeysNvGuid, 0x03, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EXPECT_EQ(Set(c.Name, c.Guid, c.Attributes, c.Data), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Get(c.Name, c.Guid).Status, EFI_NOT_FOUND);
  }
  // The mode still follows the PK.
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", W().CertList(Pk()), &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(DeploymentMode(), Bytes{0});
}

// The keys and the mode variables, from every caller position (boot-phase
// code before and after ready-to-lock, the OS at runtime), in User mode:
// without the signature of the key above it nothing of them changes, no
// replacement, no deletion, no creation of a database that was not there.
TEST_F(SecureBootAttack, Attack_KeysAndModeWithoutTheirSigner_RefusedInEveryPhase) {
  const sbkeys::Key& stranger = W().MakeKey("Stranger");
  const Bytes list = W().CertList(stranger);
  const char* keys[] = {"PK", "KEK", "db", "dbx", "dbt", "dbr"};
  std::vector<Bytes> forged;
  for (const char* var : keys) forged.push_back(W().Auth(var, list, &stranger, "2026-01-01 00:00:00"));
  const Bytes unsigned_ = W().Auth("db", list, nullptr, "2026-01-01 00:00:00");
  for (Phase phase : {Phase::BeforeReadyToLock, Phase::AfterReadyToLock, Phase::Runtime}) {
    SCOPED_TRACE(PhaseName(phase));
    platform.ReplaceFlash(Bytes(platform.Config().FlashSize, 0xFF));
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    EnrolKeys();
    Enter(phase);
    const Snapshot before = Take();
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      const std::string var = keys[i];
      SCOPED_TRACE(var);
      const bool held = var == "PK" || var == "KEK" || var == "db";
      EXPECT_EQ(SetAuth(var, forged[i]), EFI_SECURITY_VIOLATION);
      EXPECT_EQ(SetAuth(var, forged[i], true), EFI_SECURITY_VIOLATION);
      EXPECT_EQ(Set(Name(var), NamespaceOf(var), sbkeys::kTimeBasedAttributes, unsigned_), EFI_SECURITY_VIOLATION);
      EXPECT_EQ(Set(Name(var), NamespaceOf(var), 0x07, list), EFI_INVALID_PARAMETER);
      EXPECT_EQ(Set(Name(var), NamespaceOf(var), 0, {}), held ? EFI_SECURITY_VIOLATION : EFI_NOT_FOUND);
    }
    // The volatile mode bytes meet the runtime rule first; every other
    // refusal is the firmware's read-only rule.
    const EFI_STATUS volatileRefused = phase == Phase::Runtime ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
    EXPECT_EQ(Set(u"SetupMode", kGlobalGuid, 0x06, {1}), volatileRefused);
    EXPECT_EQ(Set(u"SecureBoot", kGlobalGuid, 0x06, {0}), volatileRefused);
    EXPECT_EQ(Set(u"DeploymentModeNv", sim::kDeploymentModeGuid, 0x07, {1}), EFI_WRITE_PROTECTED);
    for (const char16_t* name : {u"SetupMode", u"SecureBoot"})
      EXPECT_EQ(Set(name, kGlobalGuid, 0, {}), EFI_WRITE_PROTECTED);
    EXPECT_EQ(Set(u"DeploymentModeNv", sim::kDeploymentModeGuid, 0, {}), EFI_WRITE_PROTECTED);
    EXPECT_TRUE(Take() == before) << "a refused write changed the store";
  }
}

// A defaults image grown by appends, from boot-phase code (the OS cannot
// reach an image stored without runtime access): an append of
// the image's own bytes passed the replacement check (the piece alone is an
// image equal to the stored one) and doubled the image; each further append
// of the whole doubled it again, until the store was full of an image that
// cannot be deleted.
TEST_F(SecureBootAttack, Attack_DefaultsImageGrownByAppends_Refused) {
  UseDefaults(sim::BuiltInStdDefaults());
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  Enter(Phase::AfterReadyToLock);
  const Bytes stored = Image(sim::kStdDefaultsName);
  UINT64 maximum = 0, before = 0, largest = 0;
  ASSERT_EQ(client.QueryVariableInfo(0x7, &maximum, &before, &largest).Status, EFI_SUCCESS);
  EXPECT_EQ(Set(sim::kStdDefaultsName, kDefaultsGuid, 0x43, stored), EFI_ACCESS_DENIED);
  EXPECT_EQ(Image(sim::kStdDefaultsName), stored);
  UINT64 after = 0;
  ASSERT_EQ(client.QueryVariableInfo(0x7, &maximum, &after, &largest).Status, EFI_SUCCESS);
  EXPECT_EQ(after, before);
}

}  // namespace

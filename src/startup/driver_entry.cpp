// Start-up: the driver takes the stores over from the boot-time half,
// installs the SMM services and hands the images back.
#include "startup/driver_entry.h"

#include <cstring>

#include "asn1/scratch_heap.h"
#include "auth/setup_authorization.h"
#include "board/board_hooks.h"
#include "board/config_chip.h"
#include "board/setup_access.h"
#include "board/setup_password.h"
#include "entries/copy_back.h"
#include "core/phases.h"
#include "entries/get_variable_entries.h"
#include "core/smm_environment.h"
#include "flash/defaults.h"
#include "flash/flash_interface.h"
#include "flash/flash_store.h"
#include "flash/reclaim.h"
#include "flash/scratch_pool.h"
#include "entries/store_maintenance.h"
#include "policy/memory_overwrite.h"
#include "policy/setup_var_lock.h"
#include "services/var_check.h"
#include "policy/variable_policy.h"
#include "secureboot/secure_boot_hooks.h"
#include "secureboot/secure_boot_mode.h"
#include "services/get_next_variable_name.h"
#include "services/query_variable_info.h"
#include "services/set_variable_checks.h"
#include "entries/set_variable_entries.h"
#include "entries/set_variable_hooks.h"
#include "smi/buffer_validation.h"
#include "smi/policy_smi_handler.h"
#include "smi/variable_smi_handler.h"
#include "store/image_changes.h"
#include "store/name_index.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"
#include "startup/boot_phase_import.h"
#include "startup/phase_switches.h"
#include "uefi/smm_variable.h"
#include "uefi/unaligned.h"

namespace {

constexpr EFI_GUID kVariableServiceGuid = MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");
constexpr EFI_GUID kSmmVariableProtocolGuid = EFI_SMM_VARIABLE_PROTOCOL_GUID;
constexpr UINT64 kVolatileStoreSize = 0x10000;
constexpr UINT64 kDefaultAreaSize = 0x30000;
constexpr UINT64 kMinimumAreaSize = 0x10000;
constexpr UINTN kMailboxSize = 32;
// Offsets in the boot-time half's context of its two store descriptors.
constexpr UINTN kBootNvStoreOffset = 0x2E0;
constexpr UINTN kBootVolatileStoreOffset = 0x2E8;

using ReadyCallbackFn = EFI_STATUS(EFIAPI*)();

// One SMM protocol start-up installs, kept so a failed start-up can take it back.
struct InstalledProtocol {
  EFI_GUID Guid;
  VOID* Interface;
  EFI_HANDLE* Handle;
};

// Start-up state: what the mailbox handed over, and the tables installed.
struct StartupState {
  UINT64 AreaSize = 0;
  EFI_RUNTIME_SERVICES* RuntimeTable = nullptr;  // the SMM runtime-services table, when there is one
  EFI_HANDLE PrivateHandle = nullptr;
  EFI_HANDLE ServicesHandle = nullptr;
  // The runtime-services slots as they were before start-up patched them.
  bool SlotsPatched = false;
  EFI_GET_VARIABLE SavedGetVariable = nullptr;
  EFI_GET_NEXT_VARIABLE_NAME SavedGetNextVariableName = nullptr;
  EFI_SET_VARIABLE SavedSetVariable = nullptr;
  EFI_QUERY_VARIABLE_INFO SavedQueryVariableInfo = nullptr;
  bool ConfigTableInstalled = false;
  // What the SMRAM range lookup answered; without the ranges no block can be
  // told from boot-services memory, so start-up does not go on.
  EFI_STATUS EnvironmentStatus = EFI_NOT_STARTED;
  InstalledProtocol Protocols[8] = {};
  UINTN ProtocolCount = 0;
};
StartupState gStartup;

EFI_SMM_VARIABLE_PROTOCOL gPrivateVariableInterface = {GetVariableService, GetNextVariableNameService,
                                                       SmmSetVariable, QueryVariableInfoService};
EFI_SMM_VARIABLE_PROTOCOL gSmmVariableInterface = {GetVariableService, GetNextVariableNameService,
                                                   ProtocolSetVariable, QueryVariableInfoService};
// The configuration-table entry other SMM drivers use to switch the runtime filter.
UINT64 gEnforceRuntimeAccessTable = 0;

// Copies the mailbox pointers of the boot-time half. They point into
// boot-services memory and are used as the boot-time half gives them.
struct Mailbox {
  UINT8* BootContext;
  ReadyCallbackFn ReadyCallback;
  UINT8* SyncFlags;
  UINT8 RewriteRequest;
};

bool InSmmNow() {
  EFI_GUID base2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
  EFI_SMM_BASE2_PROTOCOL* base2 = nullptr;
  if (gSmmEnv.BootServices == nullptr ||
      EFI_ERROR(gSmmEnv.BootServices->LocateProtocol(&base2Guid, nullptr, reinterpret_cast<VOID**>(&base2))) ||
      base2 == nullptr)
    return false;
  BOOLEAN inSmm = FALSE;
  if (EFI_ERROR(base2->InSmm(base2, &inSmm)) || inSmm == FALSE) return false;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  if (EFI_ERROR(base2->GetSmstLocation(base2, &smst)) || smst == nullptr) return false;
  gSmmEnv.Smst = smst;
  return true;
}

EFI_STATUS ReadMailbox(Mailbox* out) {
  EFI_RUNTIME_SERVICES* rt = gSmmEnv.SystemTable->RuntimeServices;
  if (rt == nullptr || rt->GetVariable == nullptr) return EFI_NOT_FOUND;
  UINT8 block[kMailboxSize] = {};
  UINTN size = sizeof block;
  CHAR16 name[] = u"NvramMailBox";
  EFI_GUID guid = kVariableServiceGuid;
  EFI_STATUS status = rt->GetVariable(name, &guid, nullptr, &size, block);
  if (EFI_ERROR(status)) return status;
  out->BootContext = PointerAt(ReadU64(block + 0));
  out->ReadyCallback = reinterpret_cast<ReadyCallbackFn>(ReadU64(block + 8));
  out->SyncFlags = PointerAt(ReadU64(block + 16));
  out->RewriteRequest = block[24];
  return EFI_SUCCESS;
}

// A descriptor of our own over one of the boot-time half's images, taking
// only Begin, Size and HeaderSize from the descriptor it publishes.
VariableStore BootImage(const UINT8* context, UINTN offset, bool withHeader) {
  VariableStore image{};
  const auto* published = PointerAt<const VariableStore>(ReadU64(context + offset));
  if (published == nullptr) return image;
  image.Begin = published->Begin;
  image.Size = published->Size;
  image.HeaderSize = withHeader ? published->HeaderSize : 0;
  return image;
}

// Replaces store's image with a copy of the boot-time half's and opens it.
void AdoptImage(VariableStore* store, const VariableStore& boot) {
  std::memcpy(store->Begin, boot.Begin, store->Size);
  NoteImageChange(store->Begin, store->Size);
  InitStoreDescriptor(store);
  ScanStoreEnd(store);
}

// Installs one SMM protocol and records it for WithdrawStartup.
EFI_STATUS InstallProtocol(EFI_HANDLE* handle, const EFI_GUID& guid, VOID* interface) {
  EFI_GUID g = guid;
  const EFI_STATUS status = gSmmEnv.Smst->SmmInstallProtocolInterface(handle, &g, EFI_NATIVE_INTERFACE, interface);
  if (!EFI_ERROR(status) && gStartup.ProtocolCount < sizeof gStartup.Protocols / sizeof gStartup.Protocols[0])
    gStartup.Protocols[gStartup.ProtocolCount++] = InstalledProtocol{guid, interface, handle};
  return status;
}

// A start-up that fails leaves nothing behind that leads into the driver:
// the platform unloads an image whose entry point fails, so every handler,
// notification, protocol, table entry and runtime slot that start-up made
// is taken back, newest first, before the SMRAM range list goes.
void WithdrawStartup() {
  if (gStartup.SlotsPatched && gStartup.RuntimeTable != nullptr) {
    gStartup.RuntimeTable->GetVariable = gStartup.SavedGetVariable;
    gStartup.RuntimeTable->GetNextVariableName = gStartup.SavedGetNextVariableName;
    gStartup.RuntimeTable->SetVariable = gStartup.SavedSetVariable;
    gStartup.RuntimeTable->QueryVariableInfo = gStartup.SavedQueryVariableInfo;
    gStartup.SlotsPatched = false;
  }
  if (gSmmEnv.Smst != nullptr) {
    if (gStartup.ConfigTableInstalled) {
      EFI_GUID tableGuid = EnforceRuntimeAccessTableGuid;
      gSmmEnv.Smst->SmmInstallConfigurationTable(gSmmEnv.Smst, &tableGuid, nullptr, 0);
      gStartup.ConfigTableInstalled = false;
    }
    while (gStartup.ProtocolCount != 0) {
      InstalledProtocol& p = gStartup.Protocols[--gStartup.ProtocolCount];
      gSmmEnv.Smst->SmmUninstallProtocolInterface(*p.Handle, &p.Guid, p.Interface);
    }
  }
  WithdrawSetupPassword();
  UnregisterSmmReadyToLockNotify();
  UnregisterVariableSmiHandler();
  DisarmSetupVarLockTrigger();
  UnregisterPolicySmiHandler();
}

bool FindNvStoreDescriptor(NvStoreDescriptor* out) {
  VOID* hob = FindHobList();
  if (hob == nullptr || EFI_ERROR(FindGuidHob(NvStoreHobGuid, &hob))) return false;
  UINT8* h = static_cast<UINT8*>(hob);
  if (ReadU16(h + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)) < sizeof(EFI_HOB_GUID_TYPE) + NvStoreHobDataSize)
    return false;
  UINT8* data = h + sizeof(EFI_HOB_GUID_TYPE);
  *out = NvStoreDescriptor{};
  out->MainAreaAddress = ReadU64(data + offsetof(NvStoreDescriptor, MainAreaAddress));
  out->BackupAreaAddress = ReadU64(data + offsetof(NvStoreDescriptor, BackupAreaAddress));
  out->AreaSize = ReadU32(data + offsetof(NvStoreDescriptor, AreaSize));
  out->ConfigFlags = ReadU32(data + offsetof(NvStoreDescriptor, ConfigFlags));
  // The restore request is taken once: clear it where the boot phase left it.
  WriteU32(data + offsetof(NvStoreDescriptor, ConfigFlags), out->ConfigFlags & ~ConfigRestoreDefaults);
  return true;
}

// The platform hook chains, in the order they are asked.
void InstallHookChains() {
  GET_VARIABLE_HOOK* get = gGetVariable.GetVariableHooks;
  get[0] = SetupItemOverlayHook;
  get[1] = BoardItemSubstituteHook;
  get[2] = PasswordStoreSubstituteHook;
  // The passwords and the NV lock decide first, then the setup-access
  // tokens the Secure Boot rules rely on, the Secure Boot rules next, the
  // board's named-variable rules last.
  SET_VARIABLE_HOOK* set = gSetVariableHooks.SetVariableHooks;
  UINTN n = 0;
  set[n++] = SetupPasswordHook;
  set[n++] = SetupAccessTokenHook;
  set[n++] = SecureBootSetupHook;
  set[n++] = SecureBootKeyHook;
  set[n++] = ReadOnlyVariableHook;
  set[n++] = BootFlowFilterHook;
  gSetVariableHooks.SetVariableAfterHooks[0] = SetupItemPushHook;
  // The board's configuration chip, around every guarded request.
  gSetVariableHooks.PreWriteSequences[0] = BoardPreWriteSequence;
  gSetVariableHooks.PostWriteSequences[0] = BoardPostWriteSequence;
}

}  // namespace

void RunLibraryConstructors(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  // Tables, SMM system table, SMRAM ranges, HOB list and DXE services. A
  // failure leaves the tables absent; start-up then stops.
  gStartup.EnvironmentStatus = InitSmmEnvironment(imageHandle, systemTable);
  // The certificate parser's arena, taken once and never given back.
  AllocateScratchHeap();
  LocateBufferValidation();
  // The policy engine: its reader, its check handler and the "VCPC" handler.
  InitPolicyEngine(PolicySmiHandler, GetVariableUnfiltered);
  // The setup-variable lock joins the check chain behind the policy check
  // and arms itself when the boot services end.
  RegisterSetupVarLockHandler();
  ArmSetupVarLockTrigger();
  InstallHookChains();
  InstallPhaseSwitches();
}

EFI_STATUS SetUpStores() {
  NvStoreDescriptor descriptor;
  const bool haveDescriptor = FindNvStoreDescriptor(&descriptor);
  UINT64 areaSize = kDefaultAreaSize;
  if (haveDescriptor) areaSize = descriptor.AreaSize < kMinimumAreaSize ? kMinimumAreaSize : descriptor.AreaSize;
  gStartup.AreaSize = areaSize;

  ResetStoreTable();
  SetScratchPool(nullptr, 0);
  UINT8* pool = AllocateSmramPages(3 * areaSize);
  if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
  SetScratchPool(pool, static_cast<UINT32>(3 * areaSize));

  const EFI_STATUS opened = OpenMainStore(haveDescriptor ? &descriptor : nullptr);
  if (EFI_ERROR(opened)) return opened;

  if (gStores.StoreCount >= StoreTableCapacity) return EFI_OUT_OF_RESOURCES;
  UINT8* volatileImage = AllocateSmramPages(kVolatileStoreSize);
  if (volatileImage == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(volatileImage, 0xFF, kVolatileStoreSize);
  VariableStore volatileStore{};
  volatileStore.Begin = volatileImage;
  volatileStore.Size = kVolatileStoreSize;
  volatileStore.StoreFlags = 0;
  volatileStore.Interface = &MemoryInterface;
  volatileStore.HeaderSize = 0;
  VariableStore* vs = nullptr;
  if (EFI_ERROR(AddStore(volatileStore, &vs))) return EFI_OUT_OF_RESOURCES;
  InitStoreDescriptor(vs);
  gStores.VolatileStore = vs;

  // A node for every record the stores could hold, so that no store exhausts
  // the index; with less SMRAM the smallest pool (a full pool only costs
  // lookups their speed).
  UINT64 storeBytes = 0;
  for (UINT32 i = 0; i < gStores.StoreCount; ++i) storeBytes += gStores.StoreTable[i].Size;
  UINT64 poolBytes = NameIndexPoolBytes(storeBytes);
  UINT8* nodes = AllocateSmramPages(poolBytes);
  if (nodes == nullptr && poolBytes > NameIndexPoolSize) {
    poolBytes = NameIndexPoolSize;
    nodes = AllocateSmramPages(poolBytes);
  }
  if (nodes != nullptr) {
    SetNameIndexPool(nodes, poolBytes);
    RebuildNameIndex();
  }

  UINT64 largest = 0;
  for (UINT32 i = 0; i < gStores.StoreCount; ++i) {
    const VariableStore& s = gStores.StoreTable[i];
    if ((s.StoreFlags & StoreDefaults) == 0 && s.Size > largest) largest = s.Size;
  }
  if (largest > areaSize) {
    FreeSmramPages(pool, 3 * areaSize);
    SetScratchPool(nullptr, 0);
    pool = AllocateSmramPages(3 * largest);
    if (pool == nullptr) return EFI_OUT_OF_RESOURCES;
    SetScratchPool(pool, static_cast<UINT32>(3 * largest));
  }
  return opened;
}

EFI_STATUS InstallSmmServices() {
  ClearMorKey();
  SetMorVariableAccess(GetVariableService, SetVariableAndSync);
  // The Secure Boot state first; the signature service and the end of the
  // pre-boot phase are registered whatever the read of the setup's settings
  // gave, so that a damaged "SecureBootSetup" cannot switch them off.
  SetSetupPredicates(SetupAccessPredicates, SecureBootSetupPredicates);
  InitSecureBootState();
  StartSecureBoot(CopyBackChangesSince);
  CHAR16 hwErrName[] = u"HwErrRecSupport";
  EFI_GUID global = GlobalVariableGuid;
  UINT16 supported = 1;
  GuardedSetVariable(hwErrName, &global, 0x07, sizeof supported, &supported);
  if (!ReadyToLock()) RequestVariableLock(hwErrName, &global);
  if (!ReadyToLock()) {
    CHAR16 peiName[sizeof BootPhaseVariableName / sizeof(CHAR16)];
    std::memcpy(peiName, BootPhaseVariableName, sizeof peiName);
    EFI_GUID peiGuid = BootPhaseVariableGuid;
    RequestVariableLock(peiName, &peiGuid);
  }

  EFI_STATUS status = RegisterVariableSmiHandler();
  if (EFI_ERROR(status)) return status;
  RegisterSmmReadyToLockNotify();

  InstallProtocol(&gStartup.ServicesHandle, kSmmVariableProtocolGuid, &gSmmVariableInterface);
  InstallProtocol(&gStartup.ServicesHandle, StoreMaintenanceProtocolGuid, &StoreMaintenance);
  InstallProtocol(&gStartup.ServicesHandle, VarCheckProtocolGuid, &VarCheckProtocol);
  return InstallProtocol(&gStartup.ServicesHandle, PolicyProtocolGuid, &PolicyProtocol);
}

EFI_STATUS VariableServiceInit(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  if (gSmmEnv.SystemTable == nullptr) {
    if (systemTable == nullptr) return EFI_INVALID_PARAMETER;
    gSmmEnv.SystemTable = systemTable;
    gSmmEnv.BootServices = systemTable->BootServices;
    gSmmEnv.RuntimeServices = systemTable->RuntimeServices;
  }
  // This driver runs only in SMM: everything it serves lives in SMRAM.
  if (!InSmmNow()) return EFI_UNSUPPORTED;
  // FreePoolBlock sends every block outside the SMRAM ranges to the boot
  // services: without the ranges, SMRAM blocks would go there too.
  if (gSmmEnv.SmramRangeCount == 0)
    return EFI_ERROR(gStartup.EnvironmentStatus) ? gStartup.EnvironmentStatus : EFI_NOT_FOUND;
  gStartup.RuntimeTable = static_cast<EFI_RUNTIME_SERVICES*>(FindSmmConfigTable(SMM_RUNTIME_SERVICES_TABLE_GUID));
  MarkInSmm();
  LocateStatusCode();
  CloseStatusCodeLocate();

  RequestFlashWindow();
  Mailbox mailbox{};
  EFI_STATUS status = ReadMailbox(&mailbox);
  if (EFI_ERROR(status)) return status;
  if (mailbox.BootContext == nullptr) return EFI_INVALID_PARAMETER;

  status = SetUpStores();
  if (EFI_ERROR(status)) return status;

  VariableStore bootNv = BootImage(mailbox.BootContext, kBootNvStoreOffset, true);
  VariableStore bootVolatile = BootImage(mailbox.BootContext, kBootVolatileStoreOffset, false);
  if (bootNv.Begin == nullptr || bootVolatile.Begin == nullptr) return EFI_INVALID_PARAMETER;

  if (mailbox.RewriteRequest != 0) {
    // The boot-time half's image becomes the main store's content. It is
    // read through a descriptor of our own, never through its pointers. An
    // image of another layout cannot be the store's: the store stays as
    // the flash holds it, and the platform learns that the request failed.
    bool applied = false;
    if (bootNv.Size == gStores.MainStore->Size && bootNv.HeaderSize == gStores.MainStore->HeaderSize) {
      bootNv.StoreFlags = gStores.MainStore->StoreFlags;
      InitStoreDescriptor(&bootNv);
      ScanStoreEnd(&bootNv);
      applied = !EFI_ERROR(CommitCompactedImage(gStores.MainStore, &bootNv));
    }
    if (!applied) ReportStatus(STATUS_TYPE_MINOR_ERROR, STATUS_CODE_REWRITE_NOT_APPLIED);
  }

  BootTimeImages saved;
  saved.NvBegin = bootNv.Begin;
  saved.NvSize = bootNv.Size;
  saved.NvHeaderSize = bootNv.HeaderSize;
  saved.VolatileBegin = bootVolatile.Begin;
  saved.VolatileSize = bootVolatile.Size;
  saved.SyncFlags = mailbox.SyncFlags;
  SaveBootTimeImages(saved);

  if (gStores.VolatileStore->Size != bootVolatile.Size) return EFI_INVALID_PARAMETER;
  AdoptImage(gStores.VolatileStore, bootVolatile);

  if ((gStores.StoreConfigFlags & ConfigMemoryOnly) != 0) {
    if (gStores.MainStore->Size != bootNv.Size) return EFI_INVALID_PARAMETER;
    AdoptImage(gStores.MainStore, bootNv);
    ReopenDefaultsStores();
  }
  RebuildNameIndex();

  CHAR16 mailboxName[] = u"NvramMailBox";
  EFI_GUID mailboxGuid = kVariableServiceGuid;
  GuardedSetVariable(mailboxName, &mailboxGuid, 0, 0, nullptr);

  status = InstallSmmServices();
  if (EFI_ERROR(status)) return status;

  // What the boot phase left in HOBs; refused records are simply not kept.
  FindBootPhaseStore();
  ImportBootPhaseData();

  CopyBackImages(true, true);
  SettleProtectionSetting();

  if (mailbox.ReadyCallback != nullptr) {
    status = mailbox.ReadyCallback();
    if (EFI_ERROR(status)) return status;
  }

  // Only the SMM runtime-services table is patched: the boot-time table is
  // called outside SMM, where these services cannot run.
  if (EFI_RUNTIME_SERVICES* rt = gStartup.RuntimeTable) {
    gStartup.SavedGetVariable = rt->GetVariable;
    gStartup.SavedGetNextVariableName = rt->GetNextVariableName;
    gStartup.SavedSetVariable = rt->SetVariable;
    gStartup.SavedQueryVariableInfo = rt->QueryVariableInfo;
    gStartup.SlotsPatched = true;
    rt->GetVariable = GetVariableService;
    rt->GetNextVariableName = GetNextVariableNameService;
    rt->SetVariable = SmmSetVariable;
    rt->QueryVariableInfo = QueryVariableInfoService;
  }

  InstallProtocol(&gStartup.PrivateHandle, kVariableServiceGuid, &gPrivateVariableInterface);

  gEnforceRuntimeAccessTable = reinterpret_cast<UINT64>(&SetEnforceRuntimeAccess);
  EFI_GUID tableGuid = EnforceRuntimeAccessTableGuid;
  status = gSmmEnv.Smst->SmmInstallConfigurationTable(gSmmEnv.Smst, &tableGuid, &gEnforceRuntimeAccessTable,
                                                      sizeof gEnforceRuntimeAccessTable);
  gStartup.ConfigTableInstalled = !EFI_ERROR(status);
  // The NV lock's entries lead into the driver: only once start-up stands.
  if (!EFI_ERROR(status)) PublishNvLockTables();
  return status;
}

EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  RunLibraryConstructors(imageHandle, systemTable);
  EFI_STATUS status = VariableServiceInit(imageHandle, systemTable);
  if (EFI_ERROR(status)) {
    WithdrawStartup();
    ReleaseSmramRanges();
  }
  return status;
}

void ResetStartupState() { gStartup = StartupState{}; }
ModuleStateRecord StartupStateRecord() { return StateRecordOf(gStartup); }

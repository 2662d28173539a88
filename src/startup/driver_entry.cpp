// Start-up: the driver takes the stores over from the boot-time half,
// installs the SMM services and hands the images back.
#include "startup/driver_entry.h"

#include <cstring>

#include "asn1/scratch_heap.h"
#include "auth/setup_authorization.h"
#include "board/board_hooks.h"
#include "board/board_settings.h"
#include "board/config_chip.h"
#include "board/setup_access.h"
#include "board/setup_password.h"
#include "entries/copy_back.h"
#include "core/phases.h"
#include "entries/get_variable_entries.h"
#include "core/smm_environment.h"
#include "flash/defaults.h"
#include "flash/erase_ahead.h"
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
  EnableEraseAhead(EraseSupersededAreaAhead);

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

namespace {

// What the start-up steps hand each other.
struct StartupContext {
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  Mailbox Handover{};
  VariableStore BootNv{};        // our descriptor over the boot-time half's non-volatile image
  VariableStore BootVolatile{};  // and over its volatile image
};

// One step of VariableServiceInit. An error stops start-up with that status;
// any other answer goes on to the next step.
struct StartupStep {
  const char* Name;
  EFI_STATUS (*Run)(StartupContext& context);
};

// The tables, the SMM system table, the SMRAM ranges, the SMM runtime-services
// table and the status-code service.
//   EFI_SUCCESS            running in SMM with the SMRAM ranges known
//   EFI_INVALID_PARAMETER  no system table
//   EFI_UNSUPPORTED        the image does not run in SMM
//   EFI_NOT_FOUND, other   the SMRAM ranges are unknown
EFI_STATUS TakeEnvironment(StartupContext& context) {
  if (gSmmEnv.SystemTable == nullptr) {
    if (context.SystemTable == nullptr) return EFI_INVALID_PARAMETER;
    gSmmEnv.SystemTable = context.SystemTable;
    gSmmEnv.BootServices = context.SystemTable->BootServices;
    gSmmEnv.RuntimeServices = context.SystemTable->RuntimeServices;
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
  return EFI_SUCCESS;
}

// "NvramMailBox", read with the boot-time half's own GetVariable; the flash
// window lookup is asked for first, for the flash store's opening.
//   EFI_SUCCESS            read
//   EFI_INVALID_PARAMETER  it names no boot-time context
//   other                  the variable is unreadable (absent, larger than 32 bytes, ...)
EFI_STATUS ReadHandover(StartupContext& context) {
  RequestFlashWindow();
  const EFI_STATUS status = ReadMailbox(&context.Handover);
  if (EFI_ERROR(status)) return status;
  return context.Handover.BootContext == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// SetUpStores.
EFI_STATUS OpenStores(StartupContext&) { return SetUpStores(); }

// Descriptors of our own over the two images the boot-time half publishes.
//   EFI_SUCCESS            both found
//   EFI_INVALID_PARAMETER  the context names no image of one of them
EFI_STATUS FindBootImages(StartupContext& context) {
  context.BootNv = BootImage(context.Handover.BootContext, kBootNvStoreOffset, true);
  context.BootVolatile = BootImage(context.Handover.BootContext, kBootVolatileStoreOffset, false);
  return context.BootNv.Begin == nullptr || context.BootVolatile.Begin == nullptr ? EFI_INVALID_PARAMETER
                                                                                  : EFI_SUCCESS;
}

// The boot-time half's request that its non-volatile image become the main
// store's content. It is read through a descriptor of our own, never
// through its pointers. An image of another layout cannot be the store's:
// the store stays as the flash holds it, and the platform learns that the
// request failed.
//   EFI_SUCCESS  always
EFI_STATUS ApplyRewriteRequest(StartupContext& context) {
  if (context.Handover.RewriteRequest == 0) return EFI_SUCCESS;
  VariableStore bootNv = context.BootNv;
  bool applied = false;
  if (bootNv.Size == gStores.MainStore->Size && bootNv.HeaderSize == gStores.MainStore->HeaderSize) {
    bootNv.StoreFlags = gStores.MainStore->StoreFlags;
    InitStoreDescriptor(&bootNv);
    ScanStoreEnd(&bootNv);
    applied = !EFI_ERROR(CommitCompactedImage(gStores.MainStore, &bootNv));
  }
  if (!applied) ReportStatus(STATUS_TYPE_MINOR_ERROR, STATUS_CODE_REWRITE_NOT_APPLIED);
  return EFI_SUCCESS;
}

// Where copy-back writes: the boot-time images and the shared sync flags.
//   EFI_SUCCESS  always
EFI_STATUS SaveCopyBackTargets(StartupContext& context) {
  BootTimeImages saved;
  saved.NvBegin = context.BootNv.Begin;
  saved.NvSize = context.BootNv.Size;
  saved.NvHeaderSize = context.BootNv.HeaderSize;
  saved.VolatileBegin = context.BootVolatile.Begin;
  saved.VolatileSize = context.BootVolatile.Size;
  saved.SyncFlags = context.Handover.SyncFlags;
  SaveBootTimeImages(saved);
  return EFI_SUCCESS;
}

// The boot-time half's volatile image becomes the volatile store's.
//   EFI_SUCCESS            adopted
//   EFI_INVALID_PARAMETER  the sizes differ
EFI_STATUS AdoptVolatileImage(StartupContext& context) {
  if (gStores.VolatileStore->Size != context.BootVolatile.Size) return EFI_INVALID_PARAMETER;
  AdoptImage(gStores.VolatileStore, context.BootVolatile);
  return EFI_SUCCESS;
}

// A memory-only main store takes the boot-time half's non-volatile image,
// with the defaults images inside it.
//   EFI_SUCCESS            adopted, or the main store is on flash
//   EFI_INVALID_PARAMETER  memory-only, and the sizes differ
EFI_STATUS AdoptMemoryOnlyImage(StartupContext& context) {
  if ((gStores.StoreConfigFlags & ConfigMemoryOnly) == 0) return EFI_SUCCESS;
  if (gStores.MainStore->Size != context.BootNv.Size) return EFI_INVALID_PARAMETER;
  AdoptImage(gStores.MainStore, context.BootNv);
  ReopenDefaultsStores();
  return EFI_SUCCESS;
}

// The name index over the stores as adopted.
//   EFI_SUCCESS  always (without a node pool the index stays off)
EFI_STATUS IndexStores(StartupContext&) {
  RebuildNameIndex();
  return EFI_SUCCESS;
}

// The mailbox has served its purpose once read.
//   EFI_SUCCESS  always (the deletion's answer is not used)
EFI_STATUS DeleteMailbox(StartupContext&) {
  CHAR16 mailboxName[] = u"NvramMailBox";
  EFI_GUID mailboxGuid = kVariableServiceGuid;
  GuardedSetVariable(mailboxName, &mailboxGuid, 0, 0, nullptr);
  return EFI_SUCCESS;
}

// InstallSmmServices.
EFI_STATUS InstallServices(StartupContext&) { return InstallSmmServices(); }

// What the boot phase left in HOBs; refused records are simply not kept.
//   EFI_SUCCESS  always (the import's answer is not used)
EFI_STATUS ImportBootPhase(StartupContext&) {
  FindBootPhaseStore();
  ImportBootPhaseData();
  return EFI_SUCCESS;
}

// Both images back to the boot-time half, then the protection setting
// taken from the "Setup" the store now holds.
//   EFI_SUCCESS  always
EFI_STATUS CopyBackAtStart(StartupContext&) {
  CopyBackImages(true, true);
  SettleProtectionSetting();
  return EFI_SUCCESS;
}

// The boot-time half learns that the images are back.
//   EFI_SUCCESS  called and it succeeded, or it gave no callback
//   other        the callback's failure
EFI_STATUS CallReadyCallback(StartupContext& context) {
  return context.Handover.ReadyCallback != nullptr ? context.Handover.ReadyCallback() : EFI_SUCCESS;
}

// Only the SMM runtime-services table is patched: the boot-time table is
// called outside SMM, where these services cannot run.
//   EFI_SUCCESS  always
EFI_STATUS PatchRuntimeSlots(StartupContext&) {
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
  return EFI_SUCCESS;
}

// PrivateVariableInterface on a handle of its own.
//   EFI_SUCCESS  always (the install's answer is not used)
EFI_STATUS PublishPrivateInterface(StartupContext&) {
  InstallProtocol(&gStartup.PrivateHandle, kVariableServiceGuid, &gPrivateVariableInterface);
  return EFI_SUCCESS;
}

// The configuration-table entry other SMM drivers use to switch the runtime
// filter; then the NV lock's entries, which lead into the driver and so
// come only once start-up stands.
//   the status of SmmInstallConfigurationTable
EFI_STATUS PublishConfigurationTable(StartupContext&) {
  gEnforceRuntimeAccessTable = reinterpret_cast<UINT64>(&SetEnforceRuntimeAccess);
  EFI_GUID tableGuid = EnforceRuntimeAccessTableGuid;
  const EFI_STATUS status = gSmmEnv.Smst->SmmInstallConfigurationTable(
      gSmmEnv.Smst, &tableGuid, &gEnforceRuntimeAccessTable, sizeof gEnforceRuntimeAccessTable);
  gStartup.ConfigTableInstalled = !EFI_ERROR(status);
  if (!EFI_ERROR(status)) PublishNvLockTables();
  return status;
}

// Start-up in its order: the stores are taken over before anything is
// served, the communication handler and the SMM protocol stand before the
// boot phase's data are imported, the images go back before the boot-time
// half is told, and the runtime slots and the published entries come last.
constexpr StartupStep kStartupSteps[] = {
    {"environment", TakeEnvironment},
    {"mailbox", ReadHandover},
    {"stores", OpenStores},
    {"boot-time images", FindBootImages},
    {"rewrite request", ApplyRewriteRequest},
    {"copy-back targets", SaveCopyBackTargets},
    {"volatile image", AdoptVolatileImage},
    {"memory-only image", AdoptMemoryOnlyImage},
    {"name index", IndexStores},
    {"mailbox deleted", DeleteMailbox},
    {"services", InstallServices},
    {"boot-phase import", ImportBootPhase},
    {"copy-back", CopyBackAtStart},
    {"ready callback", CallReadyCallback},
    {"runtime slots", PatchRuntimeSlots},
    {"private interface", PublishPrivateInterface},
    {"configuration table", PublishConfigurationTable},
};

}  // namespace

EFI_STATUS VariableServiceInit(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  StartupContext context;
  context.SystemTable = systemTable;
  EFI_STATUS status = EFI_SUCCESS;
  for (const StartupStep& step : kStartupSteps) {
    status = step.Run(context);
    if (EFI_ERROR(status)) return status;
  }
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

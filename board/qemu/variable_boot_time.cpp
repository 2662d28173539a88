// The boot-time and runtime half of the variable service on QEMU's q35 board,
// a runtime DXE driver. Before the SMM driver starts it:
// - reads the current store area from the variable part (reads need no SMM)
//   into a non-volatile image, and keeps an erased volatile image, both in
//   runtime memory with the two store descriptors behind its context block;
// - adds the NvStoreHob that describes the two areas to the HOB list;
// - publishes "NvramMailBox" (context, ready callback, SyncFlags) through its
//   own GetVariable, which it puts into the runtime-services table;
// - lets the SMM dispatcher load the board's SMM services, opens the ready
//   gate, and lets the dispatcher run once more: the SMM driver starts, takes
//   the stores over and calls the ready callback.
// From then on every variable service is a request in one communication
// buffer (runtime memory) to the SMM driver's handler through the PI SMM
// Communicate protocol, and the variable and variable-write architectural
// protocols are installed for the rest of the firmware. At the end of boot
// services it sends the runtime notice (command 5); after SetVirtualAddressMap
// it reaches its buffer and the Communicate protocol at their new addresses.
#include "board/qemu/board.h"
#include "flash/flash_store.h"
#include "store/variable_store.h"
#include "uefi/hob.h"
#include "uefi/smm_system_table.h"
#include "uefi/unaligned.h"

namespace {

constexpr const char* kLog = "[boot-time half]";

constexpr EFI_GUID MailboxGuid = MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");
constexpr CHAR16 MailboxName[] = u"NvramMailBox";
constexpr UINT32 MailboxAttributes = 0x6;
constexpr EFI_GUID VariableHandlerGuid = MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50");
constexpr EFI_GUID SmmCommunicationGuid = MakeGuid("C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332");
constexpr EFI_GUID MmCommunication2Guid = MakeGuid("378DAEDC-F06B-4446-8314-40AB933C87A3");
constexpr EFI_GUID DxeDispatchGroupGuid = MakeGuid("7081E22F-CAC6-4053-9468-675782CF88E5");
constexpr EFI_GUID VariableArchGuid = MakeGuid("1E5668E2-8481-11D4-BCF1-0080C73C8881");
constexpr EFI_GUID VariableWriteArchGuid = MakeGuid("6441F818-6362-4E44-B570-7DBA31DD2453");

constexpr UINTN ContextSize = 0x300;
constexpr UINTN ContextNvStore = 0x2E0;
constexpr UINTN ContextVolatileStore = 0x2E8;
constexpr UINTN VolatileImageSize = 0x10000;
constexpr UINT32 StandardDataOffset = 0x48;
constexpr UINT32 FvhSignature = 0x4856465F;  // "_FVH"

constexpr UINT64 CmdGetVariable = 0xC000000000000000;
constexpr UINT64 CmdGetNextVariableName = 0xC000000000000001;
constexpr UINT64 CmdSetVariable = 0xC000000000000002;
constexpr UINT64 CmdQueryVariableInfo = 0xC000000000000003;
constexpr UINT64 CmdExitBootServices = 0xC000000000000005;
constexpr UINT64 CmdEnableNvLock = 0xC000000000000006;

// The communication buffer: the PI header (GUID, message length), then the
// request. Room for the largest record's data, a long name and the fixed part.
constexpr UINTN CommHeaderSize = 24;
constexpr UINTN CommBufferSize = 0x12000;
constexpr UINTN RequestCapacity = CommBufferSize - CommHeaderSize;
constexpr UINTN MaxNameBytes = 0x1000;

struct EFI_SMM_COMMUNICATION_PROTOCOL;
using EFI_SMM_COMMUNICATE2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_COMMUNICATION_PROTOCOL* This, VOID* CommBuffer,
                                                 UINTN* CommSize);
struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};
struct EFI_MM_COMMUNICATION2_PROTOCOL;
using EFI_MM_COMMUNICATE2 = EFI_STATUS(EFIAPI*)(const EFI_MM_COMMUNICATION2_PROTOCOL* This,
                                                VOID* CommBufferPhysical, VOID* CommBufferVirtual,
                                                UINTN* CommSize);
struct EFI_MM_COMMUNICATION2_PROTOCOL {
  EFI_MM_COMMUNICATE2 Communicate;
};

struct State {
  EFI_SYSTEM_TABLE* St = nullptr;
  EFI_BOOT_SERVICES* Bs = nullptr;
  EFI_RUNTIME_SERVICES* Rt = nullptr;
  EFI_SMM_COMMUNICATION_PROTOCOL* Comm = nullptr;
  EFI_MM_COMMUNICATION2_PROTOCOL* Comm2 = nullptr;
  UINT8* Buffer = nullptr;        // as this driver reaches it (virtual after SetVirtualAddressMap)
  UINT64 BufferPhysical = 0;      // as SMM reaches it
  UINT8* Context = nullptr;
  VariableStore* NvStore = nullptr;
  VariableStore* VolatileStore = nullptr;
  UINT8* SyncFlags = nullptr;
  UINT8 Mailbox[32] = {};
  bool HandedOver = false;        // the SMM driver called the ready callback
  bool AtRuntime = false;
};
State gBt;

// --- Small helpers ---------------------------------------------------------------

void Copy(VOID* to, const VOID* from, UINTN size) {
  UINT8* t = static_cast<UINT8*>(to);
  const UINT8* f = static_cast<const UINT8*>(from);
  for (UINTN i = 0; i < size; ++i) t[i] = f[i];
}

void WriteGuid(VOID* to, const EFI_GUID& guid) { Copy(to, &guid, sizeof guid); }

void Fill(VOID* to, UINT8 value, UINTN size) {
  UINT8* t = static_cast<UINT8*>(to);
  for (UINTN i = 0; i < size; ++i) t[i] = value;
}

// The size in bytes of a NUL-terminated name with its terminator; 0 when no
// terminator comes within MaxNameBytes.
UINTN NameBytes(const CHAR16* name) {
  const UINT8* p = reinterpret_cast<const UINT8*>(name);
  for (UINTN i = 0; i + 2 <= MaxNameBytes; i += 2) {
    if (ReadU16(p + i) == 0) return i + 2;
  }
  return 0;
}

EFI_STATUS AllocateRuntime(UINTN size, VOID** out) {
  EFI_STATUS status = gBt.Bs->AllocatePool(EfiRuntimeServicesData, size, out);
  if (!EFI_ERROR(status)) Fill(*out, 0, size);
  return status;
}

// --- Requests to the SMM driver -------------------------------------------------

UINT8* Request() { return gBt.Buffer + CommHeaderSize; }

// Sends the request of the given length; the status the handler wrote over the
// command code, or the transport's failure.
EFI_STATUS Send(UINTN length) {
  WriteGuid(gBt.Buffer, VariableHandlerGuid);
  WriteU64(gBt.Buffer + 16, length);
  UINTN size = CommHeaderSize + length;
  // Only code outside this driver changes where the buffer goes; say so.
  if (!gBt.AtRuntime && gBt.BufferPhysical != reinterpret_cast<UINT64>(gBt.Buffer))
    board::Log(kLog, "a request of %x bytes goes to %x, not to the buffer", UINT64{length}, gBt.BufferPhysical);
  EFI_STATUS status;
  if (gBt.Comm2 != nullptr) {
    status = gBt.Comm2->Communicate(gBt.Comm2, reinterpret_cast<VOID*>(gBt.BufferPhysical), gBt.Buffer, &size);
  } else if (gBt.Comm != nullptr) {
    status = gBt.Comm->Communicate(gBt.Comm, reinterpret_cast<VOID*>(gBt.BufferPhysical), &size);
  } else {
    return EFI_NOT_READY;
  }
  if (EFI_ERROR(status)) return status;
  return ReadU64(Request());
}

EFIAPI EFI_STATUS GetVariable(CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN nameSize = NameBytes(name);
  if (nameSize == 0) return EFI_INVALID_PARAMETER;
  if (!gBt.HandedOver) {
    // Until the SMM driver has the stores, the only variable is the mailbox.
    if (nameSize != sizeof MailboxName || !board::SameGuid(guid, &MailboxGuid)) return EFI_NOT_FOUND;
    for (UINTN i = 0; i < nameSize; i += 2) {
      if (ReadU16(reinterpret_cast<UINT8*>(name) + i) != MailboxName[i / 2]) return EFI_NOT_FOUND;
    }
    if (attributes != nullptr) WriteU32(attributes, MailboxAttributes);
    const UINTN have = *dataSize;
    *dataSize = sizeof gBt.Mailbox;
    if (have < sizeof gBt.Mailbox) return EFI_BUFFER_TOO_SMALL;
    Copy(data, gBt.Mailbox, sizeof gBt.Mailbox);
    return EFI_SUCCESS;
  }
  UINTN room = RequestCapacity - 48 - nameSize;
  const UINTN asked = *dataSize < room ? *dataSize : room;
  UINT8* r = Request();
  WriteU64(r, CmdGetVariable);
  WriteGuid(r + 8, *guid);
  WriteU32(r + 24, 0);
  WriteU32(r + 28, 0);
  WriteU64(r + 32, nameSize);
  WriteU64(r + 40, asked);
  Copy(r + 48, name, nameSize);
  const EFI_STATUS status = Send(48 + nameSize + asked);
  const UINT64 size = ReadU64(r + 40);
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL) {
    if (attributes != nullptr) WriteU32(attributes, ReadU32(r + 24));
    if (status == EFI_BUFFER_TOO_SMALL && size <= *dataSize) return EFI_OUT_OF_RESOURCES;  // our buffer, not theirs
    *dataSize = size;
    if (status == EFI_SUCCESS) Copy(data, r + 48 + nameSize, size);
  }
  return status;
}

EFIAPI EFI_STATUS GetNextVariableName(UINTN* nameSize, CHAR16* name, EFI_GUID* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (!gBt.HandedOver) return EFI_NOT_FOUND;
  const UINTN area = *nameSize < RequestCapacity - 32 ? *nameSize : (RequestCapacity - 32) & ~UINTN{1};
  UINT8* r = Request();
  WriteU64(r, CmdGetNextVariableName);
  WriteU64(r + 8, area);
  WriteGuid(r + 16, *guid);
  Copy(r + 32, name, area);
  const EFI_STATUS status = Send(32 + area);
  const UINT64 size = ReadU64(r + 8);
  if (status == EFI_SUCCESS) {
    Copy(name, r + 32, size);
    Copy(guid, r + 16, sizeof(EFI_GUID));
  }
  if (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL || status == EFI_INVALID_PARAMETER) *nameSize = size;
  return status;
}

EFIAPI EFI_STATUS SetVariable(CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN dataSize, VOID* data) {
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (!gBt.HandedOver) return EFI_NOT_READY;
  const UINTN nameSize = NameBytes(name);
  if (nameSize == 0) return EFI_INVALID_PARAMETER;
  if (dataSize > RequestCapacity - 48 - nameSize) return EFI_OUT_OF_RESOURCES;
  UINT8* r = Request();
  WriteU64(r, CmdSetVariable);
  WriteGuid(r + 8, *guid);
  WriteU32(r + 24, attributes);
  WriteU32(r + 28, 0);
  WriteU64(r + 32, nameSize);
  WriteU64(r + 40, dataSize);
  Copy(r + 48, name, nameSize);
  Copy(r + 48 + nameSize, data, dataSize);
  return Send(48 + nameSize + dataSize);
}

EFIAPI EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* maximumStorage, UINT64* remainingStorage,
                                    UINT64* maximumVariableSize) {
  if (maximumStorage == nullptr || remainingStorage == nullptr || maximumVariableSize == nullptr)
    return EFI_INVALID_PARAMETER;
  if (!gBt.HandedOver) return EFI_NOT_READY;
  UINT8* r = Request();
  WriteU64(r, CmdQueryVariableInfo);
  WriteU32(r + 8, attributes);
  WriteU32(r + 12, 0);
  const EFI_STATUS status = Send(40);
  if (!EFI_ERROR(status)) {
    *maximumStorage = ReadU64(r + 16);
    *remainingStorage = ReadU64(r + 24);
    *maximumVariableSize = ReadU64(r + 32);
  }
  return status;
}

// Called by the SMM driver, from SMM, once it owns the stores.
EFIAPI EFI_STATUS ReadyCallback() {
  gBt.HandedOver = true;
  return EFI_SUCCESS;
}

// --- Events ---------------------------------------------------------------------------

EFIAPI VOID OnExitBootServices(EFI_EVENT, VOID*) {
  if (!gBt.HandedOver) return;
  WriteU64(Request(), CmdExitBootServices);
  const EFI_STATUS status = Send(8);
  gBt.AtRuntime = true;
  board::Log(kLog, "exit boot services: runtime notice sent, %x", status);
  // The OS gets the NV lock's filter armed: without it the OS could rewrite
  // "Setup" under the lock.
  WriteU64(Request(), CmdEnableNvLock);
  board::Log(kLog, "exit boot services: NV lock armed, %x", Send(8));
}

EFIAPI VOID OnVirtualAddressChange(EFI_EVENT, VOID*) {
  gBt.Rt->ConvertPointer(0, reinterpret_cast<VOID**>(&gBt.Buffer));
  if (gBt.Comm2 != nullptr) gBt.Rt->ConvertPointer(0, reinterpret_cast<VOID**>(&gBt.Comm2));
  if (gBt.Comm != nullptr) gBt.Rt->ConvertPointer(0, reinterpret_cast<VOID**>(&gBt.Comm));
}

EFIAPI VOID Nothing(EFI_EVENT, VOID*) {}

// Runs the SMM dispatcher the way the DXE dispatcher does after each round:
// by signalling the DXE dispatch event group.
void RunSmmDispatch() {
  EFI_EVENT event = nullptr;
  if (EFI_ERROR(gBt.Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &Nothing, nullptr, &DxeDispatchGroupGuid,
                                      &event)))
    return;
  gBt.Bs->SignalEvent(event);
  gBt.Bs->CloseEvent(event);
}

// --- Start-up -------------------------------------------------------------------------------

UINT32 AreaDataOffset(const UINT8* area) {
  if (ReadU32(area + 0x28) != FvhSignature || ReadU16(area + 0x30) != StandardDataOffset) return 0;
  const UINT32 ext = ReadU16(area + 0x34);
  if (ext == 0) return StandardDataOffset;
  if (ext < 0x48 || ext > 0xD4) return 0;
  const UINT32 extSize = ReadU32(area + ext + 0x10);
  if (extSize < 20 || extSize > 160) return 0;
  return (ext + extSize + 7) / 8 * 8;
}

// The complement of an area's state byte; 0x20 for an erased byte or an
// unusable header.
UINT8 AreaState(const UINT8* area) {
  const UINT32 d = AreaDataOffset(area);
  if (d == 0) return 0x20;
  const UINT8 byte = area[d + 23];
  return byte == 0xFF ? 0x20 : static_cast<UINT8>(~byte);
}

// The non-volatile image: the current area (state 0x0F), else one completed
// but not yet adopted (0x07), else the main area. The descriptor's Begin, Size
// and HeaderSize are what the SMM driver reads.
EFI_STATUS LoadNvImage() {
  const UINT8* main = reinterpret_cast<const UINT8*>(board::MainAreaAddress);
  const UINT8* backup = reinterpret_cast<const UINT8*>(board::BackupAreaAddress);
  const UINT8 mainState = AreaState(main);
  const UINT8 backupState = AreaState(backup);
  const UINT8* chosen = main;
  if (mainState != 0x0F && (backupState == 0x0F || (mainState != 0x07 && backupState == 0x07))) chosen = backup;
  UINT32 dataOffset = AreaDataOffset(chosen);
  if (dataOffset == 0) dataOffset = StandardDataOffset;

  VOID* image = nullptr;
  EFI_STATUS status = AllocateRuntime(board::AreaSize, &image);
  if (EFI_ERROR(status)) return status;
  Copy(image, chosen, board::AreaSize);
  VariableStore& nv = *gBt.NvStore;
  nv.Begin = static_cast<UINT8*>(image);
  nv.Size = board::AreaSize;
  nv.HeaderSize = dataOffset + 24;
  nv.StoreFlags = StoreNonVolatile;
  nv.GuidTableTop = nv.Begin + nv.Size - 16;
  nv.FirstRecord = nv.Begin + nv.HeaderSize;
  nv.UsedEnd = nv.FirstRecord;
  board::Log(kLog, "store areas: main %x state %x, backup %x state %x; image of the %s area", board::MainAreaAddress,
             UINT64{mainState}, board::BackupAreaAddress, UINT64{backupState}, chosen == main ? "main" : "backup");
  return EFI_SUCCESS;
}

EFI_STATUS MakeVolatileImage() {
  VOID* image = nullptr;
  EFI_STATUS status = AllocateRuntime(VolatileImageSize, &image);
  if (EFI_ERROR(status)) return status;
  Fill(image, 0xFF, VolatileImageSize);
  VariableStore& vol = *gBt.VolatileStore;
  vol.Begin = static_cast<UINT8*>(image);
  vol.Size = VolatileImageSize;
  vol.HeaderSize = 0;
  vol.StoreFlags = 0;
  vol.GuidTableTop = vol.Begin + vol.Size - 16;
  vol.FirstRecord = vol.Begin;
  vol.UsedEnd = vol.Begin;
  return EFI_SUCCESS;
}

// The HOB list cannot grow where it lies, so a copy with the NvStoreHob
// before its end takes its place in the configuration table.
EFI_STATUS AddNvStoreHob() {
  const UINT8* list = nullptr;
  for (UINTN i = 0; i < gBt.St->NumberOfTableEntries; ++i) {
    EFI_CONFIGURATION_TABLE& entry = gBt.St->ConfigurationTable[i];
    if (board::SameGuid(&entry.VendorGuid, &EFI_HOB_LIST_GUID)) list = static_cast<const UINT8*>(entry.VendorTable);
  }
  if (list == nullptr) return EFI_NOT_FOUND;
  UINTN used = 0;
  while (ReadU16(list + used) != EFI_HOB_TYPE_END_OF_HOB_LIST) {
    const UINT16 length = ReadU16(list + used + 2);
    if (length < 8) return EFI_VOLUME_CORRUPTED;
    used += length;
  }
  constexpr UINTN HobSize = (sizeof(EFI_HOB_GUID_TYPE) + NvStoreHobDataSize + 7) / 8 * 8;
  VOID* copy = nullptr;
  EFI_STATUS status = gBt.Bs->AllocatePool(EfiBootServicesData, used + HobSize + 8, &copy);
  if (EFI_ERROR(status)) return status;
  UINT8* out = static_cast<UINT8*>(copy);
  Copy(out, list, used);
  UINT8* hob = out + used;
  Fill(hob, 0, HobSize + 8);
  WriteU16(hob, EFI_HOB_TYPE_GUID_EXTENSION);
  WriteU16(hob + 2, HobSize);
  WriteGuid(hob + 8, NvStoreHobGuid);
  UINT8* data = hob + sizeof(EFI_HOB_GUID_TYPE);
  WriteU64(data + offsetof(NvStoreDescriptor, MainAreaAddress), board::MainAreaAddress);
  WriteU64(data + offsetof(NvStoreDescriptor, BackupAreaAddress), board::BackupAreaAddress);
  WriteU32(data + offsetof(NvStoreDescriptor, AreaSize), static_cast<UINT32>(board::AreaSize));
  WriteU32(data + offsetof(NvStoreDescriptor, ConfigFlags), 0);
  UINT8* end = hob + HobSize;
  WriteU16(end, EFI_HOB_TYPE_END_OF_HOB_LIST);
  WriteU16(end + 2, 8);
  if (ReadU16(out) == EFI_HOB_TYPE_HANDOFF)
    WriteU64(out + offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), reinterpret_cast<UINT64>(end));
  EFI_GUID hobList = EFI_HOB_LIST_GUID;
  return gBt.Bs->InstallConfigurationTable(&hobList, copy);
}

void PublishRuntimeServices() {
  EFI_RUNTIME_SERVICES* rt = gBt.Rt;
  rt->GetVariable = &GetVariable;
  rt->GetNextVariableName = &GetNextVariableName;
  rt->SetVariable = &SetVariable;
  rt->QueryVariableInfo = &QueryVariableInfo;
  rt->Hdr.CRC32 = 0;
  rt->Hdr.CRC32 = board::Crc32(rt, rt->Hdr.HeaderSize);
}

void OpenReadyGate() {
  WriteGuid(gBt.Buffer, board::BootTimeHalfReadyHandlerGuid);
  WriteU64(gBt.Buffer + 16, 8);
  WriteU64(Request(), 0);
  UINTN size = CommHeaderSize + 8;
  EFI_STATUS status = EFI_NOT_READY;
  if (gBt.Comm2 != nullptr) {
    status = gBt.Comm2->Communicate(gBt.Comm2, gBt.Buffer, gBt.Buffer, &size);
  } else if (gBt.Comm != nullptr) {
    status = gBt.Comm->Communicate(gBt.Comm, gBt.Buffer, &size);
  }
  board::Log(kLog, "ready gate opened: %x", status);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI BoardEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  gBt.St = systemTable;
  gBt.Bs = systemTable->BootServices;
  gBt.Rt = systemTable->RuntimeServices;
  EFI_BOOT_SERVICES* bs = gBt.Bs;

  EFI_GUID comm2 = MmCommunication2Guid;
  EFI_GUID comm = SmmCommunicationGuid;
  if (EFI_ERROR(bs->LocateProtocol(&comm2, nullptr, reinterpret_cast<VOID**>(&gBt.Comm2)))) gBt.Comm2 = nullptr;
  if (EFI_ERROR(bs->LocateProtocol(&comm, nullptr, reinterpret_cast<VOID**>(&gBt.Comm)))) gBt.Comm = nullptr;
  if (gBt.Comm2 == nullptr && gBt.Comm == nullptr) {
    board::Log(kLog, "no SMM Communicate protocol");
    return EFI_NOT_FOUND;
  }

  VOID* p = nullptr;
  EFI_STATUS status = AllocateRuntime(CommBufferSize, &p);
  if (EFI_ERROR(status)) return status;
  gBt.Buffer = static_cast<UINT8*>(p);
  gBt.BufferPhysical = reinterpret_cast<UINT64>(p);
  if (EFI_ERROR(status = AllocateRuntime(ContextSize, &p))) return status;
  gBt.Context = static_cast<UINT8*>(p);
  if (EFI_ERROR(status = AllocateRuntime(sizeof(VariableStore), &p))) return status;
  gBt.NvStore = static_cast<VariableStore*>(p);
  if (EFI_ERROR(status = AllocateRuntime(sizeof(VariableStore), &p))) return status;
  gBt.VolatileStore = static_cast<VariableStore*>(p);
  if (EFI_ERROR(status = AllocateRuntime(2, &p))) return status;
  gBt.SyncFlags = static_cast<UINT8*>(p);
  if (EFI_ERROR(status = LoadNvImage())) return status;
  if (EFI_ERROR(status = MakeVolatileImage())) return status;
  WriteU64(gBt.Context + ContextNvStore, reinterpret_cast<UINT64>(gBt.NvStore));
  WriteU64(gBt.Context + ContextVolatileStore, reinterpret_cast<UINT64>(gBt.VolatileStore));

  status = AddNvStoreHob();
  board::Log(kLog, "NvStoreHob: areas %x and %x of %x bytes: %x", board::MainAreaAddress, board::BackupAreaAddress,
             board::AreaSize, status);
  if (EFI_ERROR(status)) return status;

  WriteU64(gBt.Mailbox + 0, reinterpret_cast<UINT64>(gBt.Context));
  WriteU64(gBt.Mailbox + 8, reinterpret_cast<UINT64>(&ReadyCallback));
  WriteU64(gBt.Mailbox + 16, reinterpret_cast<UINT64>(gBt.SyncFlags));
  PublishRuntimeServices();
  board::Log(kLog, "NvramMailBox published: context %x, sync flags %x, ready callback %x",
             reinterpret_cast<UINT64>(gBt.Context), reinterpret_cast<UINT64>(gBt.SyncFlags),
             reinterpret_cast<UINT64>(&ReadyCallback));
  // Where the requests go and where that address is kept: what any code
  // outside SMM can find and change (the attack tests do, from the shell).
  board::Log(kLog, "communication buffer %x of %x bytes, its SMM address kept at %x",
             reinterpret_cast<UINT64>(gBt.Buffer), UINT64{CommBufferSize},
             reinterpret_cast<UINT64>(&gBt.BufferPhysical));

  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &OnExitBootServices, nullptr, &event);
  bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, &OnVirtualAddressChange, nullptr, &event);

  // The board's SMM services first, then the gate, then the driver.
  RunSmmDispatch();
  OpenReadyGate();
  RunSmmDispatch();

  if (gBt.HandedOver) {
    board::Log(kLog, "SMM variable service ready: images copied %x, copy-back stop %x", UINT64{gBt.SyncFlags[1]},
               UINT64{gBt.SyncFlags[0]});
  } else {
    board::Log(kLog, "the SMM variable service did not start: only the mailbox is served");
  }
  // The rest of the firmware waits for these two before it runs.
  EFI_HANDLE handle = nullptr;
  EFI_GUID arch = VariableArchGuid;
  EFI_GUID writeArch = VariableWriteArchGuid;
  bs->InstallProtocolInterface(&handle, &arch, EFI_NATIVE_INTERFACE, nullptr);
  status = bs->InstallProtocolInterface(&handle, &writeArch, EFI_NATIVE_INTERFACE, nullptr);
  board::Log(kLog, "variable architectural protocols installed: %x", status);
  return status;
}

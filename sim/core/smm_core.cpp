#include "sim/core/smm_core.h"

#include <algorithm>
#include <cstring>

#include "sim/machine/sim_check.h"
#include "sim/machine/unexpected_call.h"

namespace sim {

SmmCore* SmmCore::active_ = nullptr;

namespace {

constexpr UINT32 kSmstRevision = (1u << 16) | 70u;  // PI 1.70
constexpr UINT32 kRuntimeServicesRevision = (2u << 16) | 70u;
constexpr UINTN kSaveStateSize = 0x400;
constexpr char16_t kVendor[] = u"Simulated SMM core";

SmmCore& Core() {
  SmmCore* core = SmmCore::Active();
  SIM_CHECK(core != nullptr, "an SMM service was called without a live SmmCore");
  return *core;
}

bool IsSmmMemoryType(EFI_MEMORY_TYPE type) { return type == EfiRuntimeServicesCode || type == EfiRuntimeServicesData; }

// --- SMST slots ------------------------------------------------------------------

EFIAPI EFI_STATUS SmstInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2*, const EFI_GUID* guid, VOID* table,
                                                UINTN tableSize) {
  return Core().InstallConfigurationTable(guid, table, tableSize);
}
EFIAPI EFI_STATUS SmstAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return Core().AllocatePool(type, size, buffer);
}
EFIAPI EFI_STATUS SmstFreePool(VOID* buffer) { return Core().FreePool(buffer); }
// The CPU I/O protocol: the board's port sequences call it for every access,
// one byte at a time. Such an access goes from these EFIAPI entries through
// the bus to the device's EFIAPI handler without calling ordinary code
// (port_bus.h); every other access takes the general path, an EFIAPI
// function kept out of line so that only it pays for leaving the convention.
[[gnu::noinline]] EFIAPI EFI_STATUS GeneralPortIo(bool write, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count,
                                                  VOID* buffer) {
  return Core().PortIo(write, width, address, count, buffer);
}
EFIAPI EFI_STATUS SmstIoRead(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count,
                             VOID* buffer) {
  SmmCore* core = SmmCore::Active();
  if (core != nullptr && core->Ports() != nullptr && width == SMM_IO_UINT8 && count == 1 && buffer != nullptr &&
      address <= 0xFFFF) {
    *static_cast<UINT8*>(buffer) = core->Ports()->In8(static_cast<std::uint16_t>(address));
    return EFI_SUCCESS;
  }
  return GeneralPortIo(false, width, address, count, buffer);
}
EFIAPI EFI_STATUS SmstIoWrite(const EFI_SMM_CPU_IO2_PROTOCOL*, EFI_SMM_IO_WIDTH width, UINT64 address,
                              UINTN count, VOID* buffer) {
  SmmCore* core = SmmCore::Active();
  if (core == nullptr || core->Ports() == nullptr || width != SMM_IO_UINT8 || count != 1 || buffer == nullptr ||
      address > 0xFFFF) [[unlikely]]
    return GeneralPortIo(true, width, address, count, buffer);
  core->Ports()->Out8(static_cast<std::uint16_t>(address), *static_cast<const UINT8*>(buffer));
  return EFI_SUCCESS;
}
EFIAPI EFI_STATUS SmstAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS* memory) {
  return Core().AllocatePages(type, memoryType, pages, memory);
}
EFIAPI EFI_STATUS SmstFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return Core().FreePages(memory, pages); }
EFIAPI EFI_STATUS SmstInstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                               VOID* interface) {
  if (protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Core().Protocols().Install(handle, *protocol, interface);
}
EFIAPI EFI_STATUS SmstUninstallProtocolInterface(EFI_HANDLE handle, EFI_GUID* protocol, VOID* interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  return Core().Protocols().Uninstall(handle, *protocol, interface);
}
EFIAPI EFI_STATUS SmstHandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  return Core().Protocols().HandleProtocol(handle, *protocol, interface);
}
EFIAPI EFI_STATUS SmstRegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                             VOID** registration) {
  return Core().RegisterProtocolNotify(protocol, function, registration);
}
EFIAPI EFI_STATUS SmstLocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                                   UINTN* bufferSize, EFI_HANDLE* buffer) {
  return Core().LocateHandle(type, protocol, key, bufferSize, buffer);
}
EFIAPI EFI_STATUS SmstLocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (protocol == nullptr && registration == nullptr) return EFI_INVALID_PARAMETER;
  static constexpr EFI_GUID kNone{};
  return Core().Protocols().Locate(protocol != nullptr ? *protocol : kNone, registration, interface);
}
EFIAPI EFI_STATUS SmstSmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer,
                                UINTN* commBufferSize) {
  return Core().SmiManage(handlerType, context, commBuffer, commBufferSize);
}
EFIAPI EFI_STATUS SmstSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                                         EFI_HANDLE* dispatchHandle) {
  return Core().SmiHandlerRegister(handler, handlerType, dispatchHandle);
}
EFIAPI EFI_STATUS SmstSmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  return Core().SmiHandlerUnRegister(dispatchHandle);
}

// --- The SMM runtime-services table before start-up patches it ---------------------

EFIAPI EFI_STATUS UnpatchedGetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFIAPI EFI_STATUS UnpatchedGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) { return EFI_UNSUPPORTED; }
EFIAPI EFI_STATUS UnpatchedSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) { return EFI_UNSUPPORTED; }
EFIAPI EFI_STATUS UnpatchedQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) { return EFI_UNSUPPORTED; }

}  // namespace

bool SmmCore::IsUnpatchedVariableSlot(const void* slot) {
  return slot == reinterpret_cast<const void*>(&UnpatchedGetVariable) ||
         slot == reinterpret_cast<const void*>(&UnpatchedGetNextVariableName) ||
         slot == reinterpret_cast<const void*>(&UnpatchedSetVariable) ||
         slot == reinterpret_cast<const void*>(&UnpatchedQueryVariableInfo);
}

SmmCore::SmmCore(MemoryRegion& smram, bool runtimeServicesTable) : smram_(smram), protocols_(smram) {
  SIM_CHECK(active_ == nullptr, "only one SmmCore may be live");
  active_ = this;

  vendor_ = static_cast<CHAR16*>(smram_.AllocatePlatform(sizeof kVendor));
  std::memcpy(vendor_, kVendor, sizeof kVendor);
  saveStateSize_ = static_cast<UINTN*>(smram_.AllocatePlatform(sizeof(UINTN)));
  saveStateSize_[0] = kSaveStateSize;
  saveState_ = static_cast<VOID**>(smram_.AllocatePlatform(sizeof(VOID*)));
  saveState_[0] = smram_.AllocatePlatform(kSaveStateSize);

  smst_ = static_cast<EFI_SMM_SYSTEM_TABLE2*>(smram_.AllocatePlatform(sizeof(EFI_SMM_SYSTEM_TABLE2)));
  EFI_SMM_SYSTEM_TABLE2& t = *smst_;
  t.Hdr.Signature = SMM_SMST_SIGNATURE;
  t.Hdr.Revision = kSmstRevision;
  t.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  t.SmmFirmwareVendor = vendor_;
  t.SmmFirmwareRevision = 1;
  t.SmmInstallConfigurationTable = &SmstInstallConfigurationTable;
  t.SmmIo.Mem.Read = reinterpret_cast<EFI_SMM_CPU_IO2>(UnexpectedSlotPointer<"Smst.SmmIo.Mem.Read">());
  t.SmmIo.Mem.Write = reinterpret_cast<EFI_SMM_CPU_IO2>(UnexpectedSlotPointer<"Smst.SmmIo.Mem.Write">());
  t.SmmIo.Io.Read = &SmstIoRead;
  t.SmmIo.Io.Write = &SmstIoWrite;
  t.SmmAllocatePool = &SmstAllocatePool;
  t.SmmFreePool = &SmstFreePool;
  t.SmmAllocatePages = &SmstAllocatePages;
  t.SmmFreePages = &SmstFreePages;
  t.SmmStartupThisAp = UnexpectedSlotPointer<"Smst.SmmStartupThisAp">();
  t.CurrentlyExecutingCpu = 0;
  t.NumberOfCpus = 1;
  t.CpuSaveStateSize = saveStateSize_;
  t.CpuSaveState = saveState_;
  t.SmmInstallProtocolInterface = &SmstInstallProtocolInterface;
  t.SmmUninstallProtocolInterface = &SmstUninstallProtocolInterface;
  t.SmmHandleProtocol = &SmstHandleProtocol;
  t.SmmRegisterProtocolNotify = &SmstRegisterProtocolNotify;
  t.SmmLocateHandle = &SmstLocateHandle;
  t.SmmLocateProtocol = &SmstLocateProtocol;
  t.SmiManage = &SmstSmiManage;
  t.SmiHandlerRegister = &SmstSmiHandlerRegister;
  t.SmiHandlerUnRegister = &SmstSmiHandlerUnRegister;

  if (runtimeServicesTable) {
    runtimeServices_ = static_cast<EFI_RUNTIME_SERVICES*>(smram_.AllocatePlatform(sizeof(EFI_RUNTIME_SERVICES)));
    EFI_RUNTIME_SERVICES& rt = *runtimeServices_;
    rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rt.Hdr.Revision = kRuntimeServicesRevision;
    rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
    rt.GetTime = reinterpret_cast<EFI_GET_TIME>(UnexpectedSlotPointer<"SmmRuntimeServices.GetTime">());
    rt.SetTime = UnexpectedSlotPointer<"SmmRuntimeServices.SetTime">();
    rt.GetWakeupTime = UnexpectedSlotPointer<"SmmRuntimeServices.GetWakeupTime">();
    rt.SetWakeupTime = UnexpectedSlotPointer<"SmmRuntimeServices.SetWakeupTime">();
    rt.SetVirtualAddressMap = UnexpectedSlotPointer<"SmmRuntimeServices.SetVirtualAddressMap">();
    rt.ConvertPointer =
        reinterpret_cast<EFI_CONVERT_POINTER>(UnexpectedSlotPointer<"SmmRuntimeServices.ConvertPointer">());
    rt.GetVariable = &UnpatchedGetVariable;
    rt.GetNextVariableName = &UnpatchedGetNextVariableName;
    rt.SetVariable = &UnpatchedSetVariable;
    rt.GetNextHighMonotonicCount = UnexpectedSlotPointer<"SmmRuntimeServices.GetNextHighMonotonicCount">();
    rt.ResetSystem = UnexpectedSlotPointer<"SmmRuntimeServices.ResetSystem">();
    rt.UpdateCapsule = UnexpectedSlotPointer<"SmmRuntimeServices.UpdateCapsule">();
    rt.QueryCapsuleCapabilities = UnexpectedSlotPointer<"SmmRuntimeServices.QueryCapsuleCapabilities">();
    rt.QueryVariableInfo = &UnpatchedQueryVariableInfo;
    config_.push_back({SMM_RUNTIME_SERVICES_TABLE_GUID, runtimeServices_, 0});
  }
  PublishConfigTable();
}

SmmCore::~SmmCore() {
  for (const SmiHandler& h : handlers_) smram_.FreePlatform(h.DispatchHandle);
  if (configArray_ != nullptr) smram_.FreePlatform(configArray_);
  if (runtimeServices_ != nullptr) smram_.FreePlatform(runtimeServices_);
  smram_.FreePlatform(smst_);
  smram_.FreePlatform(saveState_[0]);
  smram_.FreePlatform(saveState_);
  smram_.FreePlatform(saveStateSize_);
  smram_.FreePlatform(vendor_);
  active_ = nullptr;
}

void SmmCore::PublishConfigTable() {
  // The array the table points at is rebuilt on every change, as the core
  // reallocates it; readers go through the table each time.
  if (configArray_ != nullptr) smram_.FreePlatform(configArray_);
  configArray_ = static_cast<EFI_CONFIGURATION_TABLE*>(
      smram_.AllocatePlatform(std::max<std::size_t>(config_.size(), 1) * sizeof(EFI_CONFIGURATION_TABLE)));
  for (std::size_t i = 0; i < config_.size(); ++i) {
    configArray_[i].VendorGuid = config_[i].Guid;
    configArray_[i].VendorTable = config_[i].Table;
  }
  smst_->NumberOfTableEntries = config_.size();
  smst_->SmmConfigurationTable = configArray_;
}

EFI_STATUS SmmCore::InstallConfigurationTable(const EFI_GUID* guid, void* table, UINTN tableSize) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  if (table != nullptr && configTableFault_ != EFI_SUCCESS) {
    const EFI_STATUS fault = configTableFault_;
    configTableFault_ = EFI_SUCCESS;
    return fault;
  }
  auto it = std::find_if(config_.begin(), config_.end(), [&](const ConfigEntry& e) { return e.Guid == *guid; });
  if (table == nullptr) {
    if (it == config_.end()) return EFI_NOT_FOUND;
    config_.erase(it);
  } else if (it != config_.end()) {
    it->Table = table;
    it->Size = tableSize;
  } else {
    config_.push_back({*guid, table, tableSize});
  }
  PublishConfigTable();
  return EFI_SUCCESS;
}

void* SmmCore::FindConfigTable(const EFI_GUID& guid) const {
  for (const ConfigEntry& e : config_)
    if (e.Guid == guid) return e.Table;
  return nullptr;
}

void SmmCore::SetAllocationFaults(const AllocationFaultPlan& plan) {
  allocationPlan_ = plan;
  allocationCalls_ = 0;
  allocationFailures_ = 0;
}

bool SmmCore::AllocationFails(unsigned service) {
  if ((allocationPlan_.Services & service) == 0) return false;
  const std::size_t n = ++allocationCalls_;
  const bool fails = allocationPlan_.FailAt != 0 &&
                     (n == allocationPlan_.FailAt || (allocationPlan_.FromThenOn && n > allocationPlan_.FailAt));
  if (fails) ++allocationFailures_;
  return fails;
}

EFI_STATUS SmmCore::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !IsSmmMemoryType(type)) return EFI_INVALID_PARAMETER;
  if (AllocationFails(kPoolAllocations)) return EFI_OUT_OF_RESOURCES;
  return smram_.AllocatePool(type, size, buffer);
}

EFI_STATUS SmmCore::FreePool(VOID* buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  return smram_.FreePool(buffer);
}

EFI_STATUS SmmCore::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || !IsSmmMemoryType(memoryType)) return EFI_INVALID_PARAMETER;
  if (AllocationFails(kPageAllocations)) return EFI_OUT_OF_RESOURCES;
  return smram_.AllocatePages(type, memoryType, pages, memory);
}

EFI_STATUS SmmCore::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return smram_.FreePages(memory, pages); }

EFI_STATUS SmmCore::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function,
                                           VOID** registration) {
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  if (function == nullptr) {
    // A null function removes the registration it names.
    void* key = *registration;
    if (key == nullptr || !protocols_.IsRegistration(key)) return EFI_NOT_FOUND;
    protocols_.Unregister(key);
    return EFI_SUCCESS;
  }
  void* key = protocols_.Register(*protocol, [function](const EFI_GUID* guid, void* interface, EFI_HANDLE handle) {
    function(guid, interface, handle);
  });
  protocols_.SetRegistrationTag(key, reinterpret_cast<const void*>(function));
  *registration = key;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                                 UINTN* bufferSize, EFI_HANDLE* buffer) {
  return protocols_.LocateHandle(type, protocol, key, bufferSize, buffer);
}

EFI_STATUS SmmCore::SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer,
                              UINTN* commBufferSize) {
  // A handler may unregister itself (or others) while the SMI is dispatched:
  // walk a snapshot and skip handles that are gone.
  std::vector<EFI_HANDLE> targets;
  for (const SmiHandler& h : handlers_) {
    bool match = handlerType == nullptr ? h.Root : (!h.Root && h.Guid == *handlerType);
    if (match) targets.push_back(h.DispatchHandle);
  }
  bool pending = false;
  bool handled = false;
  for (EFI_HANDLE dispatch : targets) {
    auto it = std::find_if(handlers_.begin(), handlers_.end(),
                           [&](const SmiHandler& h) { return h.DispatchHandle == dispatch; });
    if (it == handlers_.end()) continue;
    EFI_SMM_HANDLER_ENTRY_POINT2 handler = it->Handler;
    EFI_STATUS status = handler(dispatch, context, commBuffer, commBufferSize);
    if (status == kEfiInterruptPending) {
      // A source that cannot be quiesced ends the dispatch of a GUID at once.
      if (handlerType != nullptr) return kEfiInterruptPending;
      pending = true;
    } else if (status == EFI_SUCCESS) {
      if (handlerType != nullptr) return EFI_SUCCESS;
      handled = true;
    } else if (status == kEfiWarnInterruptSourcePending) {
      pending = true;
    } else if (status == kEfiWarnInterruptSourceQuiesced) {
      handled = true;
    }
    // Any other answer does not count: the next handler is tried.
  }
  if (pending) return kEfiInterruptPending;
  if (handled) return EFI_SUCCESS;
  return EFI_NOT_FOUND;
}

EFI_STATUS SmmCore::SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                                       EFI_HANDLE* dispatchHandle) {
  if (handler == nullptr || dispatchHandle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE dispatch = smram_.AllocatePlatform(16);
  SmiHandler h{dispatch, handler, handlerType == nullptr, handlerType != nullptr ? *handlerType : EFI_GUID{}};
  handlers_.push_back(h);
  *dispatchHandle = dispatch;
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::SmiHandlerUnRegister(EFI_HANDLE dispatchHandle) {
  auto it = std::find_if(handlers_.begin(), handlers_.end(),
                         [&](const SmiHandler& h) { return h.DispatchHandle == dispatchHandle; });
  if (dispatchHandle == nullptr || it == handlers_.end()) return EFI_INVALID_PARAMETER;
  handlers_.erase(it);
  smram_.FreePlatform(dispatchHandle);
  return EFI_SUCCESS;
}

EFI_STATUS SmmCore::RaiseSmi(const EFI_GUID& guid, void* commBuffer, UINTN* commBufferSize) {
  return SmiManage(&guid, nullptr, commBuffer, commBufferSize);
}

EFI_STATUS SmmCore::RaiseRootSmi() { return SmiManage(nullptr, nullptr, nullptr, nullptr); }

std::size_t SmmCore::SmiHandlerCount(const EFI_GUID& guid) const {
  return static_cast<std::size_t>(
      std::count_if(handlers_.begin(), handlers_.end(), [&](const SmiHandler& h) { return !h.Root && h.Guid == guid; }));
}

EFI_STATUS SmmCore::InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle) {
  EFI_HANDLE local = nullptr;
  return protocols_.Install(handle != nullptr ? handle : &local, guid, interface);
}

EFI_STATUS SmmCore::PortIo(bool write, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer) {
  if (buffer == nullptr || width > SMM_IO_UINT32) return EFI_INVALID_PARAMETER;
  const unsigned bytes = 1u << width;
  if (address > 0xFFFF || address + bytes > 0x10000) return EFI_INVALID_PARAMETER;
  if (ports_ == nullptr) return EFI_DEVICE_ERROR;
  auto* p = static_cast<std::uint8_t*>(buffer);
  // Repeated accesses go to the same port, the buffer moves on.
  for (UINTN i = 0; i < count; ++i, p += bytes) {
    std::uint32_t value = 0;
    if (write) {
      std::memcpy(&value, p, bytes);
      ports_->Out(static_cast<std::uint16_t>(address), bytes, value);
    } else {
      value = ports_->In(static_cast<std::uint16_t>(address), bytes);
      std::memcpy(p, &value, bytes);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace sim

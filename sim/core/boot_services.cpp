#include "sim/core/boot_services.h"

#include <algorithm>
#include <cstring>

#include "sim/machine/sim_check.h"
#include "sim/machine/unexpected_call.h"

namespace sim {

BootServices* BootServices::active_ = nullptr;

namespace {

constexpr UINT32 kUefiRevision = (2u << 16) | 70u;  // UEFI 2.70
constexpr char16_t kVendor[] = u"Simulated platform";
constexpr UINT32 kKnownEventBits = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;

BootServices& Bs() {
  BootServices* bs = BootServices::Active();
  SIM_CHECK(bs != nullptr, "a boot service was called without a live BootServices");
  return *bs;
}

bool IsPoolType(EFI_MEMORY_TYPE type) {
  return type < EfiMaxMemoryType && type != EfiConventionalMemory && type != EfiPersistentMemory;
}

// --- Boot-services slots ---------------------------------------------------------

EFIAPI EFI_STATUS BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                  EFI_PHYSICAL_ADDRESS* memory) {
  return Bs().AllocatePages(type, memoryType, pages, memory);
}
EFIAPI EFI_STATUS BsFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return Bs().FreePages(memory, pages); }
EFIAPI EFI_STATUS BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return Bs().AllocatePool(type, size, buffer);
}
EFIAPI EFI_STATUS BsFreePool(VOID* buffer) { return Bs().FreePool(buffer); }
EFIAPI EFI_STATUS BsCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context, EFI_EVENT* event) {
  return Bs().CreateEvent(type, tpl, notify, context, nullptr, event);
}
EFIAPI EFI_STATUS BsCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                  const EFI_GUID* group, EFI_EVENT* event) {
  if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE))
    return EFI_INVALID_PARAMETER;
  return Bs().CreateEvent(type, tpl, notify, context, group, event);
}
EFIAPI EFI_STATUS BsSignalEvent(EFI_EVENT event) { return Bs().SignalEvent(event); }
EFIAPI EFI_STATUS BsCloseEvent(EFI_EVENT event) { return Bs().CloseEvent(event); }
EFIAPI EFI_STATUS BsInstallProtocolInterface(EFI_HANDLE* handle, EFI_GUID* protocol, EFI_INTERFACE_TYPE type,
                                             VOID* interface) {
  if (protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Bs().Protocols().Install(handle, *protocol, interface);
}
EFIAPI EFI_STATUS BsHandleProtocol(EFI_HANDLE handle, EFI_GUID* protocol, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  return Bs().Protocols().HandleProtocol(handle, *protocol, interface);
}
EFIAPI EFI_STATUS BsRegisterProtocolNotify(EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  return Bs().RegisterProtocolNotify(protocol, event, registration);
}
EFIAPI EFI_STATUS BsLocateHandle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol, VOID* key, UINTN* bufferSize,
                                 EFI_HANDLE* buffer) {
  return Bs().LocateHandle(type, protocol, key, bufferSize, buffer);
}
EFIAPI EFI_STATUS BsInstallConfigurationTable(EFI_GUID* guid, VOID* table) {
  return Bs().InstallConfigurationTable(guid, table);
}
EFIAPI EFI_STATUS BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* protocol, VOID* key, UINTN* noHandles,
                                       EFI_HANDLE** buffer) {
  return Bs().LocateHandleBuffer(type, protocol, key, noHandles, buffer);
}
EFIAPI EFI_STATUS BsLocateProtocol(EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (protocol == nullptr && registration == nullptr) return EFI_INVALID_PARAMETER;
  static constexpr EFI_GUID kNone{};
  return Bs().Protocols().Locate(protocol != nullptr ? *protocol : kNone, registration, interface);
}

// --- Runtime-services slots --------------------------------------------------------

EFIAPI EFI_STATUS RtGetTime(EFI_TIME* time, VOID* capabilities) { return Bs().GetTime(time, capabilities); }
EFIAPI EFI_STATUS RtConvertPointer(UINTN debugDisposition, VOID** address) {
  return Bs().ConvertPointer(debugDisposition, address);
}
EFIAPI EFI_STATUS RtNoGetVariable(CHAR16*, EFI_GUID*, UINT32*, UINTN*, VOID*) {
  RecordUnexpectedCall("RuntimeServices.GetVariable");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS RtNoGetNextVariableName(UINTN*, CHAR16*, EFI_GUID*) {
  RecordUnexpectedCall("RuntimeServices.GetNextVariableName");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS RtNoSetVariable(CHAR16*, EFI_GUID*, UINT32, UINTN, VOID*) {
  RecordUnexpectedCall("RuntimeServices.SetVariable");
  return EFI_UNSUPPORTED;
}
EFIAPI EFI_STATUS RtNoQueryVariableInfo(UINT32, UINT64*, UINT64*, UINT64*) {
  RecordUnexpectedCall("RuntimeServices.QueryVariableInfo");
  return EFI_UNSUPPORTED;
}

}  // namespace

BootServices::BootServices(MemoryRegion& memory) : memory_(memory), protocols_(memory) {
  SIM_CHECK(active_ == nullptr, "only one BootServices may be live");
  active_ = this;

  vendor_ = static_cast<CHAR16*>(memory_.AllocatePlatform(sizeof kVendor));
  std::memcpy(vendor_, kVendor, sizeof kVendor);

  bootServices_ = static_cast<EFI_BOOT_SERVICES*>(memory_.AllocatePlatform(sizeof(EFI_BOOT_SERVICES)));
  EFI_BOOT_SERVICES& b = *bootServices_;
  b.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  b.Hdr.Revision = kUefiRevision;
  b.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  b.RaiseTPL = UnexpectedSlotPointer<"BootServices.RaiseTPL">();
  b.RestoreTPL = UnexpectedSlotPointer<"BootServices.RestoreTPL">();
  b.AllocatePages = &BsAllocatePages;
  b.FreePages = &BsFreePages;
  b.GetMemoryMap = UnexpectedSlotPointer<"BootServices.GetMemoryMap">();
  b.AllocatePool = &BsAllocatePool;
  b.FreePool = &BsFreePool;
  b.CreateEvent = &BsCreateEvent;
  b.SetTimer = UnexpectedSlotPointer<"BootServices.SetTimer">();
  b.WaitForEvent = UnexpectedSlotPointer<"BootServices.WaitForEvent">();
  b.SignalEvent = &BsSignalEvent;
  b.CloseEvent = &BsCloseEvent;
  b.CheckEvent = UnexpectedSlotPointer<"BootServices.CheckEvent">();
  b.InstallProtocolInterface = &BsInstallProtocolInterface;
  b.ReinstallProtocolInterface = UnexpectedSlotPointer<"BootServices.ReinstallProtocolInterface">();
  b.UninstallProtocolInterface = UnexpectedSlotPointer<"BootServices.UninstallProtocolInterface">();
  b.HandleProtocol = &BsHandleProtocol;
  b.Reserved = nullptr;
  b.RegisterProtocolNotify = &BsRegisterProtocolNotify;
  b.LocateHandle = &BsLocateHandle;
  b.LocateDevicePath = UnexpectedSlotPointer<"BootServices.LocateDevicePath">();
  b.InstallConfigurationTable = &BsInstallConfigurationTable;
  b.LoadImage = UnexpectedSlotPointer<"BootServices.LoadImage">();
  b.StartImage = UnexpectedSlotPointer<"BootServices.StartImage">();
  b.Exit = UnexpectedSlotPointer<"BootServices.Exit">();
  b.UnloadImage = UnexpectedSlotPointer<"BootServices.UnloadImage">();
  b.ExitBootServices = UnexpectedSlotPointer<"BootServices.ExitBootServices">();
  b.GetNextMonotonicCount = UnexpectedSlotPointer<"BootServices.GetNextMonotonicCount">();
  b.Stall = UnexpectedSlotPointer<"BootServices.Stall">();
  b.SetWatchdogTimer = UnexpectedSlotPointer<"BootServices.SetWatchdogTimer">();
  b.ConnectController = UnexpectedSlotPointer<"BootServices.ConnectController">();
  b.DisconnectController = UnexpectedSlotPointer<"BootServices.DisconnectController">();
  b.OpenProtocol = UnexpectedSlotPointer<"BootServices.OpenProtocol">();
  b.CloseProtocol = UnexpectedSlotPointer<"BootServices.CloseProtocol">();
  b.OpenProtocolInformation = UnexpectedSlotPointer<"BootServices.OpenProtocolInformation">();
  b.ProtocolsPerHandle = UnexpectedSlotPointer<"BootServices.ProtocolsPerHandle">();
  b.LocateHandleBuffer = &BsLocateHandleBuffer;
  b.LocateProtocol = &BsLocateProtocol;
  b.InstallMultipleProtocolInterfaces = UnexpectedSlotPointer<"BootServices.InstallMultipleProtocolInterfaces">();
  b.UninstallMultipleProtocolInterfaces =
      UnexpectedSlotPointer<"BootServices.UninstallMultipleProtocolInterfaces">();
  b.CalculateCrc32 = UnexpectedSlotPointer<"BootServices.CalculateCrc32">();
  b.CopyMem = UnexpectedSlotPointer<"BootServices.CopyMem">();
  b.SetMem = UnexpectedSlotPointer<"BootServices.SetMem">();
  b.CreateEventEx = &BsCreateEventEx;

  runtimeServices_ = static_cast<EFI_RUNTIME_SERVICES*>(memory_.AllocatePlatform(sizeof(EFI_RUNTIME_SERVICES)));
  EFI_RUNTIME_SERVICES& rt = *runtimeServices_;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = kUefiRevision;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt.GetTime = &RtGetTime;
  rt.SetTime = UnexpectedSlotPointer<"RuntimeServices.SetTime">();
  rt.GetWakeupTime = UnexpectedSlotPointer<"RuntimeServices.GetWakeupTime">();
  rt.SetWakeupTime = UnexpectedSlotPointer<"RuntimeServices.SetWakeupTime">();
  rt.SetVirtualAddressMap = UnexpectedSlotPointer<"RuntimeServices.SetVirtualAddressMap">();
  rt.ConvertPointer = &RtConvertPointer;
  rt.GetNextHighMonotonicCount = UnexpectedSlotPointer<"RuntimeServices.GetNextHighMonotonicCount">();
  rt.ResetSystem = UnexpectedSlotPointer<"RuntimeServices.ResetSystem">();
  rt.UpdateCapsule = UnexpectedSlotPointer<"RuntimeServices.UpdateCapsule">();
  rt.QueryCapsuleCapabilities = UnexpectedSlotPointer<"RuntimeServices.QueryCapsuleCapabilities">();
  SetVariableServices(nullptr, nullptr, nullptr, nullptr);

  systemTable_ = static_cast<EFI_SYSTEM_TABLE*>(memory_.AllocatePlatform(sizeof(EFI_SYSTEM_TABLE)));
  EFI_SYSTEM_TABLE& st = *systemTable_;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = kUefiRevision;
  st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st.FirmwareVendor = vendor_;
  st.FirmwareRevision = 1;
  st.RuntimeServices = runtimeServices_;
  st.BootServices = bootServices_;
  PublishConfigTable();
}

BootServices::~BootServices() {
  for (auto& [event, rec] : events_) memory_.FreePlatform(event);
  if (configArray_ != nullptr) memory_.FreePlatform(configArray_);
  memory_.FreePlatform(systemTable_);
  memory_.FreePlatform(runtimeServices_);
  memory_.FreePlatform(bootServices_);
  memory_.FreePlatform(vendor_);
  active_ = nullptr;
}

void BootServices::SetVariableServices(EFI_GET_VARIABLE getVariable, EFI_GET_NEXT_VARIABLE_NAME getNextVariableName,
                                       EFI_SET_VARIABLE setVariable, EFI_QUERY_VARIABLE_INFO queryVariableInfo) {
  runtimeServices_->GetVariable = getVariable != nullptr ? getVariable : &RtNoGetVariable;
  runtimeServices_->GetNextVariableName =
      getNextVariableName != nullptr ? getNextVariableName : &RtNoGetNextVariableName;
  runtimeServices_->SetVariable = setVariable != nullptr ? setVariable : &RtNoSetVariable;
  runtimeServices_->QueryVariableInfo = queryVariableInfo != nullptr ? queryVariableInfo : &RtNoQueryVariableInfo;
}

// --- Memory --------------------------------------------------------------------

EFI_STATUS BootServices::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                                       EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || !IsPoolType(memoryType)) return EFI_INVALID_PARAMETER;
  return memory_.AllocatePages(type, memoryType, pages, memory);
}

EFI_STATUS BootServices::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) { return memory_.FreePages(memory, pages); }

EFI_STATUS BootServices::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  if (buffer == nullptr || !IsPoolType(type)) return EFI_INVALID_PARAMETER;
  return memory_.AllocatePool(type, size, buffer);
}

EFI_STATUS BootServices::FreePool(VOID* buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  return memory_.FreePool(buffer);
}

// --- Events ----------------------------------------------------------------------

EFI_STATUS BootServices::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                                     const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  bool inGroup = group != nullptr;
  EFI_GUID groupGuid = group != nullptr ? *group : EFI_GUID{};
  // The two legacy types name their group.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES) {
    inGroup = true;
    groupGuid = kExitBootServicesEventGroup;
  } else if (type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    inGroup = true;
    groupGuid = kVirtualAddressChangeEventGroup;
  } else if ((type & ~kKnownEventBits) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const bool signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  const bool wait = (type & EVT_NOTIFY_WAIT) != 0;
  if (signal && wait) return EFI_INVALID_PARAMETER;
  if (signal || wait) {
    if (notify == nullptr || tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  }
  EFI_EVENT handle = memory_.AllocatePlatform(16);
  EventRecord rec;
  rec.Info = EventInfo{handle, type, tpl, notify, const_cast<VOID*>(context), inGroup, groupGuid, 0, 0};
  rec.Order = nextEventOrder_++;
  events_.emplace(handle, std::move(rec));
  *event = handle;
  return EFI_SUCCESS;
}

void BootServices::Mark(EFI_EVENT event) {
  auto it = events_.find(event);
  if (it == events_.end()) return;
  EventRecord& rec = it->second;
  ++rec.Info.SignalCount;
  if ((rec.Info.Type & EVT_NOTIFY_SIGNAL) != 0 && !rec.Queued) {
    rec.Queued = true;
    pending_.push_back(event);
  }
}

void BootServices::Dispatch() {
  if (dispatching_) return;  // the outer dispatch picks up what was queued
  dispatching_ = true;
  while (!pending_.empty()) {
    // Highest TPL first; among equals, the order of signalling.
    auto next = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      auto a = events_.find(*it);
      auto b = events_.find(*next);
      if (a != events_.end() && b != events_.end() && a->second.Info.Tpl > b->second.Info.Tpl) next = it;
    }
    EFI_EVENT event = *next;
    pending_.erase(next);
    auto it = events_.find(event);
    if (it == events_.end()) continue;
    it->second.Queued = false;
    ++it->second.Info.NotifyCount;
    EFI_EVENT_NOTIFY notify = it->second.Info.Notify;
    void* context = it->second.Info.Context;
    notify(event, context);
  }
  dispatching_ = false;
}

EFI_STATUS BootServices::SignalEvent(EFI_EVENT event) {
  auto it = events_.find(event);
  if (event == nullptr || it == events_.end()) return EFI_INVALID_PARAMETER;
  if (it->second.Info.InGroup) {
    SignalEventGroup(it->second.Info.Group);
    return EFI_SUCCESS;
  }
  Mark(event);
  Dispatch();
  return EFI_SUCCESS;
}

std::size_t BootServices::SignalEventGroup(const EFI_GUID& group) {
  std::vector<std::pair<std::uint64_t, EFI_EVENT>> members;
  for (auto& [event, rec] : events_)
    if (rec.Info.InGroup && rec.Info.Group == group) members.emplace_back(rec.Order, event);
  std::sort(members.begin(), members.end());
  std::uint64_t before = 0;
  for (auto& [event, rec] : events_) before += rec.Info.NotifyCount;
  for (auto& [order, event] : members) Mark(event);
  Dispatch();
  std::uint64_t after = 0;
  for (auto& [event, rec] : events_) after += rec.Info.NotifyCount;
  return static_cast<std::size_t>(after - before);
}

EFI_STATUS BootServices::CloseEvent(EFI_EVENT event) {
  auto it = events_.find(event);
  if (event == nullptr || it == events_.end()) return EFI_INVALID_PARAMETER;
  for (void* reg : it->second.Registrations) protocols_.Unregister(reg);
  pending_.erase(std::remove(pending_.begin(), pending_.end(), event), pending_.end());
  events_.erase(it);
  memory_.FreePlatform(event);
  return EFI_SUCCESS;
}

std::vector<BootServices::EventInfo> BootServices::Events() const {
  std::vector<std::pair<std::uint64_t, EventInfo>> ordered;
  for (const auto& [event, rec] : events_) ordered.emplace_back(rec.Order, rec.Info);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<EventInfo> out;
  for (auto& [order, info] : ordered) out.push_back(info);
  return out;
}

// --- Protocols -------------------------------------------------------------------

EFI_STATUS BootServices::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration) {
  if (protocol == nullptr || event == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  auto it = events_.find(event);
  if (it == events_.end()) return EFI_INVALID_PARAMETER;
  void* key = protocols_.Register(*protocol, [this, event](const EFI_GUID*, void*, EFI_HANDLE) {
    if (events_.count(event) == 0) return;
    Mark(event);
    Dispatch();
  });
  it->second.Registrations.push_back(key);
  *registration = key;
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                                      UINTN* bufferSize, EFI_HANDLE* buffer) {
  return protocols_.LocateHandle(type, protocol, key, bufferSize, buffer);
}

EFI_STATUS BootServices::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                                            UINTN* noHandles, EFI_HANDLE** buffer) {
  if (noHandles == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *noHandles = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> handles;
  EFI_STATUS status = protocols_.Search(type, protocol, key, &handles);
  if (EFI_ERROR(status)) return status;
  // The caller owns the buffer and returns it with FreePool.
  VOID* block = nullptr;
  status = memory_.AllocatePool(EfiBootServicesData, handles.size() * sizeof(EFI_HANDLE), &block);
  if (EFI_ERROR(status)) return status;
  std::memcpy(block, handles.data(), handles.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE*>(block);
  *noHandles = handles.size();
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle) {
  EFI_HANDLE local = nullptr;
  return protocols_.Install(handle != nullptr ? handle : &local, guid, interface);
}

// --- Configuration table -------------------------------------------------------------

void BootServices::PublishConfigTable() {
  if (configArray_ != nullptr) memory_.FreePlatform(configArray_);
  configArray_ = static_cast<EFI_CONFIGURATION_TABLE*>(
      memory_.AllocatePlatform(std::max<std::size_t>(config_.size(), 1) * sizeof(EFI_CONFIGURATION_TABLE)));
  std::copy(config_.begin(), config_.end(), configArray_);
  systemTable_->NumberOfTableEntries = config_.size();
  systemTable_->ConfigurationTable = configArray_;
}

EFI_STATUS BootServices::InstallConfigurationTable(const EFI_GUID* guid, VOID* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(config_.begin(), config_.end(),
                         [&](const EFI_CONFIGURATION_TABLE& e) { return e.VendorGuid == *guid; });
  if (table == nullptr) {
    if (it == config_.end()) return EFI_NOT_FOUND;
    config_.erase(it);
  } else if (it != config_.end()) {
    it->VendorTable = table;
  } else {
    config_.push_back({*guid, table});
  }
  PublishConfigTable();
  // Installing a table signals the event group named by its GUID.
  SignalEventGroup(*guid);
  return EFI_SUCCESS;
}

void* BootServices::FindConfigTable(const EFI_GUID& guid) const {
  for (const EFI_CONFIGURATION_TABLE& e : config_)
    if (e.VendorGuid == guid) return e.VendorTable;
  return nullptr;
}

// --- Runtime services ------------------------------------------------------------

EFI_STATUS BootServices::GetTime(EFI_TIME* time, VOID*) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  *time = time_;
  return EFI_SUCCESS;
}

EFI_STATUS BootServices::ConvertPointer(UINTN debugDisposition, VOID** address) {
  if (address == nullptr) return EFI_INVALID_PARAMETER;
  if (*address == nullptr) return (debugDisposition & kEfiOptionalPtr) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  // Addresses do not change in this machine: physical and virtual are one.
  converted_.push_back(reinterpret_cast<std::uint64_t>(*address));
  return EFI_SUCCESS;
}

}  // namespace sim

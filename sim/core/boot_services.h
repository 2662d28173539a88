// The UEFI side of the simulated machine: the system table with its boot
// services, runtime services and configuration table. Pool and pages come
// from boot-services memory; protocols live in their own database; events
// and event groups are signalled synchronously, their notify functions run in
// TPL order as soon as nothing else is being notified.
//
// The table's services have no object pointer, so they reach the one live
// BootServices through a static pointer; only one may exist at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "sim/machine/saved_state.h"
#include "sim/machine/memory_region.h"
#include "sim/core/protocol_database.h"
#include "uefi/system_table.h"

namespace sim {

inline constexpr EFI_GUID kExitBootServicesEventGroup = MakeGuid("27ABF055-B1B8-4C26-8048-748F37BAA2DF");
inline constexpr EFI_GUID kVirtualAddressChangeEventGroup = MakeGuid("13FA7698-C831-49C7-87EA-8F43FCC25196");
inline constexpr UINTN kEfiOptionalPtr = 0x00000001;

class BootServices {
 public:
  struct EventInfo {
    EFI_EVENT Event;
    UINT32 Type;
    EFI_TPL Tpl;
    EFI_EVENT_NOTIFY Notify;
    void* Context;
    bool InGroup;
    EFI_GUID Group;
    std::uint64_t SignalCount;  // times the event was signalled
    std::uint64_t NotifyCount;  // times its notify function ran
    bool operator==(const EventInfo&) const = default;
  };

  // memory must outlive the services.
  explicit BootServices(MemoryRegion& memory);
  ~BootServices();
  BootServices(const BootServices&) = delete;
  BootServices& operator=(const BootServices&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.systemTable_, s.bootServices_, s.runtimeServices_, s.vendor_, s.configArray_, s.config_, s.events_, s.nextEventOrder_, s.pending_, s.dispatching_, s.time_, s.converted_)

  static BootServices* Active() { return active_; }

  EFI_SYSTEM_TABLE* SystemTable() const { return systemTable_; }
  EFI_BOOT_SERVICES* Table() const { return bootServices_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() const { return runtimeServices_; }
  MemoryRegion& Memory() const { return memory_; }
  ProtocolDatabase& Protocols() { return protocols_; }
  const ProtocolDatabase& Protocols() const { return protocols_; }

  // The variable slots of the runtime services (the boot-time half's
  // services); until set they answer EFI_UNSUPPORTED as unexpected calls.
  void SetVariableServices(EFI_GET_VARIABLE getVariable, EFI_GET_NEXT_VARIABLE_NAME getNextVariableName,
                           EFI_SET_VARIABLE setVariable, EFI_QUERY_VARIABLE_INFO queryVariableInfo);
  // What the runtime GetTime answers.
  void SetTime(const EFI_TIME& time) { time_ = time; }
  // Every address ConvertPointer was asked to convert, in order.
  const std::vector<std::uint64_t>& ConvertedPointers() const { return converted_; }

  // --- Test hooks ------------------------------------------------------------
  // Signals every event of the group, as the platform does at its events
  // (ExitBootServices, ...). Returns the number of notify functions run.
  std::size_t SignalEventGroup(const EFI_GUID& group);
  std::vector<EventInfo> Events() const;
  std::size_t EventCount() const { return events_.size(); }
  bool IsEvent(EFI_EVENT event) const { return events_.count(event) != 0; }
  void* FindConfigTable(const EFI_GUID& guid) const;
  EFI_STATUS InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle = nullptr);

  // --- Services (the table slots call these) -----------------------------------
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                         const EFI_GUID* group, EFI_EVENT* event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key, UINTN* bufferSize,
                          EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                                UINTN* noHandles, EFI_HANDLE** buffer);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, VOID* table);
  EFI_STATUS GetTime(EFI_TIME* time, VOID* capabilities);
  EFI_STATUS ConvertPointer(UINTN debugDisposition, VOID** address);

 private:
  struct EventRecord {
    EventInfo Info;
    std::uint64_t Order;
    bool Queued = false;
    std::vector<void*> Registrations;  // protocol notifications that signal it
    bool operator==(const EventRecord&) const = default;
  };
  void Mark(EFI_EVENT event);
  void Dispatch();
  void PublishConfigTable();

  static BootServices* active_;
  MemoryRegion& memory_;
  ProtocolDatabase protocols_;
  EFI_SYSTEM_TABLE* systemTable_ = nullptr;
  EFI_BOOT_SERVICES* bootServices_ = nullptr;
  EFI_RUNTIME_SERVICES* runtimeServices_ = nullptr;
  CHAR16* vendor_ = nullptr;
  EFI_CONFIGURATION_TABLE* configArray_ = nullptr;
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::map<EFI_EVENT, EventRecord> events_;
  std::uint64_t nextEventOrder_ = 0;
  std::deque<EFI_EVENT> pending_;
  bool dispatching_ = false;
  EFI_TIME time_{2024, 1, 1, 12, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  std::vector<std::uint64_t> converted_;
};

}  // namespace sim

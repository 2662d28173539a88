// The SMM core of the simulated machine: the SMM system table
// (EFI_SMM_SYSTEM_TABLE2) with pool and pages from SMRAM, the SMM protocol
// database, root SMI handler registration and dispatch, and the SMM
// configuration table, which starts out holding the SMM runtime-services
// table.
//
// The table's services have no object pointer, so they reach the one live
// SmmCore through a static pointer; only one may exist at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/saved_state.h"
#include "sim/machine/memory_region.h"
#include "sim/machine/port_bus.h"
#include "sim/core/protocol_database.h"
#include "uefi/smm_system_table.h"

namespace sim {

// The SMI handler and SmiManage statuses that PI adds to the common ones.
inline constexpr EFI_STATUS kEfiInterruptPending = EFI_ERROR_BIT;  // EFIERR(0)
inline constexpr EFI_STATUS kEfiWarnInterruptSourcePending = 4;
inline constexpr EFI_STATUS kEfiWarnInterruptSourceQuiesced = 5;

// Which SMRAM allocation services a fault plan counts and fails.
enum AllocationServices : unsigned {
  kPoolAllocations = 1u << 0,   // SmmAllocatePool
  kPageAllocations = 1u << 1,   // SmmAllocatePages
};

// Fails the Nth call (from 1) of the counted services with
// EFI_OUT_OF_RESOURCES, and with FromThenOn every later call too. A plan
// with no services or FailAt 0 fails nothing but still counts.
struct AllocationFaultPlan {
  unsigned Services = 0;
  std::size_t FailAt = 0;
  bool FromThenOn = false;
};

class SmmCore {
 public:
  struct SmiHandler {
    EFI_HANDLE DispatchHandle;
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    bool Root;       // registered without a GUID: called for every SMI without one
    EFI_GUID Guid;   // meaningful when not Root
    bool operator==(const SmiHandler&) const = default;
  };
  struct ConfigEntry {
    EFI_GUID Guid;
    void* Table;
    std::uint64_t Size;  // as given to SmmInstallConfigurationTable (0 for the core's own)
    bool operator==(const ConfigEntry&) const = default;
  };

  // smram must outlive the core. With runtimeServicesTable false the SMM
  // configuration table starts out empty.
  explicit SmmCore(MemoryRegion& smram, bool runtimeServicesTable = true);
  ~SmmCore();
  SmmCore(const SmmCore&) = delete;
  SmmCore& operator=(const SmmCore&) = delete;

  // For machine snapshots: every member that can change after construction
  // (all but the references and the static route; a new member joins the list).
  SIM_SAVED_STATE(s.smst_, s.runtimeServices_, s.vendor_, s.saveStateSize_, s.saveState_, s.configArray_, s.config_, s.handlers_, s.ports_, s.allocationPlan_, s.allocationCalls_, s.allocationFailures_, s.configTableFault_)

  static SmmCore* Active() { return active_; }

  EFI_SMM_SYSTEM_TABLE2* Smst() const { return smst_; }
  MemoryRegion& Smram() const { return smram_; }
  ProtocolDatabase& Protocols() { return protocols_; }
  const ProtocolDatabase& Protocols() const { return protocols_; }

  // The SMM runtime-services table as the core published it (none when it was
  // left out); start-up patches its variable slots.
  EFI_RUNTIME_SERVICES* RuntimeServicesTable() const { return runtimeServices_; }
  // The variable slots' initial service: answers EFI_UNSUPPORTED.
  static bool IsUnpatchedVariableSlot(const void* slot);

  // --- Test hooks ------------------------------------------------------------
  // Runs SmiManage for the GUID the way an SMI from outside does: the buffer
  // (normally in boot-services memory) and its size are handed to the handlers.
  EFI_STATUS RaiseSmi(const EFI_GUID& guid, void* commBuffer, UINTN* commBufferSize);
  EFI_STATUS RaiseRootSmi();
  const std::vector<SmiHandler>& SmiHandlers() const { return handlers_; }
  std::size_t SmiHandlerCount(const EFI_GUID& guid) const;
  const std::vector<ConfigEntry>& ConfigTable() const { return config_; }
  // The table of the SMM configuration table under the GUID, or none.
  void* FindConfigTable(const EFI_GUID& guid) const;
  // Installs a protocol into the SMM database as another SMM driver would.
  EFI_STATUS InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE* handle = nullptr);

  // Allocation faults: a new plan starts counting from 0.
  void SetAllocationFaults(const AllocationFaultPlan& plan);
  void ClearAllocationFaults() { SetAllocationFaults({}); }
  // Calls of the plan's services since it was set, and how many of them failed.
  std::size_t AllocationCalls() const { return allocationCalls_; }
  std::size_t AllocationFailures() const { return allocationFailures_; }
  // The next SmmInstallConfigurationTable that adds or changes an entry
  // answers this status and changes nothing (EFI_SUCCESS: no fault).
  void FailNextConfigurationTableInstall(EFI_STATUS status) { configTableFault_ = status; }

  // The board's I/O ports, reached through the table's CPU I/O protocol.
  void SetPortBus(PortBus* ports) { ports_ = ports; }
  PortBus* Ports() const { return ports_; }

  // --- Services (the SMST slots call these) ------------------------------------
  EFI_STATUS PortIo(bool write, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, VOID* buffer);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID* guid, void* table, UINTN tableSize);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_SMM_NOTIFY_FN function, VOID** registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key, UINTN* bufferSize,
                          EFI_HANDLE* buffer);
  EFI_STATUS SmiManage(const EFI_GUID* handlerType, const VOID* context, VOID* commBuffer, UINTN* commBufferSize);
  EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID* handlerType,
                                EFI_HANDLE* dispatchHandle);
  EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE dispatchHandle);

 private:
  void PublishConfigTable();
  // Counts a call of service under the plan; true when it must fail.
  bool AllocationFails(unsigned service);

  static SmmCore* active_;
  MemoryRegion& smram_;
  ProtocolDatabase protocols_;
  EFI_SMM_SYSTEM_TABLE2* smst_ = nullptr;
  EFI_RUNTIME_SERVICES* runtimeServices_ = nullptr;
  CHAR16* vendor_ = nullptr;
  UINTN* saveStateSize_ = nullptr;
  VOID** saveState_ = nullptr;
  EFI_CONFIGURATION_TABLE* configArray_ = nullptr;
  std::vector<ConfigEntry> config_;
  std::vector<SmiHandler> handlers_;
  PortBus* ports_ = nullptr;
  AllocationFaultPlan allocationPlan_;
  std::size_t allocationCalls_ = 0;
  std::size_t allocationFailures_ = 0;
  EFI_STATUS configTableFault_ = EFI_SUCCESS;
};

}  // namespace sim

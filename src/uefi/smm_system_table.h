// The SMM system table of the PI specification (EFI_SMM_SYSTEM_TABLE2) and
// the SMM protocols the driver uses to find it and SMRAM.
#pragma once

#include "uefi/system_table.h"

// Gives typed access to the services that code running in SMM uses in place of the boot services.
// The path starts at the SMM Base2 protocol, which tells whether the caller runs in SMM and hands
// out the system table pointer. From that table come memory, protocols, interrupt handlers, port
// I/O and a configuration table array, where the runtime services are found by GUID. SMM Access2
// separately reports where SMRAM lies and what state it is in. These structures belong to the
// firmware, so field order and padding must match it exactly, which the assertions check.
inline constexpr UINT64 SMM_SMST_SIGNATURE = 0x54534D53ULL;  // "SMST"

// Declared ahead because the configuration table service takes a pointer to the table that
// contains it.
struct EFI_SMM_SYSTEM_TABLE2;

// The embedded CPU I/O protocol: two access services for memory, two for I/O
// ports. SMM code reaches board ports through it.
enum EFI_SMM_IO_WIDTH : UINT32 {
  // The value is the base-two logarithm of the access size: 1 << SMM_IO_UINT32 is 4 bytes. Count
  // in an access is in units of this width, so a UINT32 access with Count 3 needs a 12-byte
  // buffer.
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3,
};
struct EFI_SMM_CPU_IO2_PROTOCOL;
using EFI_SMM_CPU_IO2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_CPU_IO2_PROTOCOL* This, EFI_SMM_IO_WIDTH Width,
                                            UINT64 Address, UINTN Count, VOID* Buffer);
// Both directions share one signature; Buffer is filled by Read and consumed by Write.
struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};
// Address is a memory address for Mem and a port number for Io, so picking the wrong member still
// compiles but reaches a different address space.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};
static_assert(sizeof(EFI_SMM_CPU_IO2_PROTOCOL) == 32);
static_assert(offsetof(EFI_SMM_CPU_IO2_PROTOCOL, Io) == 16);

using EFI_SMM_INSTALL_CONFIGURATION_TABLE2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_SYSTEM_TABLE2* SystemTable,
                                                                  const EFI_GUID* Guid, VOID* Table,
                                                                  UINTN TableSize);
using EFI_SMM_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
using EFI_SMM_FREE_POOL = EFI_STATUS(EFIAPI*)(VOID* Buffer);
using EFI_SMM_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                    UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
using EFI_SMM_FREE_PAGES = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_SMM_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                               EFI_INTERFACE_TYPE InterfaceType,
                                                               VOID* Interface);
using EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                                                 VOID* Interface);
using EFI_SMM_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface);
using EFI_SMM_NOTIFY_FN = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);
using EFI_SMM_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, EFI_SMM_NOTIFY_FN Function,
                                                             VOID** Registration);
using EFI_SMM_LOCATE_HANDLE = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                                  VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
using EFI_SMM_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
using EFI_SMM_INTERRUPT_MANAGE = EFI_STATUS(EFIAPI*)(const EFI_GUID* HandlerType, const VOID* Context,
                                                     VOID* CommBuffer, UINTN* CommBufferSize);
using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle, const VOID* Context,
                                                        VOID* CommBuffer, UINTN* CommBufferSize);
using EFI_SMM_INTERRUPT_REGISTER = EFI_STATUS(EFIAPI*)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       const EFI_GUID* HandlerType, EFI_HANDLE* DispatchHandle);
using EFI_SMM_INTERRUPT_UNREGISTER = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle);

// The header takes 24 bytes. From SmmAllocatePool at 80 on, the remaining 20 members are eight
// bytes wide, which gives 80 + 20 * 8 = 240.
struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16* SmmFirmwareVendor;
  // Four bytes of padding follow, which puts the next pointer at 40 instead of 36.
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;
  // Embedded by value, not through a pointer: it fills 48 to 79, and Io.Write sits at 48 + 16 + 8
  // = 72. Its functions take the address of this member as This.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
  // Pool from here is released with SmmFreePool, and pages with SmmFreePages using the same page
  // count. The boot services' free functions do not manage this memory.
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMM_FREE_PAGES SmmFreePages;
  // Kept as a plain pointer; it needs a proper function type with EFIAPI before it can be called.
  EFI_UNUSED_SERVICE SmmStartupThisAp;
  // Zero-based index of the processor running the current SMI code, below NumberOfCpus. It also
  // indexes the two save-state arrays.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // An array with one size per processor, matching the CpuSaveState pointer at the same index.
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  // Number of elements in SmmConfigurationTable. A lookup compares VendorGuid over this many
  // entries, and both fields should be read afresh since an installation can change them.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
  // Installs into the SMM protocol database, which is separate from the boot services' one; a
  // protocol installed here is not found by a boot services lookup.
  EFI_SMM_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_SMM_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_SMM_HANDLE_PROTOCOL SmmHandleProtocol;
  // Takes a callback directly, where the boot services counterpart takes an event. The callback
  // receives the protocol, its interface and the handle.
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_SMM_LOCATE_HANDLE SmmLocateHandle;
  EFI_SMM_LOCATE_PROTOCOL SmmLocateProtocol;
  // Dispatches the handlers registered for HandlerType; a null type selects the root handlers.
  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  // A null HandlerType registers a root handler, which is considered for every SMI. Keep the
  // returned DispatchHandle, as SmiHandlerUnRegister needs it.
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 240);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareVendor) == 24);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFirmwareRevision) == 32);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePool) == 88);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePages) == 96);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmFreePages) == 104);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CurrentlyExecutingCpu) == 120);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfCpus) == 128);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveStateSize) == 136);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 144);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 152);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmUninstallProtocolInterface) == 176);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmHandleProtocol) == 184);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 192);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateHandle) == 200);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 208);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiManage) == 216);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerRegister) == 224);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232);

// --- SMM Base2 -------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SMM_BASE2_PROTOCOL_GUID = MakeGuid("F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191");

struct EFI_SMM_BASE2_PROTOCOL;
using EFI_SMM_INSIDE_OUT2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
using EFI_SMM_GET_SMST_LOCATION2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This,
                                                       EFI_SMM_SYSTEM_TABLE2** Smst);
// InSmm answers through its InSmram output, not through the returned status. Call it first:
// GetSmstLocation is meant for callers already in SMM.
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};
static_assert(sizeof(EFI_SMM_BASE2_PROTOCOL) == 16);
static_assert(offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8);

// --- SMM Access2 -------------------------------------------------------------------
inline constexpr EFI_GUID EFI_SMM_ACCESS2_PROTOCOL_GUID = MakeGuid("C2702B74-800C-4131-8746-8FB5B89CE4AC");

// One contiguous SMRAM range. PhysicalStart is its address as seen by memory hardware, CpuStart as
// seen by the processor, and the two may differ. PhysicalSize is in bytes.
struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, CpuStart) == 8);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, PhysicalSize) == 16);
static_assert(offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24);

// RegionState bits that can be combined: a closed, locked and cacheable range has 0x02 | 0x04 |
// 0x08 = 0x0E. Test single bits instead of comparing the whole value.
inline constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
inline constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
inline constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
inline constexpr UINT64 EFI_CACHEABLE = 0x00000008;
// Marks a range already in use by firmware, which must not be handed out as free SMRAM.
inline constexpr UINT64 EFI_ALLOCATED = 0x00000010;

struct EFI_SMM_ACCESS2_PROTOCOL;
using EFI_SMM_OPEN2 = EFI_STATUS(EFIAPI*)(EFI_SMM_ACCESS2_PROTOCOL* This);
using EFI_SMM_CLOSE2 = EFI_STATUS(EFIAPI*)(EFI_SMM_ACCESS2_PROTOCOL* This);
using EFI_SMM_LOCK2 = EFI_STATUS(EFIAPI*)(EFI_SMM_ACCESS2_PROTOCOL* This);
using EFI_SMM_CAPABILITIES2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR* SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  // SmramMapSize is in bytes, not descriptors. Calling with too small a size returns
  // EFI_BUFFER_TOO_SMALL and the size needed; a result of 64 means 64 / 32 = 2 descriptors.
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  // The two state bytes sit at 32 and 33, and six bytes of tail padding bring the structure to 40.
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(sizeof(EFI_SMM_ACCESS2_PROTOCOL) == 40);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, LockState) == 32);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, OpenState) == 33);

// The SMM runtime-services table is published in the SMM configuration table.
inline constexpr EFI_GUID SMM_RUNTIME_SERVICES_TABLE_GUID = MakeGuid("395C33FE-287F-413E-A055-8088C0E1D43E");

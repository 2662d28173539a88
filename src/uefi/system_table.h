// The UEFI system table and the service tables the driver uses, in the slot
// order of the UEFI specification. Slots the driver never calls are kept as
// untyped pointers so every later slot sits at its architectural offset.
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/time.h"

// Maps the tables that firmware hands to an image, so that a service call is an indirect call
// through a slot at a fixed offset. Control starts from the system table passed to the entry
// point, which leads to the boot services, the runtime services and the array of configuration
// tables. All three big tables begin with this same 24-byte header, which is why their first slot
// sits at offset 24. The layouts belong to the firmware, so members may be given a better type but
// never moved, removed or inserted; the assertions stop the build when an offset shifts.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Length of the whole table that begins with this header, not of the header alone.
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero, so whoever changes a slot in a
  // live table has to recompute it afterwards.
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, HeaderSize) == 12);
static_assert(offsetof(EFI_TABLE_HEADER, CRC32) == 16);

// The signatures are ASCII text read as a little-endian integer, so the first letter is the lowest
// byte: 0x49 is 'I', then 0x42 'B', then 0x49 'I' again.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;   // "IBI SYST"
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;  // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;  // "RUNTSERV"
inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535f455844ULL;       // "DXE_SERV"

// --- Events --------------------------------------------------------------
inline constexpr UINT32 EVT_TIMER = 0x80000000;
inline constexpr UINT32 EVT_RUNTIME = 0x40000000;
inline constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
inline constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
// EVT_NOTIFY_SIGNAL plus 1. The low bits select a predefined event, so this is one complete type
// value and not a flag to combine with others.
inline constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Holds EVT_RUNTIME (0x40000000), the runtime-context bit 0x20000000, EVT_NOTIFY_SIGNAL (0x200)
// and the selector 2. The runtime bits are needed because the event fires after boot services have
// ended, when its data must still be in memory.
inline constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

// Higher levels interrupt lower ones, and a notify function runs at the level given when its event
// was created. Code that shares data with a notify function therefore has to run at that level or
// above while it touches the data.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

using EFI_EVENT_NOTIFY = VOID(EFIAPI*)(EFI_EVENT Event, VOID* Context);

// --- Boot services ---------------------------------------------------------
using EFI_ALLOCATE_PAGES = EFI_STATUS(EFIAPI*)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                EFI_PHYSICAL_ADDRESS* Memory);
using EFI_FREE_PAGES = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
using EFI_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
using EFI_FREE_POOL = EFI_STATUS(EFIAPI*)(VOID* Buffer);
using EFI_CREATE_EVENT = EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID* NotifyContext, EFI_EVENT* Event);
using EFI_SIGNAL_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
using EFI_CLOSE_EVENT = EFI_STATUS(EFIAPI*)(EFI_EVENT Event);
using EFI_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle, EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
using EFI_HANDLE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface);
using EFI_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(EFI_GUID* Protocol, EFI_EVENT Event, VOID** Registration);
using EFI_LOCATE_HANDLE = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                              VOID* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
using EFI_INSTALL_CONFIGURATION_TABLE = EFI_STATUS(EFIAPI*)(EFI_GUID* Guid, VOID* Table);
using EFI_LOCATE_HANDLE_BUFFER = EFI_STATUS(EFIAPI*)(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol,
                                                     VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
using EFI_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
using EFI_CREATE_EVENT_EX = EFI_STATUS(EFIAPI*)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                const VOID* NotifyContext, const EFI_GUID* EventGroup,
                                                EFI_EVENT* Event);

// After the header come 44 slots of 8 bytes, 24 + 44 * 8 = 376, so slot n (from 0) lies at 24 + 8
// * n. To start using an untyped slot, replace its type in place with a function pointer type of
// the same size. The table is usable only until ExitBootServices succeeds; later calls must go
// through the runtime services.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE RaiseTPL;
  EFI_UNUSED_SERVICE RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_CREATE_EVENT CreateEvent;
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNUSED_SERVICE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // A real slot of the specification, at offset 160. Dropping it would pull RegisterProtocolNotify
  // and every slot after it 8 bytes forward, and calls would land in the wrong service.
  VOID* Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  EFI_UNUSED_SERVICE LoadImage;
  EFI_UNUSED_SERVICE StartImage;
  EFI_UNUSED_SERVICE Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_UNUSED_SERVICE Stall;
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_UNUSED_SERVICE ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_UNUSED_SERVICE InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  EFI_UNUSED_SERVICE CopyMem;
  EFI_UNUSED_SERVICE SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
};
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
// Two slots precede it: 24 + 2 * 8 = 40. The assertions cover the typed slots, since a shift there
// would call a different function with these arguments.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 72);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80);
static_assert(offsetof(EFI_BOOT_SERVICES, SignalEvent) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 176);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192);
// Checked although it is untyped: it splits the long run of untyped slots between offsets 192 and
// 312, so a missing or doubled line is easier to locate.
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 232);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);

// --- Runtime services ------------------------------------------------------
using EFI_GET_VARIABLE = EFI_STATUS(EFIAPI*)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32* Attributes,
                                             UINTN* DataSize, VOID* Data);
using EFI_GET_NEXT_VARIABLE_NAME = EFI_STATUS(EFIAPI*)(UINTN* VariableNameSize, CHAR16* VariableName,
                                                       EFI_GUID* VendorGuid);
using EFI_SET_VARIABLE = EFI_STATUS(EFIAPI*)(CHAR16* VariableName, EFI_GUID* VendorGuid, UINT32 Attributes,
                                             UINTN DataSize, VOID* Data);
using EFI_QUERY_VARIABLE_INFO = EFI_STATUS(EFIAPI*)(UINT32 Attributes, UINT64* MaximumVariableStorageSize,
                                                    UINT64* RemainingVariableStorageSize,
                                                    UINT64* MaximumVariableSize);
using EFI_CONVERT_POINTER = EFI_STATUS(EFIAPI*)(UINTN DebugDisposition, VOID** Address);
using EFI_GET_TIME = EFI_STATUS(EFIAPI*)(EFI_TIME* Time, VOID* Capabilities);

// Fourteen slots after the header, 24 + 14 * 8 = 136. These services stay callable after
// ExitBootServices. Once the operating system has switched to virtual addressing, pointers kept
// from boot time have to be converted before they are used.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_GET_TIME GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  EFI_UNUSED_SERVICE SetVirtualAddressMap;
  // Rewrites the pointer stored at Address in place, and is valid only while the virtual address
  // change event is being notified. Converting the same pointer twice would corrupt it, so each
  // stored pointer needs exactly one call.
  EFI_CONVERT_POINTER ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_UNUSED_SERVICE ResetSystem;
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 80);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88);
// Four untyped slots lie between SetVariable at 88 and this one: 88 + 5 * 8 = 128. It also proves
// that none of them was lost.
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);

// --- System table ------------------------------------------------------------
struct EFI_CONFIGURATION_TABLE {
  // The lookup key: a reader walks the array comparing GUIDs, and the GUID alone tells what
  // VendorTable points to.
  EFI_GUID VendorGuid;
  VOID* VendorTable;
};
// The size is also the stride of the array, so a wrong size would misread every entry after the
// first.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// The root from which the other tables are reached. The console handles and protocols are kept
// only for their space: the protocols are untyped here.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Four bytes at offset 32, followed by four bytes of padding the compiler inserts, which is why
  // ConsoleInHandle starts at 40 and not 36.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  VOID* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // Number of elements in ConfigurationTable. Installing or removing a table can change both the
  // count and the array's address, so read the two together and do not keep copies across such a
  // call.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

using EFI_IMAGE_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

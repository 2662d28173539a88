// The platform services the rest of the driver uses instead of the UEFI and
// PI tables: SMRAM pool, the SMRAM test, configuration-table, HOB and SMM
// configuration-table lookups, and status-code reports.
#pragma once

#include "uefi/hob.h"
#include "uefi/smm_system_table.h"
#include "uefi/status_code.h"

struct DXE_SERVICES;

struct SmmEnvironment {
  EFI_HANDLE ImageHandle = nullptr;
  EFI_SYSTEM_TABLE* SystemTable = nullptr;
  EFI_BOOT_SERVICES* BootServices = nullptr;
  EFI_RUNTIME_SERVICES* RuntimeServices = nullptr;
  EFI_SMM_SYSTEM_TABLE2* Smst = nullptr;
  DXE_SERVICES* DxeServices = nullptr;
  // SMRAM ranges reported by SMM Access2; the list itself is an SMM pool block.
  EFI_SMRAM_DESCRIPTOR* SmramRanges = nullptr;
  UINTN SmramRangeCount = 0;
  VOID* HobList = nullptr;  // cached after the first lookup
  bool InSmm = false;
  EFI_SMM_STATUS_CODE_PROTOCOL* SmmStatusCode = nullptr;
  EFI_STATUS_CODE_PROTOCOL* RuntimeStatusCode = nullptr;
  // Once set, the status-code service is never looked up again.
  bool LocateClosed = false;
};

// Read by every module; written only by the set-up functions below.
extern SmmEnvironment gSmmEnv;

void ResetSmmEnvironment();

// --- Set-up (driver start) ---------------------------------------------------

// Records the image handle, the system table and its boot- and runtime-services
// tables, takes the SMM system table from SMM Base2, the SMRAM ranges from
// SMM Access2 and the HOB list from the configuration table.
//   EFI_SUCCESS            the SMM system table and the SMRAM ranges were obtained
//   EFI_INVALID_PARAMETER  no system table or no boot services
//   EFI_NOT_FOUND          SMM Base2 or SMM Access2 is not installed
//   EFI_OUT_OF_RESOURCES   the range list could not be allocated
//   other                  the failure of GetSmstLocation or GetCapabilities
EFI_STATUS InitSmmEnvironment(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable);

// Releases the SMRAM range list (start-up failed).
void ReleaseSmramRanges();

// Start-up marks the environment as SMM, makes its one status-code lookup and
// then closes the lookup for good.
void MarkInSmm();
void CloseStatusCodeLocate();

// --- Services -------------------------------------------------------------------

// True when the address lies in one of the SMRAM ranges; false without ranges.
bool InSmram(UINTN address);
inline bool InSmram(const void* p) { return InSmram(reinterpret_cast<UINTN>(p)); }
// True when any byte of [address, address + size) lies in SMRAM, or the range wraps.
bool OverlapsSmram(UINTN address, UINTN size);

// SMM pool of type EfiRuntimeServicesData; none on any failure.
VOID* AllocatePoolBlock(UINTN size);

// A pool block holding a copy of size bytes of source; none when the block
// cannot be had or no source is given for a non-zero size.
VOID* AllocateCopy(UINTN size, const VOID* source);

// A zero-filled block of the new size holding the first min(old, new) bytes of
// the old block, which is released. None when the allocation fails; the old
// block is then kept.
VOID* ReallocatePoolBlock(UINTN oldSize, UINTN newSize, VOID* oldBlock);

// Releases a block to SMM pool when it lies in SMRAM, else to boot-services pool.
void FreePoolBlock(VOID* block);

// Searches the system table's configuration table.
//   EFI_SUCCESS            found; *table is its pointer
//   EFI_NOT_FOUND          no such entry (or no system table); *table is none
//   EFI_INVALID_PARAMETER  no out pointer
EFI_STATUS FindConfigTable(const EFI_GUID& guid, VOID** table);

// The HOB list of the configuration table, or none.
VOID* FindHobList();

// Continues a search for a GUID extension HOB after the HOB *hob designates
// (which is never compared itself, so a search resumes after its last hit).
//   EFI_SUCCESS            *hob is the next matching HOB; its data starts 24 bytes in
//   EFI_NOT_FOUND          the end of the list was reached (or a HOB with a broken length)
//   EFI_INVALID_PARAMETER  no pointer, or no HOB to start from
EFI_STATUS FindGuidHob(const EFI_GUID& guid, VOID** hob);

// Searches the SMM system table's configuration table; none without one.
VOID* FindSmmConfigTable(const EFI_GUID& guid);

// Finds the status-code service (SMM form in SMM, runtime form outside).
//   EFI_SUCCESS      the service is held
//   EFI_UNSUPPORTED  the lookup is closed, or no SMM system table
//   other            the failure of the protocol lookup
EFI_STATUS LocateStatusCode();

// Reports a PI status code (type, value) with instance 0 and no data.
//   EFI_NOT_FOUND  in SMM without a service
//   other          the lookup failure outside SMM, or the service's answer
EFI_STATUS ReportStatus(UINT32 type, UINT32 value);

// Status codes this driver reports.
inline constexpr UINT32 STATUS_CODE_AREA_STARTED = 0x03108001;    // progress: fresh store area
inline constexpr UINT32 STATUS_CODE_DEFAULTS_APPLIED = 0x03108002;  // progress: defaults applied
inline constexpr UINT32 STATUS_CODE_FLASH_FAILURE = 0x00051008;   // major error: flash operation failed
inline constexpr UINT32 STATUS_CODE_REWRITE_NOT_APPLIED = 0x03108003;  // minor error: rewrite request not applied
inline constexpr UINT32 STATUS_TYPE_PROGRESS = EFI_PROGRESS_CODE;
inline constexpr UINT32 STATUS_TYPE_MAJOR_ERROR = EFI_ERROR_CODE | EFI_ERROR_MAJOR;
inline constexpr UINT32 STATUS_TYPE_MINOR_ERROR = EFI_ERROR_CODE | EFI_ERROR_MINOR;

/*
 * Gathers in gSmmEnv the tables and services the driver works with, and builds the pool, address
 * and lookup helpers on them. InitSmmEnvironment fills it in a fixed order: the boot services lead
 * to the SMM system table, whose pool then holds the SMRAM ranges. Those ranges answer InSmram and
 * OverlapsSmram and tell FreePoolBlock which allocator a block belongs to. Status codes take the
 * SMM or the runtime service, depending on InSmm.
 */
#include "core/smm_environment.h"

#include <cstring>

#include "uefi/dxe_services.h"
#include "uefi/unaligned.h"

SmmEnvironment gSmmEnv;

// Drops the pointers without freeing, so ReleaseSmramRanges has to run before this if the range
// list is to go back to the pool.
void ResetSmmEnvironment() { gSmmEnv = SmmEnvironment{}; }

namespace {

EFI_GUID gSmmBase2Guid = EFI_SMM_BASE2_PROTOCOL_GUID;
EFI_GUID gSmmAccess2Guid = EFI_SMM_ACCESS2_PROTOCOL_GUID;
EFI_GUID gSmmStatusCodeGuid = EFI_SMM_STATUS_CODE_PROTOCOL_GUID;
EFI_GUID gRuntimeStatusCodeGuid = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;

EFI_STATUS LoadSmramRanges() {
  EFI_SMM_ACCESS2_PROTOCOL* access = nullptr;
  EFI_STATUS status =
      gSmmEnv.BootServices->LocateProtocol(&gSmmAccess2Guid, nullptr, reinterpret_cast<VOID**>(&access));
  if (EFI_ERROR(status) || access == nullptr) return EFI_NOT_FOUND;
  UINTN size = 0;
  // The first call, with no buffer, only asks for the size. Success at size zero would mean there
  // are no ranges, which is reported as EFI_NOT_FOUND.
  status = access->GetCapabilities(access, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  auto* ranges = static_cast<EFI_SMRAM_DESCRIPTOR*>(AllocatePoolBlock(size));
  if (ranges == nullptr) return EFI_OUT_OF_RESOURCES;
  status = access->GetCapabilities(access, &size, ranges);
  if (EFI_ERROR(status)) {
    FreePoolBlock(ranges);
    return status;
  }
  gSmmEnv.SmramRanges = ranges;
  gSmmEnv.SmramRangeCount = size / sizeof(EFI_SMRAM_DESCRIPTOR);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS InitSmmEnvironment(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE* systemTable) {
  if (systemTable == nullptr || systemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  gSmmEnv.ImageHandle = imageHandle;
  gSmmEnv.SystemTable = systemTable;
  gSmmEnv.BootServices = systemTable->BootServices;
  gSmmEnv.RuntimeServices = systemTable->RuntimeServices;

  EFI_SMM_BASE2_PROTOCOL* base2 = nullptr;
  EFI_STATUS status =
      gSmmEnv.BootServices->LocateProtocol(&gSmmBase2Guid, nullptr, reinterpret_cast<VOID**>(&base2));
  if (EFI_ERROR(status) || base2 == nullptr) return EFI_NOT_FOUND;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  status = base2->GetSmstLocation(base2, &smst);
  if (EFI_ERROR(status)) return status;
  if (smst == nullptr) return EFI_NOT_FOUND;
  // Has to be set before LoadSmramRanges, which allocates its list through this table.
  gSmmEnv.Smst = smst;

  status = LoadSmramRanges();
  // The HOB list and the DXE services are looked up whatever became of the
  // ranges: a platform without SMM Access2 still has them.
  FindHobList();
  VOID* dxe = nullptr;
  if (!EFI_ERROR(FindConfigTable(DXE_SERVICES_TABLE_GUID, &dxe))) gSmmEnv.DxeServices = static_cast<DXE_SERVICES*>(dxe);
  return status;
}

void ReleaseSmramRanges() {
  // Freed while the ranges are still in place, because FreePoolBlock consults them to choose the
  // allocator.
  if (gSmmEnv.SmramRanges != nullptr) FreePoolBlock(gSmmEnv.SmramRanges);
  gSmmEnv.SmramRanges = nullptr;
  gSmmEnv.SmramRangeCount = 0;
}

void MarkInSmm() { gSmmEnv.InSmm = true; }
// Ends searching only: a status code service found earlier stays in use.
void CloseStatusCodeLocate() { gSmmEnv.LocateClosed = true; }

bool InSmram(UINTN address) {
  for (UINTN i = 0; i < gSmmEnv.SmramRangeCount; ++i) {
    const EFI_SMRAM_DESCRIPTOR& r = gSmmEnv.SmramRanges[i];
    // Subtracting avoids an overflow of start plus size. For a range at 0x1000 of size 0x1000,
    // 0x1FFF gives 0xFFF and is inside, while 0x2000 gives 0x1000 and is not.
    if (address >= r.CpuStart && address - r.CpuStart < r.PhysicalSize) return true;
  }
  return false;
}

bool OverlapsSmram(UINTN address, UINTN size) {
  if (size == 0) return InSmram(address);
  // Both ends are inclusive. Against a range starting at 0x1000, address 0x800 with size 0x800
  // ends at 0xFFF and stays clear; one byte more ends at 0x1000 and overlaps.
  UINTN last = address + size - 1;
  if (last < address) return true;  // wraps around the address space
  for (UINTN i = 0; i < gSmmEnv.SmramRangeCount; ++i) {
    const EFI_SMRAM_DESCRIPTOR& r = gSmmEnv.SmramRanges[i];
    // An empty range has no last byte: at start 0 the subtraction below would wrap and make it
    // cover everything.
    if (r.PhysicalSize == 0) continue;
    UINTN rLast = r.CpuStart + r.PhysicalSize - 1;
    if (address <= rLast && r.CpuStart <= last) return true;
  }
  return false;
}

VOID* AllocatePoolBlock(UINTN size) {
  if (gSmmEnv.Smst == nullptr) return nullptr;
  VOID* block = nullptr;
  EFI_STATUS status = gSmmEnv.Smst->SmmAllocatePool(EfiRuntimeServicesData, size, &block);
  return EFI_ERROR(status) ? nullptr : block;
}

VOID* AllocateCopy(UINTN size, const VOID* source) {
  // Refused before allocating, so no block is lost. A size of zero needs no source and still asks
  // the pool for a block.
  if (source == nullptr && size != 0) return nullptr;
  VOID* block = AllocatePoolBlock(size);
  if (block != nullptr && size != 0 && source != block) std::memcpy(block, source, size);
  return block;
}

// If the allocation fails the old block stays valid and remains the caller's. Growing from 16 to
// 24 bytes copies 16 and leaves the last 8 zero; shrinking keeps only what fits.
VOID* ReallocatePoolBlock(UINTN oldSize, UINTN newSize, VOID* oldBlock) {
  VOID* block = AllocatePoolBlock(newSize);
  if (block == nullptr) return nullptr;
  if (newSize != 0) std::memset(block, 0, newSize);
  if (oldBlock != nullptr) {
    UINTN keep = oldSize < newSize ? oldSize : newSize;
    if (keep != 0) std::memcpy(block, oldBlock, keep);
    FreePoolBlock(oldBlock);
  }
  return block;
}

void FreePoolBlock(VOID* block) {
  if (block == nullptr) return;
  if (InSmram(block)) {
    if (gSmmEnv.Smst != nullptr) gSmmEnv.Smst->SmmFreePool(block);
  } else if (gSmmEnv.BootServices != nullptr) {
    gSmmEnv.BootServices->FreePool(block);
  }
}

EFI_STATUS FindConfigTable(const EFI_GUID& guid, VOID** table) {
  // A null result pointer is an error, but a missing table is reported as EFI_NOT_FOUND with the
  // result set to null.
  if (table == nullptr) return EFI_INVALID_PARAMETER;
  *table = nullptr;
  const EFI_SYSTEM_TABLE* st = gSmmEnv.SystemTable;
  if (st == nullptr || st->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (st->ConfigurationTable[i].VendorGuid == guid) {
      *table = st->ConfigurationTable[i].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

VOID* FindHobList() {
  // Looked up until found once, then answered from gSmmEnv.
  if (gSmmEnv.HobList == nullptr) {
    VOID* list = nullptr;
    if (!EFI_ERROR(FindConfigTable(EFI_HOB_LIST_GUID, &list))) gSmmEnv.HobList = list;
  }
  return gSmmEnv.HobList;
}

// The pointer is both start and result. The search begins after the HOB passed in, so passing a
// result back finds the next match; on EFI_NOT_FOUND it is left unchanged.
EFI_STATUS FindGuidHob(const EFI_GUID& guid, VOID** hob) {
  if (hob == nullptr || *hob == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8* current = BytePtr(*hob);
  for (;;) {
    UINT16 type = ReadU16(current + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    UINT16 length = ReadU16(current + offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    // A list that ends at the starting HOB, or a HOB too short to hold its own
    // header, has nothing further to offer; stepping on would leave the list.
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_NOT_FOUND;
    current += length;
    type = ReadU16(current + offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) return EFI_NOT_FOUND;
    // The length is checked before the name, so the GUID comparison never reads past the end of
    // the HOB.
    if (type == EFI_HOB_TYPE_GUID_EXTENSION &&
        ReadU16(current + offsetof(EFI_HOB_GENERIC_HEADER, HobLength)) >= sizeof(EFI_HOB_GUID_TYPE) &&
        GuidBytesEqual(current + offsetof(EFI_HOB_GUID_TYPE, Name), &guid)) {
      *hob = const_cast<UINT8*>(current);
      return EFI_SUCCESS;
    }
  }
}

VOID* FindSmmConfigTable(const EFI_GUID& guid) {
  const EFI_SMM_SYSTEM_TABLE2* smst = gSmmEnv.Smst;
  if (smst == nullptr || smst->SmmConfigurationTable == nullptr) return nullptr;
  for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
    if (smst->SmmConfigurationTable[i].VendorGuid == guid) return smst->SmmConfigurationTable[i].VendorTable;
  }
  return nullptr;
}

EFI_STATUS LocateStatusCode() {
  if (gSmmEnv.InSmm) {
    // A service already found is returned even after locating has been closed.
    if (gSmmEnv.SmmStatusCode != nullptr) return EFI_SUCCESS;
    if (gSmmEnv.LocateClosed || gSmmEnv.Smst == nullptr) return EFI_UNSUPPORTED;
    VOID* service = nullptr;
    EFI_STATUS status = gSmmEnv.Smst->SmmLocateProtocol(&gSmmStatusCodeGuid, nullptr, &service);
    if (!EFI_ERROR(status)) {
      if (service == nullptr) return EFI_NOT_FOUND;
      gSmmEnv.SmmStatusCode = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL*>(service);
    }
    return status;
  }
  if (gSmmEnv.RuntimeStatusCode != nullptr) return EFI_SUCCESS;
  if (gSmmEnv.LocateClosed) return EFI_UNSUPPORTED;
  if (gSmmEnv.BootServices == nullptr) return EFI_UNSUPPORTED;
  VOID* service = nullptr;
  EFI_STATUS status = gSmmEnv.BootServices->LocateProtocol(&gRuntimeStatusCodeGuid, nullptr, &service);
  if (!EFI_ERROR(status)) {
    if (service == nullptr) return EFI_NOT_FOUND;
    gSmmEnv.RuntimeStatusCode = static_cast<EFI_STATUS_CODE_PROTOCOL*>(service);
  }
  return status;
}

EFI_STATUS ReportStatus(UINT32 type, UINT32 value) {
  if (gSmmEnv.InSmm) {
    // Inside SMM nothing is located here, so LocateStatusCode must have succeeded earlier; outside
    // SMM the service is located on demand.
    EFI_SMM_STATUS_CODE_PROTOCOL* service = gSmmEnv.SmmStatusCode;
    if (service == nullptr) return EFI_NOT_FOUND;
    return service->ReportStatusCode(service, type, value, 0, nullptr, nullptr);
  }
  EFI_STATUS status = LocateStatusCode();
  if (EFI_ERROR(status)) return status;
  return gSmmEnv.RuntimeStatusCode->ReportStatusCode(type, value, 0, nullptr, nullptr);
}

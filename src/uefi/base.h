// Base types of the UEFI and PI interfaces, as the public specifications
// define them for x86-64.
#pragma once

#include <cstddef>
#include <cstdint>

// Every interface that crosses a module boundary of the firmware uses the
// firmware calling convention, so the driver can be linked against a real
// platform's tables.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using INT8 = std::int8_t;
using INT16 = std::int16_t;
using INT32 = std::int32_t;
using INT64 = std::int64_t;
using UINTN = std::uint64_t;
using INTN = std::int64_t;
using BOOLEAN = std::uint8_t;
using CHAR8 = char;
using CHAR16 = char16_t;
using VOID = void;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_PHYSICAL_ADDRESS = UINT64;
using EFI_VIRTUAL_ADDRESS = UINT64;
using EFI_TPL = UINTN;

static_assert(sizeof(UINTN) == sizeof(void*), "x86-64 only");

// A table slot the driver never calls; kept so every later slot sits at its
// architectural offset.
using EFI_UNUSED_SERVICE = void*;

// Memory types (EFI_MEMORY_TYPE).
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiMaxMemoryType = 15,
};

enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

inline constexpr UINTN EFI_PAGE_SIZE = 4096;
inline constexpr UINTN EFI_PAGE_SHIFT = 12;
inline constexpr UINTN EfiSizeToPages(UINTN size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0 ? 1 : 0);
}

// The descriptor of one store image. The boot-time half of the variable
// service keeps descriptors of the same layout, which start-up reads.
#pragma once

#include "uefi/base.h"

struct FlashInterface;

// StoreFlags bits.
inline constexpr UINT8 StoreNonVolatile = 0x01;
inline constexpr UINT8 StoreDefaults = 0x02;
inline constexpr UINT8 StoreMayRepeat = 0x04;

struct VariableStore {
  UINT8* Begin;           // first byte of the image
  UINT64 Size;            // bytes of the image
  UINT8* GuidTableTop;    // GuidTable slot 0: Begin + Size - 16
  UINT8* UsedEnd;         // where the next record is written; bound of every validity test
  UINT8* FirstRecord;     // initially Begin + HeaderSize
  UINT16 GuidCount;       // GuidTable slots in use
  UINT16 LastWriteSize;   // bytes of the most recent write that ended at UsedEnd
  UINT8* EnumCursor;      // record this store returned last during enumeration
  UINT8 StoreFlags;
  UINT32 HeaderSize;      // offset of the first record from Begin
  FlashInterface* Interface;  // none for defaults images, which are never written
};
static_assert(sizeof(VariableStore) == 72);
static_assert(offsetof(VariableStore, Begin) == 0);
static_assert(offsetof(VariableStore, Size) == 8);
static_assert(offsetof(VariableStore, GuidTableTop) == 16);
static_assert(offsetof(VariableStore, UsedEnd) == 24);
static_assert(offsetof(VariableStore, FirstRecord) == 32);
static_assert(offsetof(VariableStore, GuidCount) == 40);
static_assert(offsetof(VariableStore, LastWriteSize) == 42);
static_assert(offsetof(VariableStore, EnumCursor) == 48);
static_assert(offsetof(VariableStore, StoreFlags) == 56);
static_assert(offsetof(VariableStore, HeaderSize) == 60);
static_assert(offsetof(VariableStore, Interface) == 64);

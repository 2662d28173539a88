// The board's settings that its setup browser shares with this driver, and
// the names of the variables and tables of its protection scheme. Kept in one
// place: the browser (and whatever plays it) must use the same values.
#pragma once

#include <array>

#include "uefi/guid.h"
#include "uefi/status.h"

// The stored form of a setup password: unit i (1 to 20) of the zero-padded
// UCS-2 password is XORed with the low 16 bits of i * ScrambleMultiplier.
inline constexpr UINT16 ScrambleMultiplier = 0x3A5B;

// The 6 bytes that unlock while no password is installed: two characters and
// a terminator, shorter than any valid password, so never one itself.
inline constexpr std::array<UINT8, 6> EmptyPasswordToken = {0x2D, 0x00, 0x2D, 0x00, 0x00, 0x00};

// --- The variable store ----------------------------------------------------------------
// After a compaction of a two-area store, later requests erase the area it
// left behind a block at a time (its header block first), so the next
// compaction only programs. The cost: the old generation of the store, which
// a recovery or `smmvar dump --area other` could read there, disappears block
// by block within a few dozen writes instead of at the next compaction.
inline constexpr bool EraseSupersededAreaAhead = true;

// --- Setup passwords -----------------------------------------------------------------
// The command variables of the setup browser; served, never stored.
inline constexpr EFI_GUID PasswordVariableGuid = MakeGuid("5855CE1B-FB8E-47E4-BC1A-39ECAA0C96CF");
// The installed passwords, in the browser's layout: user slot, admin slot,
// one byte of the browser's own.
inline constexpr EFI_GUID PasswordStoreGuid = MakeGuid("C811FA38-42C8-4579-A9BB-60E94EDDFB34");
inline constexpr UINTN PasswordSlotSize = 40;
inline constexpr UINTN PasswordMaxChars = 20;
inline constexpr UINTN PasswordMinSize = 6;  // bytes, without the terminator
inline constexpr UINTN UserSlotOffset = 0;
inline constexpr UINTN AdminSlotOffset = 40;
inline constexpr UINTN PasswordStoreReadSize = 81;
// "SaveQELKIVSetup": the browser's saved copy of the store, from byte 1 on.
inline constexpr EFI_GUID SavedPasswordStoreGuid = MakeGuid("7517573A-796D-4856-9E1C-86F033B506FA");
// The mailbox through which the boot-time side sees and changes the lock.
inline constexpr EFI_GUID NvLockMailboxGuid = MakeGuid("504AF431-3025-4D32-9FBF-E9F31855551D");
inline constexpr UINT32 NvLockMailboxAttributes = 0x02;  // boot-service access only, volatile

// --- The board's "Setup" variable -----------------------------------------------------
inline constexpr EFI_GUID BoardSetupGuid = MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
inline constexpr UINTN BoardSetupSize = 3378;
inline constexpr UINTN ProtectionSettingOffset = 3207;  // 0: setup passwords and the NV lock off

// --- Boot-services protocols whose installation drives the lock ------------------------
inline constexpr EFI_GUID NvLockOnProtocolGuid = MakeGuid("3677770F-EFB2-43B2-B8AE-B302E9604882");
inline constexpr EFI_GUID NvLockCheckProtocolGuid = MakeGuid("8C12A959-70BC-4362-B437-B80514A1916E");
inline constexpr EFI_GUID NvLockOffProtocolGuid = MakeGuid("71202EEE-5F53-40D9-AB3D-9E0C26D96657");

// --- SMM configuration-table entries ---------------------------------------------------
// 8 bytes: the address of NvLockControl.
inline constexpr EFI_GUID NvLockControlTableGuid = MakeGuid("1BD378D6-D2D6-417F-87F6-9E52F28DCB2F");
// 1 byte: the NV lock filter applies only while it is non-zero.
inline constexpr EFI_GUID ProtectionSwitchTableGuid = MakeGuid("2441822E-7E0C-4D66-8F32-C9B2EACE4003");
using NV_LOCK_CONTROL = EFI_STATUS(EFIAPI*)(UINT8 value);

// --- The setup-item service (another SMM driver's) -------------------------------------
inline constexpr EFI_GUID SetupItemServiceGuid = MakeGuid("8D4982D8-EB15-4F44-ABE9-E6075FE06B15");
using SETUP_ITEM_GET = EFI_STATUS(EFIAPI*)(UINT64* itemId, VOID** bytes, UINTN* width);
// EFI_WRITE_PROTECTED: the service did not take the value.
using SETUP_ITEM_SET = EFI_STATUS(EFIAPI*)(UINT64* itemId, VOID* bytes, UINTN width);
struct SETUP_ITEM_SERVICE {
  SETUP_ITEM_GET GetItem;
  SETUP_ITEM_SET SetItem;
};
static_assert(sizeof(SETUP_ITEM_SERVICE) == 16);
static_assert(offsetof(SETUP_ITEM_SERVICE, SetItem) == 8);

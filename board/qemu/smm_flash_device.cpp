// The flash device of QEMU's q35 board, in SMM: the variable part is a CFI
// flash of the CFI extended command set (0001) (QEMU's cfi.pflash01, one byte wide, 4 KiB
// sectors) that takes writes only from SMM (secure=on). Reads come straight
// from the mapped array; a program or an erase is one command sequence, its
// status polled, and the part is put back into read-array mode after every
// operation, failed ones included, so that nothing outside SMM ever reads a
// status byte where the array should be.
#include "board/qemu/board.h"
#include "flash/flash_device.h"
#include "uefi/smm_system_table.h"

namespace {

constexpr const char* kLog = "[smm flash]";

constexpr UINT8 CmdReadArray = 0xFF;
constexpr UINT8 CmdReadStatus = 0x70;
constexpr UINT8 CmdClearStatus = 0x50;
constexpr UINT8 CmdProgram = 0x40;
constexpr UINT8 CmdBlockErase = 0x20;
constexpr UINT8 CmdConfirm = 0xD0;

constexpr UINT8 StatusReady = 0x80;
constexpr UINT8 StatusErrors = 0x3A;  // erase, program, voltage and lock errors
constexpr UINTN PollLimit = 10000000;

struct State {
  bool WritesEnabled = false;
};
State gState;

volatile UINT8* At(UINT64 address) { return reinterpret_cast<volatile UINT8*>(address); }

bool InPart(UINT64 address, UINTN size) {
  return address >= board::VarsPartBase && size <= board::VarsPartSize &&
         address - board::VarsPartBase <= board::VarsPartSize - size;
}

// Waits for the part to finish and returns its status; the part is left in
// read-array mode with its status cleared.
UINT8 FinishOperation(UINT64 address) {
  *At(address) = CmdReadStatus;
  UINT8 status = *At(address);
  for (UINTN i = 0; (status & StatusReady) == 0 && i < PollLimit; ++i) status = *At(address);
  if ((status & StatusErrors) != 0) *At(address) = CmdClearStatus;
  *At(address) = CmdReadArray;
  return status;
}

bool Succeeded(UINT8 status) { return (status & StatusReady) != 0 && (status & StatusErrors) == 0; }

EFI_STATUS EFIAPI FlashRead(UINT64 address, UINTN size, VOID* buffer) {
  if (size == 0) return EFI_SUCCESS;
  if (buffer == nullptr || !InPart(address, size)) return EFI_INVALID_PARAMETER;
  UINT8* out = static_cast<UINT8*>(buffer);
  for (UINTN i = 0; i < size; ++i) out[i] = *At(address + i);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashErase(UINT64 address, UINTN size) {
  if (!gState.WritesEnabled) return EFI_ACCESS_DENIED;
  if (size == 0) return EFI_SUCCESS;
  if (!InPart(address, size)) return EFI_INVALID_PARAMETER;
  const UINT64 first = address & ~(board::FlashSectorSize - 1);
  const UINT64 end = address + size;
  EFI_STATUS result = EFI_SUCCESS;
  for (UINT64 block = first; block < end; block += board::FlashSectorSize) {
    *At(block) = CmdBlockErase;
    *At(block) = CmdConfirm;
    const UINT8 status = FinishOperation(block);
    bool erased = Succeeded(status);
    for (UINTN i = 0; erased && i < board::FlashSectorSize; ++i) erased = *At(block + i) == 0xFF;
    if (!erased) {
      board::Log(kLog, "erase of %x failed, status %x", block, UINT64{status});
      result = EFI_DEVICE_ERROR;
    }
  }
  return result;
}

// Programs in chunks: the old bytes are read in read-array mode, then each
// byte that clears bits gets its program cycle (the part answers with its
// status between them), then the part goes back to read-array mode and every
// byte is checked. Each byte is programmed as the AND of old and new, as NOR
// flash would store it, whatever the emulated part would do with a 1 over a 0.
constexpr UINTN ProgramChunk = 256;

EFI_STATUS EFIAPI FlashWrite(UINT64 address, UINTN size, const VOID* buffer) {
  if (!gState.WritesEnabled) return EFI_ACCESS_DENIED;
  if (size == 0) return EFI_SUCCESS;
  if (buffer == nullptr || !InPart(address, size)) return EFI_INVALID_PARAMETER;
  const UINT8* in = static_cast<const UINT8*>(buffer);
  for (UINTN done = 0; done < size; done += ProgramChunk) {
    const UINTN n = size - done < ProgramChunk ? size - done : ProgramChunk;
    const UINT64 base = address + done;
    UINT8 old[ProgramChunk];
    UINT8 wanted[ProgramChunk];
    bool programmed = false;
    UINT8 status = StatusReady;
    for (UINTN i = 0; i < n; ++i) {
      old[i] = *At(base + i);
      wanted[i] = static_cast<UINT8>(old[i] & in[done + i]);
    }
    for (UINTN i = 0; i < n && Succeeded(status); ++i) {
      // A byte whose bits are all still set where it keeps them needs no cycle.
      if (wanted[i] == old[i]) continue;
      *At(base + i) = CmdProgram;
      *At(base + i) = wanted[i];
      programmed = true;
      status = *At(base + i);
      for (UINTN k = 0; (status & StatusReady) == 0 && k < PollLimit; ++k) status = *At(base + i);
    }
    if (!programmed) continue;
    status = static_cast<UINT8>(status | (FinishOperation(base) & StatusErrors));
    bool stored = Succeeded(status);
    for (UINTN i = 0; stored && i < n; ++i) stored = *At(base + i) == wanted[i];
    if (!stored) {
      board::Log(kLog, "program of %x + %x failed, status %x", base, UINT64{n}, UINT64{status});
      return EFI_DEVICE_ERROR;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashEnableWrites() {
  gState.WritesEnabled = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FlashDisableWrites() {
  gState.WritesEnabled = false;
  return EFI_SUCCESS;
}

FlashDevice gDevice = {&FlashRead, &FlashErase, &FlashWrite, nullptr, &FlashEnableWrites, &FlashDisableWrites};

EFI_STATUS EFIAPI GetDevice(FlashDevice** device) {
  if (device == nullptr) return EFI_INVALID_PARAMETER;
  *device = &gDevice;
  return EFI_SUCCESS;
}

FlashDeviceProtocol gProtocol = {&GetDevice};

}  // namespace

extern "C" EFI_STATUS EFIAPI BoardEntry(EFI_HANDLE, EFI_SYSTEM_TABLE* systemTable) {
  EFI_GUID base2 = EFI_SMM_BASE2_PROTOCOL_GUID;
  EFI_SMM_BASE2_PROTOCOL* smmBase = nullptr;
  EFI_SMM_SYSTEM_TABLE2* smst = nullptr;
  EFI_STATUS status = systemTable->BootServices->LocateProtocol(&base2, nullptr, reinterpret_cast<VOID**>(&smmBase));
  if (!EFI_ERROR(status)) status = smmBase->GetSmstLocation(smmBase, &smst);
  if (EFI_ERROR(status) || smst == nullptr) {
    board::Log(kLog, "no SMM system table: %x", status);
    return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  }
  // Whatever command an earlier owner left pending, the part reads as its
  // array from here on.
  *At(board::VarsPartBase) = CmdReadArray;
  EFI_HANDLE handle = nullptr;
  EFI_GUID guid = FLASH_DEVICE_PROTOCOL_GUID;
  status = smst->SmmInstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &gProtocol);
  board::Log(kLog, "flash device over the pflash part at %x, %x bytes: %x", board::VarsPartBase,
             board::VarsPartSize, status);
  return status;
}

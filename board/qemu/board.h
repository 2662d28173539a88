// What the glue drivers of QEMU's q35 board share: where the variable store
// lies in the second pflash part, the board's own GUIDs, port I/O and the log
// on the debug port (QEMU's -debugcon at 0x402).
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

namespace board {

// The variable part (pflash unit 1) sits right below the 4 MiB firmware's
// code part: 0x84000 bytes at 0xFFC00000, two store areas of 0x40000 bytes
// and 0x4000 bytes that nothing uses.
inline constexpr UINT64 VarsPartBase = 0xFFC00000;
inline constexpr UINT64 VarsPartSize = 0x84000;
inline constexpr UINT64 AreaSize = 0x40000;
inline constexpr UINT64 MainAreaAddress = VarsPartBase;
inline constexpr UINT64 BackupAreaAddress = VarsPartBase + AreaSize;
inline constexpr UINT64 FlashSectorSize = 0x1000;

// The boot-time half says over this SMI channel that "NvramMailBox" is
// published; the board services then install the ready protocol, which the
// variable driver's dependency expression waits for.
inline constexpr EFI_GUID BootTimeHalfReadyHandlerGuid = MakeGuid("DA4A1287-978B-42F3-A52B-685CFB80876F");
inline constexpr EFI_GUID BootTimeHalfReadyProtocolGuid = MakeGuid("095E07E4-AAD7-4AC9-99D4-B7C7D642EF3F");

inline constexpr UINT16 DebugPort = 0x402;

inline void OutByte(UINT16 port, UINT8 value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline UINT8 InByte(UINT16 port) {
  UINT8 value;
  __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

// One log line on the debug port: the prefix, then the text and values as
// the format's % marks ask: %x a 64-bit value in hex, %s a text, %g a GUID.
// A line is written whole so the lines of the two halves do not mix.
struct LogArg {
  enum Kind { Hex, Text, Guid } kind;
  UINT64 value;
  const char* text;
  const EFI_GUID* guid;
  LogArg(UINT64 v) : kind(Hex), value(v), text(nullptr), guid(nullptr) {}
  LogArg(const char* t) : kind(Text), value(0), text(t), guid(nullptr) {}
  LogArg(const EFI_GUID* g) : kind(Guid), value(0), text(nullptr), guid(g) {}
};
void LogLine(const char* prefix, const char* format, const LogArg* args, UINTN count);

template <typename... A>
void Log(const char* prefix, const char* format, A... values) {
  const LogArg args[] = {LogArg(values)..., LogArg(UINT64{0})};
  LogLine(prefix, format, args, sizeof...(A));
}

bool SameGuid(const EFI_GUID* a, const EFI_GUID* b);

// The CRC-32 of the UEFI table headers (polynomial 0xEDB88320).
UINT32 Crc32(const void* data, UINTN size);

}  // namespace board

/*
 * Builds each log line in a stack buffer before sending it byte by byte to the debug port, and
 * supplies the GUID comparison and CRC-32, with no allocation and no state kept between calls.
 */
#include "board/qemu/board.h"

namespace board {

namespace {

struct LineBuffer {
  char bytes[200];
  UINTN used = 0;
  void Put(char c) {
    // The last byte is never filled, so a line holds at most 199 characters; the excess is
    // dropped, and with it the newline.
    if (used < sizeof bytes - 1) bytes[used++] = c;
  }
  void PutHex(UINT64 v, int digits) {
    for (int i = digits - 1; i >= 0; --i) Put("0123456789ABCDEF"[(v >> (4 * i)) & 0xF]);
  }
};

}  // namespace

void LogLine(const char* prefix, const char* format, const LogArg* args, UINTN count) {
  LineBuffer line;
  for (const char* p = prefix; *p != 0; ++p) line.Put(*p);
  line.Put(' ');
  UINTN next = 0;
  for (const char* p = format; *p != 0; ++p) {
    // A % that ends the format, or finds no argument left, is printed as it stands.
    if (*p != '%' || p[1] == 0 || next >= count) {
      line.Put(*p);
      continue;
    }
    const LogArg& a = args[next++];
    ++p;
    if (*p == 'x' && a.kind == LogArg::Hex) {
      // Leading zeros are dropped: 0x402 needs 3 digits, and 0 still prints as 0x0.
      int digits = 1;
      while (digits < 16 && (a.value >> (4 * digits)) != 0) ++digits;
      line.Put('0');
      line.Put('x');
      line.PutHex(a.value, digits);
    } else if (*p == 's' && a.kind == LogArg::Text) {
      for (const char* t = a.text; t != nullptr && *t != 0; ++t) line.Put(*t);
    } else if (*p == 'g' && a.kind == LogArg::Guid && a.guid != nullptr) {
      const EFI_GUID& g = *a.guid;
      line.PutHex(g.Data1, 8);
      line.Put('-');
      line.PutHex(g.Data2, 4);
      line.Put('-');
      line.PutHex(g.Data3, 4);
      line.Put('-');
      for (int i = 0; i < 8; ++i) {
        if (i == 2) line.Put('-');
        line.PutHex(g.Data4[i], 2);
      }
    } else {
      line.Put('?');
    }
  }
  line.Put('\n');
  for (UINTN i = 0; i < line.used; ++i) OutByte(DebugPort, static_cast<UINT8>(line.bytes[i]));
}

bool SameGuid(const EFI_GUID* a, const EFI_GUID* b) { return GuidBytesEqual(a, b); }

UINT32 Crc32(const void* data, UINTN size) {
  const UINT8* p = static_cast<const UINT8*>(data);
  UINT32 crc = 0xFFFFFFFF;
  for (UINTN i = 0; i < size; ++i) {
    crc ^= p[i];
    // The mask is all ones when the low bit is set and 0 otherwise, so the polynomial goes in
    // without a branch.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
  }
  return ~crc;
}

}  // namespace board

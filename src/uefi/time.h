// EFI_TIME as the UEFI specification lays it out.
#pragma once

#include "uefi/base.h"

// Holds a calendar date and time in 16 bytes, ordered so that each field falls on its natural
// alignment; the two pad bytes are named so that code can zero them before times are stored or
// compared as raw bytes.
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);
static_assert(offsetof(EFI_TIME, Year) == 0);
static_assert(offsetof(EFI_TIME, Month) == 2);
static_assert(offsetof(EFI_TIME, Day) == 3);
static_assert(offsetof(EFI_TIME, Hour) == 4);
static_assert(offsetof(EFI_TIME, Minute) == 5);
static_assert(offsetof(EFI_TIME, Second) == 6);
static_assert(offsetof(EFI_TIME, Pad1) == 7);
static_assert(offsetof(EFI_TIME, Nanosecond) == 8);
static_assert(offsetof(EFI_TIME, TimeZone) == 12);
static_assert(offsetof(EFI_TIME, Daylight) == 14);
static_assert(offsetof(EFI_TIME, Pad2) == 15);

// Equals 2047, outside the valid offsets of -1440 to 1440 minutes, so it cannot be mistaken for a
// real zone.
inline constexpr INT16 EFI_UNSPECIFIED_TIMEZONE = 0x07FF;

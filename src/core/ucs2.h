// UCS-2 names as the variable services pass them: NUL-terminated, and
// possibly unaligned when they come from a record or a caller's buffer, so
// every character is read through memcpy.
#pragma once

#include <cstring>

#include "uefi/base.h"

inline CHAR16 CharAt(const CHAR16* s, UINTN i) {
  CHAR16 c;
  std::memcpy(&c, reinterpret_cast<const UINT8*>(s) + i * sizeof(CHAR16), sizeof c);
  return c;
}

// Characters before the terminator.
inline UINTN Ucs2Length(const CHAR16* s) {
  UINTN n = 0;
  while (CharAt(s, n) != 0) ++n;
  return n;
}

// Characters before the terminator, looking at no more than maxChars
// characters; maxChars when no terminator lies among them.
inline UINTN Ucs2LengthBounded(const CHAR16* s, UINTN maxChars) {
  UINTN n = 0;
  while (n < maxChars && CharAt(s, n) != 0) ++n;
  return n;
}

// Exact, case-sensitive comparison up to and including the terminator.
inline bool Ucs2Equal(const CHAR16* a, const CHAR16* b) {
  for (UINTN i = 0;; ++i) {
    CHAR16 ca = CharAt(a, i);
    if (ca != CharAt(b, i)) return false;
    if (ca == 0) return true;
  }
}

inline bool IsHexDigit(CHAR16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// How a name stands to a numbered pattern such as "Boot****" or "Boot####":
// its last four characters stand for four hexadecimal digits of either case.
// The attribute rules and the variable properties both match through this,
// so a name that one treats as a boot option the other does too.
enum class NumberedMatch {
  Other,      // another length, or the characters before the digits differ
  BadDigits,  // the pattern's name, but a digit position holds no hexadecimal digit
  Match,
};
inline NumberedMatch MatchNumberedName(const CHAR16* pattern, const CHAR16* name) {
  const UINTN length = Ucs2Length(pattern);
  if (length < 4 || Ucs2LengthBounded(name, length + 1) != length) return NumberedMatch::Other;
  for (UINTN i = 0; i + 4 < length; ++i)
    if (CharAt(name, i) != CharAt(pattern, i)) return NumberedMatch::Other;
  for (UINTN i = length - 4; i < length; ++i)
    if (!IsHexDigit(CharAt(name, i))) return NumberedMatch::BadDigits;
  return NumberedMatch::Match;
}

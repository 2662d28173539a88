// Text forms the tool reads and prints: GUIDs and the names of well-known
// namespaces, attribute sets, numbers, hex data, UCS-2 names, hex dumps, and
// the decoding of variable data that obviously is a string or a u16 list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/guid.h"

namespace smmvar {

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" (either case, braces allowed) or the
// name of a well-known namespace ("global", "GlobalVariable", ...).
std::optional<EFI_GUID> ParseGuid(const std::string& text);
std::string FormatGuid(const EFI_GUID& guid);
// The name of a well-known namespace, or empty.
std::string GuidNamespaceName(const EFI_GUID& guid);
// The namespace names ParseGuid accepts, for the help text.
std::string GuidNamespaceHelp();

// "0x7", "7", or names joined by '|' or ',' (NV BS RT HR AT TA AW, either case).
std::optional<std::uint32_t> ParseAttributes(const std::string& text);
// "NV|BS|RT"; unknown high bits as hex; "-" for none.
std::string FormatAttributes(std::uint32_t attributes);

// A decimal number or a 0x-prefixed hex number, nothing else.
std::optional<std::uint64_t> ParseNumber(const std::string& text);
std::string Hex(std::uint64_t value, int digits = 0);

// Pairs of hex digits, with any of the separators between pairs and a
// leading "0x". Empty on success means no data. error receives why it
// failed. The command line's --data takes spaces and ':'; a defaults file
// also '-'.
inline constexpr const char* kDataSeparators = " \t:";
std::optional<std::vector<std::uint8_t>> ParseHexData(const std::string& text, std::string* error,
                                                      const char* separators = kDataSeparators);
std::string HexString(std::span<const std::uint8_t> data);

// UTF-8 <-> UCS-2 names. Characters beyond the basic multilingual plane
// are a surrogate pair of code units, both ways; UTF-8 that encodes a
// surrogate itself is refused. A lone surrogate unit has no UTF-8 form:
// Ucs2ToUtf8 gives U+FFFD for it (NameForPeople and Ucs2Hex keep it).
std::optional<std::u16string> Utf8ToUcs2(const std::string& text);
std::string Ucs2ToUtf8(const std::u16string& text);
bool HasLoneSurrogate(const std::u16string& text);
// A name for the terminal: controls escaped (EscapeControls), a lone
// surrogate as \uXXXX.
std::string NameForPeople(const std::u16string& name);
// Code units as hex, four digits each ("0041D83DDE00"), and back (spaces
// and ':' allowed between digits): any name, whatever its units.
std::string Ucs2Hex(const std::u16string& text);
std::optional<std::u16string> ParseUcs2Hex(const std::string& text);

// The text without a UTF-8 byte-order mark in front.
std::string WithoutByteOrderMark(const std::string& text);

// For text meant for people: control characters (and the backslash) escaped
// as \xNN, so a name shows what it holds and cannot move the terminal.
// keepBackslash: for text whose backslashes are its own (a file path).
std::string EscapeControls(const std::string& text, bool keepBackslash = false);

// ASCII bytes followed by one NUL; UCS-2 code units followed by a NUL unit.
std::vector<std::uint8_t> AsciiZ(const std::string& text);
std::vector<std::uint8_t> Ucs2Z(const std::u16string& text);

// Offset, sixteen hex bytes, their printable ASCII.
std::string HexDump(std::span<const std::uint8_t> data, std::uint64_t baseOffset = 0);

// What variable data obviously is.
enum class DataKind { Binary, Ascii, Ucs2, U16List, U16, Empty };
struct DecodedData {
  DataKind Kind = DataKind::Binary;
  std::string Text;                   // the string, or the list / number as text
  std::vector<std::uint16_t> Values;  // U16List and U16
};
// The name helps where the size alone does not tell ("BootOrder" is a list of
// u16, "Timeout" a u16).
DecodedData DecodeData(const std::u16string& name, const EFI_GUID& guid, std::span<const std::uint8_t> data);
const char* DataKindName(DataKind kind);

// Splits a line into words: blanks separate, "..." and '...' quote, a
// backslash escapes the next character, '#' starts a comment outside quotes.
// Returns false (with error) on an unterminated quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words, std::string* error);

}  // namespace smmvar

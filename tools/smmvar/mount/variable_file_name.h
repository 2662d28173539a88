// The file name of a variable in the mount: "Name-guid", the name in UTF-8
// and the GUID in lower case, as the OS's variable file system names them.
//
// A name a file name cannot carry is shown escaped rather than dropped: a
// '/' or a surrogate code unit (which UTF-8 cannot hold) becomes "%uXXXX"
// (four upper-case hex digits of the UCS-2 unit), and in an escaped name
// every '%' is escaped too, so the form reads back to exactly one name. A
// name that holds "%u" or "%h" is escaped as well, so that no plain name
// reads as an escaped one. A file name longer than a directory entry holds
// (255 bytes) keeps the front of its escaped name and ends it in "%h" and
// 32 hex digits of the SHA-256 of the whole name; such a name is found by
// its hash, since it cannot be read back.
#pragma once

#include <optional>
#include <string>

#include "uefi/guid.h"

namespace smmvar {

inline constexpr std::size_t kMaxFileNameBytes = 255;

std::string VariableFileName(const std::u16string& name, const EFI_GUID& guid);

struct ParsedFileName {
  EFI_GUID Guid{};
  // The variable's name; empty when the file name is a hashed one (Hashed).
  std::u16string Name;
  // The name is too long to show: find the variable whose file name equals
  // the one given.
  bool Hashed = false;
};

// The variable a file name names, when it is one this mount shows (the
// canonical form only, so each variable has one file name); nullopt for any
// other name.
std::optional<ParsedFileName> ParseVariableFileName(const std::string& fileName);

}  // namespace smmvar

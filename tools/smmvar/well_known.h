// Namespaces and variables the tool knows by name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "uefi/guid.h"

namespace smmvar {

struct WellKnownNamespace {
  EFI_GUID Guid;
  const char* Name;   // printed beside the GUID
  const char* Alias;  // short form accepted by --guid
};

inline constexpr EFI_GUID kGlobalNamespace = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
inline constexpr EFI_GUID kImageSecurityNamespace = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
inline constexpr EFI_GUID kDefaultsNamespace = MakeGuid("4599D26F-1A11-49B8-B91F-858745CFF824");
// The tool's own namespace: the filler variables of a reclaim live here.
inline constexpr EFI_GUID kToolNamespace = MakeGuid("6D6D7661-7274-4F6F-8C21-A47F3B0E5D19");

std::span<const WellKnownNamespace> WellKnownNamespaces();

// The attributes (APPEND_WRITE aside) that the driver requires of a variable
// of the global namespace: the UEFI-defined names and the Boot####-like
// patterns; none for a name it does not define.
std::optional<std::uint32_t> GlobalVariableAttributes(const std::u16string& name);
// By GUID, or by name or alias (either case); null when unknown.
const WellKnownNamespace* FindNamespace(const EFI_GUID& guid);
const WellKnownNamespace* FindNamespace(const std::string& nameOrAlias);

}  // namespace smmvar

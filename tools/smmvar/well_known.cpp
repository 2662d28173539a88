/*
 * Holds a fixed table of namespaces and looks entries up by GUID or by name; results point into
 * that table, so they stay valid for the whole run and must not be freed, and a miss gives
 * nullptr.
 */
#include "tools/smmvar/well_known.h"

#include <cctype>

namespace smmvar {

namespace {

// Lookups return the first match, so keep GUIDs, names and aliases unique across the rows.
constexpr WellKnownNamespace kNamespaces[] = {
    {kGlobalNamespace, "GlobalVariable", "global"},
    {MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F"), "ImageSecurityDatabase", "db"},
    {MakeGuid("414E6BDD-E47B-47CC-B244-BB61020CF516"), "HardwareErrorVariable", "hwerr"},
    {kDefaultsNamespace, "Defaults", "defaults"},
    {MakeGuid("E20939BE-32D4-41BE-A150-897F85D49829"), "MemoryOverwriteControl", "mor"},
    {MakeGuid("BB983CCF-151D-40E1-A07B-4A17BE168292"), "MemoryOverwriteControlLock", "morlock"},
    {MakeGuid("5A3E2C71-9B4D-4E8F-A6C2-7D1B0E9F3A58"), "BoardSetup", "setup"},
    {MakeGuid("45AC8863-E3FA-4A38-A23C-00BCD10CBD50"), "VariableService", "varservice"},
    {kToolNamespace, "SmmvarTool", "tool"},
};

// Compares whole words without regard to case: "global" does not match "GlobalVariable", because b
// still has characters left when a ends. The casts keep negative char values out of tolower.
bool SameWord(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && b[i] == 0;
}

}  // namespace

std::span<const WellKnownNamespace> WellKnownNamespaces() { return kNamespaces; }

const WellKnownNamespace* FindNamespace(const EFI_GUID& guid) {
  for (const WellKnownNamespace& ns : kNamespaces)
    if (ns.Guid == guid) return &ns;
  return nullptr;
}

const WellKnownNamespace* FindNamespace(const std::string& nameOrAlias) {
  for (const WellKnownNamespace& ns : kNamespaces)
    if (SameWord(nameOrAlias, ns.Name) || SameWord(nameOrAlias, ns.Alias)) return &ns;
  return nullptr;
}

}  // namespace smmvar

#include "tools/smmvar/well_known.h"

#include <algorithm>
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

std::optional<std::uint32_t> GlobalVariableAttributes(const std::u16string& name) {
  struct Row {
    const char16_t* Name;
    std::uint32_t Attributes;
  };
  static constexpr Row kRows[] = {
      {u"LangCodes", 0x06},         {u"HwErrRecSupport", 0x07}, {u"Lang", 0x07},
      {u"OsIndicationsSupported", 0x06}, {u"Timeout", 0x07},    {u"OsIndications", 0x07},
      {u"PlatformLangCodes", 0x06}, {u"SetupMode", 0x06},       {u"PlatformLang", 0x07},
      {u"KEK", 0x27},               {u"ConIn", 0x07},           {u"PK", 0x27},
      {u"ConOut", 0x07},            {u"SignatureSupport", 0x06}, {u"ErrOut", 0x07},
      {u"SecureBoot", 0x06},        {u"ConInDev", 0x06},        {u"KEKDefault", 0x06},
      {u"ConOutDev", 0x06},         {u"PKDefault", 0x06},       {u"ErrOutDev", 0x06},
      {u"dbDefault", 0x06},         {u"BootOrder", 0x07},       {u"dbxDefault", 0x06},
      {u"BootNext", 0x07},          {u"dbtDefault", 0x06},      {u"BootCurrent", 0x06},
      {u"VendorKeys", 0x06},        {u"BootOptionSupport", 0x06}, {u"dbrDefault", 0x06},
      {u"DriverOrder", 0x07},       {u"OsRecoveryOrder", 0x27}, {u"SysPrepOrder", 0x07},
      {u"AuditMode", 0x06},         {u"DeployedMode", 0x06},
  };
  for (const Row& r : kRows)
    if (name == r.Name) return r.Attributes;
  static constexpr Row kPatterns[] = {
      {u"Boot", 0x07}, {u"Driver", 0x07}, {u"Key", 0x07}, {u"SysPrep", 0x07}, {u"PlatformRecovery", 0x06}};
  auto hex = [](char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); };
  for (const Row& p : kPatterns) {
    const std::u16string prefix = p.Name;
    if (name.size() == prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), hex))
      return p.Attributes;
  }
  return std::nullopt;
}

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

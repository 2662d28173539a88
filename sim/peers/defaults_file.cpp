#include "sim/peers/defaults_file.h"

#include <algorithm>
#include <stdexcept>

#include "sim/flash/store_image_builder.h"
#include "uefi/attributes.h"

namespace sim {

namespace {

constexpr std::uint32_t kImpliedAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr std::uint32_t kAuthBits =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr std::uint32_t kCarriedAttributes =
    kImpliedAttributes | EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD | kAuthBits;

NvarRecord RecordOf(const DefaultVariable& v, const DefaultsImageOptions& options, std::uint8_t guidIndex) {
  if ((v.Attributes & kImpliedAttributes) != kImpliedAttributes || (v.Attributes & ~kCarriedAttributes) != 0)
    throw std::invalid_argument("a defaults image cannot carry these attributes");
  if (v.Name.empty()) throw std::invalid_argument("a default variable needs a name");
  NvarRecord r = options.IndexedGuids ? NvarRecord::Head(v.Name, guidIndex) : NvarRecord::Head(v.Name, v.Guid);
  r.Data(v.Data);
  r.Form(v.Form);
  if (v.Attributes & EFI_VARIABLE_RUNTIME_ACCESS) r.Runtime();
  if (v.Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) r.HardwareError();
  if (v.Attributes & kAuthBits)
    r.AuthHeadTrailer(static_cast<std::uint8_t>(v.Attributes & kAuthBits), 0, std::array<std::uint8_t, 32>{});
  if (options.Checksums) r.Checksum(true);
  return r;
}

std::vector<std::uint8_t> Bytes(const char* text, bool terminator) {
  std::vector<std::uint8_t> out(text, text + std::char_traits<char>::length(text));
  if (terminator) out.push_back(0);
  return out;
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Device-path nodes: type, subtype, u16 length, then the node's fields.
void AcpiNode(std::vector<std::uint8_t>& out, std::uint32_t hid, std::uint32_t uid) {
  out.insert(out.end(), {0x02, 0x01, 12, 0});
  PutU32(out, hid);
  PutU32(out, uid);
}
void PciNode(std::vector<std::uint8_t>& out, std::uint8_t device, std::uint8_t function) {
  out.insert(out.end(), {0x01, 0x01, 6, 0, function, device});
}
void EndNode(std::vector<std::uint8_t>& out) { out.insert(out.end(), {0x7F, 0xFF, 4, 0}); }

// EISA identifiers as ACPI device-path HIDs: the compressed "PNP" in the low
// word, the product number in the high one.
constexpr std::uint32_t EisaPnp(std::uint16_t product) { return 0x41D0u | (static_cast<std::uint32_t>(product) << 16); }

}  // namespace

std::vector<std::uint8_t> BuildDefaultsImage(const std::vector<DefaultVariable>& variables,
                                             const DefaultsImageOptions& options) {
  std::vector<EFI_GUID> guids;
  std::vector<NvarRecord> records;
  std::size_t size = 0;
  for (const DefaultVariable& v : variables) {
    std::uint8_t index = 0;
    if (options.IndexedGuids) {
      auto it = std::find(guids.begin(), guids.end(), v.Guid);
      if (it == guids.end()) {
        if (guids.size() == 256) throw std::invalid_argument("a GuidTable holds at most 256 GUIDs");
        guids.push_back(v.Guid);
        it = guids.end() - 1;
      }
      index = static_cast<std::uint8_t>(it - guids.begin());
    }
    records.push_back(RecordOf(v, options, index));
    size += records.back().Length();
  }
  StoreImageBuilder image(size + 16 * guids.size());
  for (const NvarRecord& r : records) image.Append(r);
  for (std::size_t i = 0; i < guids.size(); ++i) image.PutGuid(static_cast<std::uint8_t>(i), guids[i]);
  return image.Image();
}

std::vector<std::uint8_t> BuildDefaultsFile(const std::vector<DefaultVariable>& stdDefaults,
                                            const std::vector<DefaultVariable>& mfgDefaults,
                                            const DefaultsFileOptions& options) {
  std::vector<DefaultVariable> outer;
  constexpr std::uint32_t kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (options.WithStd)
    outer.push_back({kStdDefaultsName, kDefaultsVariableGuid, kAttributes, BuildDefaultsImage(stdDefaults, options.Inner)});
  if (options.WithMfg)
    outer.push_back({kMfgDefaultsName, kDefaultsVariableGuid, kAttributes, BuildDefaultsImage(mfgDefaults, options.Inner)});
  return BuildDefaultsImage(outer, options.Outer);
}

std::vector<std::uint8_t> BuiltInSetupData() {
  std::vector<std::uint8_t> data(kBuiltInSetupSize);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 37 + 11) ^ (i >> 3));
  return data;
}

std::vector<std::uint8_t> BuiltInConOutPath() {
  std::vector<std::uint8_t> path;
  AcpiNode(path, EisaPnp(0x0A03), 0);  // PciRoot(0)
  PciNode(path, 0x02, 0x00);           // the integrated graphics
  path.insert(path.end(), {0x02, 0x03, 8, 0});
  PutU32(path, 0x80010100);            // AcpiAdr: the first display output
  EndNode(path);
  return path;
}

std::vector<std::uint8_t> BuiltInConInPath() {
  std::vector<std::uint8_t> path;
  AcpiNode(path, EisaPnp(0x0A03), 0);  // PciRoot(0)
  PciNode(path, 0x1F, 0x00);           // the LPC bridge
  AcpiNode(path, EisaPnp(0x0303), 0);  // the PS/2 keyboard behind it
  EndNode(path);
  return path;
}

std::vector<DefaultVariable> BuiltInStdDefaults() {
  return {
      {u"Timeout", kGlobalVariableGuid, 0x7, {0x05, 0x00}},
      {u"Lang", kGlobalVariableGuid, 0x7, Bytes("eng", true)},
      {u"PlatformLang", kGlobalVariableGuid, 0x7, Bytes("en-US", true)},
      {u"ConOut", kGlobalVariableGuid, 0x7, BuiltInConOutPath()},
      {u"ConIn", kGlobalVariableGuid, 0x7, BuiltInConInPath()},
      {u"Setup", kBuiltInSetupGuid, 0x7, BuiltInSetupData()},
  };
}

std::vector<DefaultVariable> BuiltInMfgDefaults() {
  std::vector<std::uint8_t> setup = BuiltInSetupData();
  setup[0] = static_cast<std::uint8_t>(~setup[0]);
  return {
      {u"Timeout", kGlobalVariableGuid, 0x7, {0x00, 0x00}},
      {u"Setup", kBuiltInSetupGuid, 0x7, std::move(setup)},
  };
}

std::vector<std::uint8_t> BuiltInDefaultsFile() { return BuildDefaultsFile(BuiltInStdDefaults(), BuiltInMfgDefaults()); }

}  // namespace sim

// The defaults file of a firmware build: a store image (no header) holding
// "StdDefaults" and "MfgDefaults" under the defaults GUID, whose data are
// themselves store images of the default variables. Composed with the
// independent image builder, so the driver's defaults handling can be tested
// against bytes it did not produce. Also the board's built-in default set.
//
//   auto file = sim::BuildDefaultsFile(sim::BuiltInStdDefaults(), sim::BuiltInMfgDefaults());
//   config.FirmwareVolumes.push_back(sim::DefaultsVolume(file));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/flash/store_image_builder.h"
#include "uefi/guid.h"

namespace sim {

inline constexpr EFI_GUID kGlobalVariableGuid = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
// The vendor GUID of the built-in "Setup" default.
inline constexpr EFI_GUID kBuiltInSetupGuid = MakeGuid("5A3E2C71-9B4D-4E8F-A6C2-7D1B0E9F3A58");
inline constexpr char16_t kStdDefaultsName[] = u"StdDefaults";
inline constexpr char16_t kMfgDefaultsName[] = u"MfgDefaults";
inline constexpr std::size_t kBuiltInSetupSize = 400;

struct DefaultVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  // UEFI attributes. A defaults image implies NON_VOLATILE and
  // BOOTSERVICE_ACCESS, so both must be set; RUNTIME_ACCESS,
  // HARDWARE_ERROR_RECORD and the two authentication bits are carried by the
  // record. Anything else cannot be expressed and is refused.
  std::uint32_t Attributes = 0x7;
  std::vector<std::uint8_t> Data;
  // How the record stores the name: one byte per character where every
  // character fits (the driver's own form), or UCS-2 as other producers may.
  NameForm Form = NameForm::Auto;
};

struct DefaultsImageOptions {
  // Records name their GUID by a one-byte GuidTable index (the table at the
  // image's top) instead of carrying it inline.
  bool IndexedGuids = false;
  // Records carry a trailer with a correct checksum.
  bool Checksums = false;
};

struct DefaultsFileOptions {
  DefaultsImageOptions Inner;  // the images of default variables
  DefaultsImageOptions Outer;  // the file's own records
  bool WithStd = true;         // leave "StdDefaults" out when false
  bool WithMfg = true;         // leave "MfgDefaults" out when false
};

// A store image holding one live record per variable, in list order, sized
// exactly to its records (and GuidTable). Throws std::invalid_argument for
// attributes a defaults image cannot carry, or more than 256 GUIDs with
// IndexedGuids, and std::length_error for a record above the format's size.
std::vector<std::uint8_t> BuildDefaultsImage(const std::vector<DefaultVariable>& variables,
                                             const DefaultsImageOptions& options = {});

// The defaults file's contents: "StdDefaults" and "MfgDefaults" under the
// defaults GUID (attributes NON_VOLATILE | BOOTSERVICE_ACCESS), their data the
// images of the two lists. Throws as BuildDefaultsImage.
std::vector<std::uint8_t> BuildDefaultsFile(const std::vector<DefaultVariable>& stdDefaults,
                                            const std::vector<DefaultVariable>& mfgDefaults,
                                            const DefaultsFileOptions& options = {});

// The board's standard defaults: "Timeout" (u16 5), "Lang" ("eng"),
// "PlatformLang" ("en-US"), "ConOut" and "ConIn" device paths (all under the
// global GUID, attributes 7), and a kBuiltInSetupSize-byte "Setup" under
// kBuiltInSetupGuid, attributes 7. Deterministic.
std::vector<DefaultVariable> BuiltInStdDefaults();
// The manufacturing defaults: "Timeout" 0 and a "Setup" that differs from the
// standard one in its first byte.
std::vector<DefaultVariable> BuiltInMfgDefaults();
// BuildDefaultsFile of the two built-in sets.
std::vector<std::uint8_t> BuiltInDefaultsFile();

// The built-in "Setup" blob: byte i is a fixed function of i.
std::vector<std::uint8_t> BuiltInSetupData();
// Device paths: PciRoot(0)/Pci(2,0)/AcpiAdr(0x80010100) and
// PciRoot(0)/Pci(0x1F,0)/Acpi(PNP0303,0), each with its end node.
std::vector<std::uint8_t> BuiltInConOutPath();
std::vector<std::uint8_t> BuiltInConInPath();

}  // namespace sim

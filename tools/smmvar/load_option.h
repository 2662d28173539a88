// Load options (Boot####, Driver####, SysPrep####, PlatformRecovery####) as a
// user of the OS's boot manager tools reads them: attributes, description,
// the device path in the UEFI device-path-to-text forms, optional data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace smmvar {

struct LoadOptionView {
  std::string Problem;  // why it is not a well-formed load option; empty when it is
  std::uint32_t Attributes = 0;
  std::u16string Description;
  std::string DevicePath;  // text, one instance after another joined by ','
  std::vector<std::uint8_t> OptionalData;
};

// Whether a variable of the global namespace is a load option by its name.
bool IsLoadOptionName(const std::u16string& name);
LoadOptionView DecodeLoadOption(std::span<const std::uint8_t> data);
// The text of a device path; *problem says where it stops being one.
std::string DevicePathText(std::span<const std::uint8_t> path, std::string* problem);
// "active, hidden, category app" and the like.
std::string LoadOptionAttributesText(std::uint32_t attributes);

// ACPI nodes with a text form of their own, NAME(UID), by their EISA id.
struct AcpiForm {
  std::uint32_t Hid;
  const char* Name;
};
inline constexpr AcpiForm kAcpiForms[] = {
    {0x0A0341D0, "PciRoot"}, {0x0A0841D0, "PcieRoot"}, {0x060441D0, "Floppy"},
    {0x030141D0, "Keyboard"}, {0x050141D0, "Serial"},  {0x040141D0, "ParallelPort"},
};
// The device types of a BBS node's text, by number from 1.
inline constexpr const char* kBbsTypes[] = {"Floppy", "HD", "CDROM", "PCMCIA", "USB", "Network"};

}  // namespace smmvar

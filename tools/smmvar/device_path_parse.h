// Device paths from their text: the UEFI device-path-to-text forms that
// DevicePathText (load_option.h) prints, read back into the binary nodes,
// so that text -> binary -> text gives the same text.
//
//   PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,<guid>,0x800,0x100000)/\EFI\BOOT\BOOTX64.EFI
//
// Nodes are separated by '/', instances by ','; the end nodes are implied.
// A node is NAME(ARGS) or a file path (text without '(' and ')' unless it
// starts with '\', taken as it stands up to the next '/' or ','). Numbers
// are decimal or hex with 0x. Unknown nodes are written in the standard
// fallback forms: Path(TYPE,SUBTYPE,HEX), HardwarePath(SUBTYPE,HEX),
// AcpiPath, Msg, MediaPath, BbsPath.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace smmvar {

// The device path's bytes, End node included; nullopt with *error naming
// the node (its number and text) and the character (counted from 1) at
// which the text stops being a device path.
std::optional<std::vector<std::uint8_t>> ParseDevicePathText(const std::string& text, std::string* error);

}  // namespace smmvar

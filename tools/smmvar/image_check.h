// What the image holds, read without trusting its headers, beside what the
// driver serves from it: a damaged volume header, a layout forced on the
// image or a truncated copy can have the driver start a fresh store (or read
// the wrong one) while the records are still in the file, and the first
// write would then destroy them. The tool warns about such an image on every
// command and refuses to write it unless told to (--force).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/smmvar/machine.h"
#include "uefi/guid.h"

namespace smmvar {

// A store area found by its store file's header at a 4 KiB boundary, even
// where the firmware volume header around it is damaged; its size comes from
// the file header (the area is the volume the file fills).
struct FoundArea {
  std::uint64_t Offset = 0;
  std::uint64_t Size = 0;
  std::uint32_t FileOffset = 0;  // of the store file's header within the area
  std::uint8_t State = 0x20;
  std::string HeaderProblem;  // what is wrong with its volume header, empty when nothing
};
std::vector<FoundArea> FindAreasLeniently(std::span<const std::uint8_t> image);

// Why the image is a truncated copy (a store area runs past its end), or
// empty when it is not one.
std::string TruncationProblem(std::span<const std::uint8_t> image);

struct UnservedVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  std::string Why;
};
struct UnservedReport {
  std::vector<UnservedVariable> Variables;
  std::string Cause;  // about the area, one sentence
};
// The live variables of the store the image holds (the area its states make
// current) that the booted driver does not serve, or serves from another
// area with other data.
UnservedReport FindUnservedVariables(std::span<const std::uint8_t> imageAsRead, Machine& machine);

}  // namespace smmvar

// A reader of firmware files (FFS) written for the tests, from the published
// layouts of the firmware file system: the 24-byte file header, its two
// checksums and state, the common section headers, and dependency
// expressions. It stands where a firmware-image extraction tool would, so the
// packed driver is checked without one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fwfile {

inline constexpr std::uint8_t kFileTypeSmm = 0x0A;
inline constexpr std::uint8_t kSectionPe32 = 0x10;
inline constexpr std::uint8_t kSectionUserInterface = 0x15;
inline constexpr std::uint8_t kSectionSmmDepex = 0x1C;

using Guid = std::array<std::uint8_t, 16>;  // as EFI_GUID lays it out

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" in EFI_GUID byte order.
Guid GuidFromText(const std::string& text);

struct Section {
  std::uint8_t Type = 0;
  std::size_t Offset = 0;  // of the section header in the file
  std::vector<std::uint8_t> Data;  // after the header
};

struct File {
  Guid Name{};
  std::uint8_t Type = 0;
  std::uint8_t Attributes = 0;
  std::uint8_t State = 0;  // as a volume of erase polarity 0 reads it
  std::vector<Section> Sections;

  // The sections of one type.
  std::vector<const Section*> OfType(std::uint8_t type) const;
};

// Reads one file of a volume with the given erase polarity. Returns nothing
// and says why in *error when the header checksum, the file checksum (or its
// fixed value), the size, the state or a section header is wrong.
std::optional<File> ReadFile(const std::vector<std::uint8_t>& bytes, bool erasePolarity, std::string* error);

// The UCS-2 name of a user-interface section; nothing when it is not
// NUL-terminated where the section ends.
std::optional<std::u16string> UserInterfaceName(const Section& section);

// The protocols a dependency expression requires when it is PUSH GUID
// sequences joined by AND (or TRUE), ended by END with nothing after it;
// nothing when the expression is malformed or says anything else.
std::optional<std::vector<Guid>> RequiredProtocols(const Section& section);

}  // namespace fwfile

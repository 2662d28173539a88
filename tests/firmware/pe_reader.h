// A reader of PE32+ images written for the tests, from the published layout
// of the PE/COFF format: DOS stub, COFF file header, optional header, data
// directories, section table and base relocations. It checks what a firmware
// loader needs of an SMM driver image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pe {

inline constexpr std::uint16_t kMachineX64 = 0x8664;
inline constexpr std::uint16_t kMagicPe32Plus = 0x20B;
inline constexpr std::uint16_t kSubsystemBootServiceDriver = 11;  // what PI gives SMM drivers
inline constexpr std::uint16_t kFileRelocsStripped = 0x0001;
inline constexpr std::uint16_t kFileExecutableImage = 0x0002;
inline constexpr std::uint32_t kSectionExecute = 0x20000000;
inline constexpr std::uint32_t kSectionRead = 0x40000000;
inline constexpr std::uint32_t kSectionWrite = 0x80000000;

// Data directory slots.
enum Directory : unsigned {
  kExportDirectory = 0,
  kImportDirectory = 1,
  kBaseRelocationDirectory = 5,
  kTlsDirectory = 9,
  kImportAddressTable = 12,
  kDelayImportDirectory = 13,
};

struct Section {
  std::string Name;
  std::uint32_t VirtualSize = 0;
  std::uint32_t VirtualAddress = 0;
  std::uint32_t RawSize = 0;
  std::uint32_t RawOffset = 0;
  std::uint32_t Characteristics = 0;
};

struct DataDirectory {
  std::uint32_t Rva = 0;
  std::uint32_t Size = 0;
};

struct Image {
  std::uint16_t Machine = 0;
  std::uint16_t FileCharacteristics = 0;
  std::uint16_t Magic = 0;
  std::uint32_t EntryPoint = 0;
  std::uint64_t ImageBase = 0;
  std::uint32_t SizeOfImage = 0;
  std::uint32_t SizeOfHeaders = 0;
  std::uint16_t Subsystem = 0;
  std::vector<DataDirectory> Directories;
  std::vector<Section> Sections;
  // The RVA of every DIR64 fixup of the base-relocation blocks.
  std::vector<std::uint32_t> Fixups;
  // The image's bytes, for reading what the fixups point at.
  std::vector<std::uint8_t> Bytes;

  const Section* SectionAt(std::uint32_t rva) const;
  // The 8 bytes at an RVA, when a section holds them in the file.
  std::optional<std::uint64_t> ReadU64At(std::uint32_t rva) const;
};

// Parses an image. Returns nothing and says why in *error when the bytes are
// not a well-formed PE32+ image (truncated headers, tables outside the file,
// a relocation block that runs off its directory).
std::optional<Image> Parse(const std::vector<std::uint8_t>& bytes, std::string* error);

// What a firmware loader would refuse in an SMM driver image, one line each:
// wrong machine, format or subsystem, an entry point other than the expected
// RVA or outside executable code, any import, no base relocations, a fixup
// that does not hold an address inside the image, thread-local data or
// start-up constructors that nothing would run. Empty: the image is sound.
std::vector<std::string> CheckSmmDriverImage(const Image& image, std::uint32_t expectedEntry);

}  // namespace pe

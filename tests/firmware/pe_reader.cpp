/*
 * Turns raw file bytes into an Image and then judges it as an SMM driver. Parse checks each table
 * against the file size before reading it, in the order headers, sections, relocations, because
 * the relocation directory is found by its RVA and so needs the sections. CheckSmmDriverImage
 * works on the parsed result alone and reads fixup targets back through ReadU64At. Parse stops at
 * its first error, while the checks gather their findings in a list.
 */
#include "firmware/pe_reader.h"

#include <cstring>

namespace pe {
namespace {

// Little-endian, put together byte by byte so that neither alignment nor host order matters. There
// is no bounds check: call Fits first.
std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint32_t>(U16(b, at)) | (static_cast<std::uint32_t>(U16(b, at + 2)) << 16);
}
std::uint64_t U64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint64_t>(U32(b, at)) | (static_cast<std::uint64_t>(U32(b, at + 4)) << 32);
}

constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kOptionalFixedSize = 112;  // PE32+ optional header up to the data directories
constexpr std::size_t kSectionHeaderSize = 40;
constexpr unsigned kRelocationAbsolute = 0;
constexpr unsigned kRelocationDir64 = 10;

// Subtracting from the size, once at is known to be within it, avoids the wrap that at + size
// could have.
bool Fits(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t size) {
  return at <= b.size() && size <= b.size() - at;
}

// The file offset of `size` bytes at an RVA, when one section holds them in the file.
std::optional<std::size_t> FileOffset(const Image& image, std::uint32_t rva, std::uint32_t size) {
  const Section* s = image.SectionAt(rva);
  if (s == nullptr) return std::nullopt;
  const std::uint64_t inSection = rva - s->VirtualAddress;
  // Bytes past RawSize exist only in memory, as zero fill, and have no file offset. With RawSize
  // 0x200, 8 bytes at 0x1F8 fit and at 0x1F9 do not.
  if (inSection + size > s->RawSize) return std::nullopt;
  const std::uint64_t at = s->RawOffset + inSection;
  if (!Fits(image.Bytes, at, size)) return std::nullopt;
  return at;
}

}  // namespace

const Section* Image::SectionAt(std::uint32_t rva) const {
  for (const Section& s : Sections) {
    // The larger size counts, so a zero-filled tail and file padding both belong to the section.
    // Where ranges overlap, the first in table order wins.
    const std::uint32_t span = s.VirtualSize > s.RawSize ? s.VirtualSize : s.RawSize;
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < span) return &s;
  }
  return nullptr;
}

std::optional<std::uint64_t> Image::ReadU64At(std::uint32_t rva) const {
  auto at = FileOffset(*this, rva, 8);
  if (!at) return std::nullopt;
  return U64(Bytes, *at);
}

// Writes *error only on failure. The Image takes its own copy of the bytes, so it may outlive b.
std::optional<Image> Parse(const std::vector<std::uint8_t>& b, std::string* error) {
  auto fail = [&](const char* why) {
    *error = why;
    return std::optional<Image>{};
  };
  if (!Fits(b, 0, 0x40) || b[0] != 'M' || b[1] != 'Z') return fail("no DOS header");
  const std::size_t pe = U32(b, 0x3C);
  if (!Fits(b, pe, 4 + kCoffHeaderSize) || std::memcmp(&b[pe], "PE\0\0", 4) != 0) return fail("no PE signature");
  const std::size_t coff = pe + 4;
  Image image;
  image.Bytes = b;
  image.Machine = U16(b, coff);
  const unsigned sectionCount = U16(b, coff + 2);
  const std::size_t optionalSize = U16(b, coff + 16);
  image.FileCharacteristics = U16(b, coff + 18);
  const std::size_t opt = coff + kCoffHeaderSize;
  if (optionalSize < kOptionalFixedSize || !Fits(b, opt, optionalSize)) return fail("optional header truncated");
  image.Magic = U16(b, opt);
  if (image.Magic != kMagicPe32Plus) return fail("not a PE32+ optional header");
  image.EntryPoint = U32(b, opt + 16);
  image.ImageBase = U64(b, opt + 24);
  image.SizeOfImage = U32(b, opt + 56);
  image.SizeOfHeaders = U32(b, opt + 60);
  image.Subsystem = U16(b, opt + 68);
  const std::uint32_t directoryCount = U32(b, opt + 108);
  // Dividing the space left, not multiplying the count, keeps a huge count from wrapping: an
  // optional header of 240 bytes leaves 128, room for 16.
  if (directoryCount > (optionalSize - kOptionalFixedSize) / 8) return fail("data directories truncated");
  for (std::uint32_t i = 0; i < directoryCount; ++i)
    image.Directories.push_back({U32(b, opt + kOptionalFixedSize + 8 * i), U32(b, opt + kOptionalFixedSize + 8 * i + 4)});
  // Also cuts off slots beyond 16, so the Directory values can index without a check.
  image.Directories.resize(16);  // absent slots read as empty

  // LoadedImage copies SizeOfHeaders bytes out of the file into SizeOfImage bytes of memory; both
  // limits are settled here.
  if (image.SizeOfHeaders > b.size() || image.SizeOfHeaders > image.SizeOfImage) return fail("headers size");
  const std::size_t table = opt + optionalSize;
  if (!Fits(b, table, sectionCount * kSectionHeaderSize)) return fail("section table truncated");
  for (unsigned i = 0; i < sectionCount; ++i) {
    const std::size_t h = table + i * kSectionHeaderSize;
    Section s;
    // An eight-letter name fills the field with no terminator, hence the limit on the scan.
    s.Name.assign(reinterpret_cast<const char*>(&b[h]), strnlen(reinterpret_cast<const char*>(&b[h]), 8));
    s.VirtualSize = U32(b, h + 8);
    s.VirtualAddress = U32(b, h + 12);
    s.RawSize = U32(b, h + 16);
    s.RawOffset = U32(b, h + 20);
    s.Characteristics = U32(b, h + 36);
    if (s.RawSize != 0 && !Fits(b, s.RawOffset, s.RawSize)) return fail("section data outside the file");
    // 64 bits wide, so that VirtualAddress + span cannot wrap past the check below.
    const std::uint64_t span = s.VirtualSize > s.RawSize ? s.VirtualSize : s.RawSize;
    if (s.VirtualAddress < image.SizeOfHeaders || s.VirtualAddress + span > image.SizeOfImage)
      return fail("section outside the image");
    image.Sections.push_back(s);
  }

  // Base relocations: blocks of (page RVA, block size, 16-bit entries).
  const DataDirectory relocations = image.Directories[kBaseRelocationDirectory];
  if (relocations.Size != 0) {
    auto at = FileOffset(image, relocations.Rva, relocations.Size);
    if (!at) return fail("base relocations outside the sections");
    std::size_t p = *at;
    const std::size_t end = p + relocations.Size;
    while (p < end) {
      if (end - p < 8) return fail("base relocation block header truncated");
      const std::uint32_t page = U32(b, p);
      const std::uint32_t blockSize = U32(b, p + 4);
      // At least 8 keeps p moving forward, and an even size keeps the last entry whole. A size of
      // 12 is the header and two entries.
      if (blockSize < 8 || blockSize % 2 != 0 || blockSize > end - p) return fail("base relocation block size");
      for (std::size_t e = p + 8; e < p + blockSize; e += 2) {
        const unsigned entry = U16(b, e);
        // The top four bits are the type, the low twelve the offset in the page: 0xA010 in page
        // 0x3000 is a DIR64 fixup at 0x3010. ABSOLUTE entries are padding and are skipped.
        const unsigned type = entry >> 12;
        if (type == kRelocationDir64) {
          image.Fixups.push_back(page + (entry & 0xFFF));
        } else if (type != kRelocationAbsolute) {
          return fail("base relocation of a type other than DIR64");
        }
      }
      p += blockSize;
    }
  }
  return image;
}

std::vector<std::string> CheckSmmDriverImage(const Image& image, std::uint32_t expectedEntry) {
  std::vector<std::string> problems;
  if (image.Machine != kMachineX64) problems.push_back("machine is not x86-64");
  if (image.Magic != kMagicPe32Plus) problems.push_back("not PE32+");
  if (image.Subsystem != kSubsystemBootServiceDriver) problems.push_back("subsystem is not the SMM driver's (11)");
  if ((image.FileCharacteristics & kFileExecutableImage) == 0) problems.push_back("not marked executable");
  if (image.EntryPoint != expectedEntry) problems.push_back("entry point is not DriverEntry");
  const Section* entry = image.SectionAt(image.EntryPoint);
  if (entry == nullptr || (entry->Characteristics & kSectionExecute) == 0)
    problems.push_back("entry point outside executable code");

  for (Directory d : {kImportDirectory, kImportAddressTable, kDelayImportDirectory}) {
    if (image.Directories[d].Rva != 0 || image.Directories[d].Size != 0) problems.push_back("the image imports");
  }
  // Searching with rfind from position 0 is a prefix test, so .CRT$XCU matches too; the other
  // names are compared whole.
  for (const Section& s : image.Sections) {
    if (s.Name == ".idata") problems.push_back("the image has an import section");
    // No start-up code runs constructors or sets up thread-local data.
    if (s.Name.rfind(".CRT", 0) == 0 || s.Name == ".ctors" || s.Name == ".tls")
      problems.push_back("the image needs start-up code (" + s.Name + ")");
  }
  if (image.Directories[kTlsDirectory].Size != 0) problems.push_back("the image has thread-local data");

  if ((image.FileCharacteristics & kFileRelocsStripped) != 0) problems.push_back("relocations stripped");
  if (image.Directories[kBaseRelocationDirectory].Size == 0 || image.Fixups.empty())
    problems.push_back("no base relocations");
  // A loader adds the load offset to each fixup: each must hold an address
  // of this image as linked.
  for (std::uint32_t rva : image.Fixups) {
    auto value = image.ReadU64At(rva);
    // The lower bound comes first, since the subtraction would wrap below ImageBase. A fixup in a
    // zero-filled tail has no file bytes and fails as well.
    if (!value || *value < image.ImageBase || *value - image.ImageBase >= image.SizeOfImage) {
      problems.push_back("a fixup does not hold an address inside the image");
      break;
    }
  }
  return problems;
}

}  // namespace pe

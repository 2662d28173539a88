/*
 * Takes apart a firmware file held in memory and refuses it at the first rule it breaks. ReadFile
 * checks size, checksums and state before it cuts the body into sections, each with its own copy
 * of its bytes. The section decoders then work on the data of one such section. They answer with
 * nothing when it is malformed, while ReadFile also gives a reason. No state is kept between
 * calls.
 */
#include "firmware/ffs_reader.h"

#include <cstdlib>

namespace fwfile {
namespace {

constexpr std::size_t kFileHeaderSize = 24;
constexpr std::size_t kSectionHeaderSize = 4;
constexpr std::uint8_t kAttribLargeFile = 0x01;
constexpr std::uint8_t kAttribChecksum = 0x40;
constexpr std::uint8_t kFixedChecksum = 0xAA;
constexpr std::uint8_t kStateComplete = 0x07;  // header construction, header valid, data valid
constexpr std::uint32_t kExtendedSize = 0xFFFFFF;

constexpr std::uint8_t kDepexPush = 0x02;
constexpr std::uint8_t kDepexAnd = 0x03;
constexpr std::uint8_t kDepexTrue = 0x06;
constexpr std::uint8_t kDepexEnd = 0x08;

// Little-endian: the bytes 34 12 01 give 0x011234.
std::uint32_t U24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16);
}

std::uint8_t Sum(const std::uint8_t* p, std::size_t n) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<std::uint8_t>(sum);
}

}  // namespace

// The text must hold 32 hex digits besides its dashes. "00FED7C6-AD32-..." becomes C6 D7 FE 00 32
// AD and so on.
Guid GuidFromText(const std::string& text) {
  // Data1 (4 bytes), Data2 and Data3 (2 each) little-endian; Data4 as written.
  std::string hex;
  for (char c : text)
    if (c != '-') hex += c;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16)); };
  return Guid{byte(3), byte(2), byte(1), byte(0), byte(5), byte(4), byte(7), byte(6),
              byte(8), byte(9), byte(10), byte(11), byte(12), byte(13), byte(14), byte(15)};
}

// The pointers lead into Sections, in file order, and hold only while this File lives and its
// Sections stay unchanged.
std::vector<const Section*> File::OfType(std::uint8_t type) const {
  std::vector<const Section*> out;
  for (const Section& s : Sections)
    if (s.Type == type) out.push_back(&s);
  return out;
}

// *error is written only on a refusal, so its content means nothing after a success.
std::optional<File> ReadFile(const std::vector<std::uint8_t>& b, bool erasePolarity, std::string* error) {
  auto fail = [&](const char* why) {
    *error = why;
    return std::optional<File>{};
  };
  // Comes first because the fixed offsets read below go up to 23.
  if (b.size() < kFileHeaderSize) return fail("file header truncated");
  File file;
  std::copy(b.begin(), b.begin() + 16, file.Name.begin());
  file.Type = b[18];
  file.Attributes = b[19];
  // On a volume of erase polarity 1 a bit is set by clearing it, so a complete file stores 0xF8,
  // which reads as 0x07 here.
  file.State = erasePolarity ? static_cast<std::uint8_t>(~b[23]) : b[23];
  if ((file.Attributes & kAttribLargeFile) != 0) return fail("large-file header");
  const std::size_t size = U24(&b[20]);
  if (size != b.size()) return fail("size field differs from the file's length");

  // The header sums to 0 with the file checksum and the state counted as 0.
  std::uint8_t header = static_cast<std::uint8_t>(Sum(b.data(), kFileHeaderSize) - b[17] - b[23]);
  if (header != 0) return fail("header checksum");
  if ((file.Attributes & kAttribChecksum) != 0) {
    // The body and its checksum add up to 0 modulo 256: a body sum of 0x30 needs 0xD0 in b[17].
    if (static_cast<std::uint8_t>(Sum(b.data() + kFileHeaderSize, size - kFileHeaderSize) + b[17]) != 0)
      return fail("file checksum");
  } else if (b[17] != kFixedChecksum) {
    return fail("file checksum is not the fixed value");
  }
  if (file.State != kStateComplete) return fail("state is not a complete, valid file");

  std::size_t at = kFileHeaderSize;
  while (at < size) {
    // A section ending at 29 puts the next at 32. The last one may end unaligned, because the loop
    // stops when its end is the file's end.
    at = (at + 3) & ~static_cast<std::size_t>(3);  // sections start 4-byte aligned in the file
    if (at >= size) return fail("padding after the last section");
    if (size - at < kSectionHeaderSize) return fail("section header truncated");
    const std::uint32_t sectionSize = U24(&b[at]);
    if (sectionSize == kExtendedSize) return fail("extended section header");
    // The lower bound keeps the loop moving forward, the upper one keeps the copy inside b.
    if (sectionSize < kSectionHeaderSize || sectionSize > size - at) return fail("section size");
    Section s;
    s.Type = b[at + 3];
    s.Offset = at;
    s.Data.assign(b.begin() + static_cast<std::ptrdiff_t>(at + kSectionHeaderSize),
                  b.begin() + static_cast<std::ptrdiff_t>(at + sectionSize));
    file.Sections.push_back(std::move(s));
    at += sectionSize;
  }
  return file;
}

std::optional<std::u16string> UserInterfaceName(const Section& section) {
  const auto& d = section.Data;
  if (d.size() < 2 || d.size() % 2 != 0) return std::nullopt;
  std::u16string name;
  for (std::size_t i = 0; i < d.size(); i += 2) name += static_cast<char16_t>(d[i] | (d[i + 1] << 8));
  // At least one unit was read, so back() is valid. The first NUL must also be the last unit,
  // which refuses text behind a terminator.
  if (name.back() != u'\0' || name.find(u'\0') != name.size() - 1) return std::nullopt;
  name.pop_back();
  return name;
}

// Only the number of values on the expression's stack is tracked. PUSH a, PUSH b, AND, END takes
// depth through 1, 2 and 1, and returns a and b in that order.
std::optional<std::vector<Guid>> RequiredProtocols(const Section& section) {
  const auto& d = section.Data;
  std::vector<Guid> pushed;
  std::size_t depth = 0;
  bool sawTrue = false;
  for (std::size_t i = 0; i < d.size();) {
    const std::uint8_t op = d[i++];
    if (op == kDepexPush) {
      if (d.size() - i < 16) return std::nullopt;
      Guid g;
      std::copy(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(i + 16), g.begin());
      pushed.push_back(g);
      i += 16;
      ++depth;
    } else if (op == kDepexTrue) {
      sawTrue = true;
      ++depth;
    } else if (op == kDepexAnd) {
      if (depth < 2) return std::nullopt;
      --depth;
    } else if (op == kDepexEnd) {
      // One value left, nothing after END; TRUE stands alone.
      if (depth != 1 || i != d.size() || (sawTrue && !pushed.empty())) return std::nullopt;
      return pushed;
    } else {
      return std::nullopt;
    }
  }
  // The bytes ran out before an END, as they do for an empty section.
  return std::nullopt;
}

}  // namespace fwfile

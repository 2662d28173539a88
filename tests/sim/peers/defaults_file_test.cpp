// The defaults file builder and the board's built-in default set. The images
// are read back here by a small walker of the record format written for this
// test, so the check does not lean on the builder's own composition.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/peers/defaults_file.h"
#include "sim/flash/store_image_builder.h"

namespace sim {
namespace {

constexpr EFI_GUID kVendorA = MakeGuid("A0A0A0A0-1111-4222-8333-444455556666");
constexpr EFI_GUID kVendorB = MakeGuid("B0B0B0B0-1111-4222-8333-444455556666");

struct ParsedRecord {
  std::u16string Name;
  EFI_GUID Guid;
  std::uint8_t Flags;
  std::vector<std::uint8_t> Data;
  // True only if the record has a trailer and bit 0 of the trailer's first byte is set; it stays
  // false for a record without one.
  bool ChecksumPresent;
  std::uint8_t Sum;  // 8-bit sum of Size, Flags and bytes 10.. (0 when correct)
};

// Reads n bytes with the lowest first, so 34 12 gives 0x1234. n may be at most 4, the width of the
// result. The at() calls throw on a truncated image instead of reading past its end.
unsigned Le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t n) {
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<unsigned>(b.at(at + i)) << (8 * i);
  return v;
}

// The first three fields are little-endian numbers, while the last eight bytes are taken in stored
// order.
EFI_GUID GuidAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  EFI_GUID g{};
  g.Data1 = Le(b, at, 4);
  g.Data2 = static_cast<UINT16>(Le(b, at + 4, 2));
  g.Data3 = static_cast<UINT16>(Le(b, at + 6, 2));
  for (int i = 0; i < 8; ++i) g.Data4[i] = b.at(at + 8 + i);
  return g;
}

// Walks records from offset 0 until the bytes stop being records.
std::vector<ParsedRecord> Walk(const std::vector<std::uint8_t>& image) {
  std::vector<ParsedRecord> out;
  std::size_t at = 0;
  // A record needs its 10 header bytes and the expected first four bytes. An indexed image ends in
  // a GUID table, which fails the second test and so ends the walk.
  while (at + 10 <= image.size() && Le(image, at, 4) == 0x5241564E) {
    const std::size_t size = Le(image, at + 4, 2);
    const std::uint8_t flags = image.at(at + 9);
    EXPECT_EQ(Le(image, at + 6, 3), 0xFFFFFFu) << "a single-link chain";
    ParsedRecord r{};
    r.Flags = flags;
    std::size_t p = at + 10;
    if (flags & 0x04) {
      r.Guid = GuidAt(image, p);
      p += 16;
    } else {
      // The GUID table grows down from the end of the image: index 0 is the last 16 bytes, index 1
      // the 16 before them. The record holds just the one-byte index, so p moves by 1 and not by
      // 16.
      const std::size_t slot = image.size() - 16 - 16 * image.at(p);
      r.Guid = GuidAt(image, slot);
      p += 1;
    }
    if (flags & 0x02) {
      // One-byte characters are widened to 16 bits so that both name forms compare alike. The
      // terminator is stepped over but not kept.
      for (; image.at(p) != 0; ++p) r.Name.push_back(image.at(p));
      p += 1;
    } else {
      for (; Le(image, p, 2) != 0; p += 2) r.Name.push_back(static_cast<char16_t>(Le(image, p, 2)));
      p += 2;
    }
    // Size counts from the start of the record, header included.
    std::size_t end = at + size;
    if (flags & 0x10) {
      // The record's last two bytes give the trailer's length, which counts those two bytes as
      // well. Taking it off the end keeps the trailer out of Data.
      const std::size_t trailer = Le(image, end - 2, 2);
      r.ChecksumPresent = (image.at(end - trailer) & 0x01) != 0;
      end -= trailer;
    }
    r.Data.assign(image.begin() + static_cast<std::ptrdiff_t>(p), image.begin() + static_cast<std::ptrdiff_t>(end));
    // The sum leaves out the first four bytes and the three link bytes. Flags, at offset 9, is
    // added here, and the loop takes the rest from offset 10, trailer included. It wraps at 8
    // bits.
    std::uint8_t sum = static_cast<std::uint8_t>(image.at(at + 4) + image.at(at + 5) + flags);
    for (std::size_t i = at + 10; i < at + size; ++i) sum = static_cast<std::uint8_t>(sum + image[i]);
    r.Sum = sum;
    out.push_back(r);
    at += size;
  }
  return out;
}

// Returns the first match, or null if there is none. The pointer refers into the caller's vector,
// which must outlive it and stay unchanged.
const ParsedRecord* Find(const std::vector<ParsedRecord>& records, const std::u16string& name) {
  for (const ParsedRecord& r : records)
    if (r.Name == name) return &r;
  return nullptr;
}

TEST(DefaultsFile, BuildDefaultsFile_BothImages_OuterRecordsHoldInnerStores) {
  // Alpha has the runtime attribute 0x4 and Beta does not, and Beta has no data, so one list
  // covers both access flags and an empty value.
  const std::vector<DefaultVariable> stdVars{{u"Alpha", kVendorA, 0x7, {1, 2, 3}}, {u"Beta", kVendorB, 0x3, {}}};
  const std::vector<DefaultVariable> mfgVars{{u"Alpha", kVendorA, 0x7, {9}}};
  const std::vector<std::uint8_t> file = BuildDefaultsFile(stdVars, mfgVars);

  const std::vector<ParsedRecord> outer = Walk(file);
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_EQ(outer[0].Name, u"StdDefaults");
  EXPECT_EQ(outer[1].Name, u"MfgDefaults");
  std::size_t total = 0;
  for (const ParsedRecord& r : outer) {
    EXPECT_EQ(r.Guid, kDefaultsVariableGuid);
    EXPECT_EQ(r.Flags, 0x80 | 0x04 | 0x02) << "live, inline GUID, one-byte name, no runtime access";
    // The running total doubles as the offset of the next record, whose Size field lies 4 bytes
    // in.
    total += Le(file, total + 4, 2);
  }
  EXPECT_EQ(total, file.size()) << "the file is exactly its records";

  // The data of an outer record is itself a store image, so the same walker reads it.
  const std::vector<ParsedRecord> inner = Walk(outer[0].Data);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].Name, u"Alpha");
  EXPECT_EQ(inner[0].Guid, kVendorA);
  EXPECT_EQ(inner[0].Data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(inner[0].Flags & 0x01, 0x01) << "runtime access";
  EXPECT_EQ(inner[1].Name, u"Beta");
  EXPECT_EQ(inner[1].Flags & 0x01, 0x00);
  EXPECT_TRUE(inner[1].Data.empty());
  const std::vector<ParsedRecord> mfgInner = Walk(outer[1].Data);
  ASSERT_EQ(mfgInner.size(), 1u);
  EXPECT_EQ(mfgInner[0].Data, (std::vector<std::uint8_t>{9}));
}

TEST(DefaultsFile, BuildDefaultsImage_IndexedGuidsAndChecksums_TableAtTopAndSumsZero) {
  DefaultsImageOptions options;
  options.IndexedGuids = true;
  options.Checksums = true;
  // Three reuses the first GUID, so four variables need two table slots. Attribute 0x08 marks a
  // hardware error record and 0x20 time-based authentication. The character U+0101 does not fit in
  // one byte and forces the wide name form.
  const std::vector<DefaultVariable> vars{{u"One", kVendorA, 0x7, {1}},
                                          {u"Two", kVendorB, 0x7, {2, 2}},
                                          {u"Three", kVendorA, 0x0B, {3}},
                                          {u"Wide\u0101", kVendorB, 0x27, {4}}};
  const std::vector<std::uint8_t> image = BuildDefaultsImage(vars, options);
  EXPECT_EQ(GuidAt(image, image.size() - 16), kVendorA) << "slot 0: the first GUID used";
  EXPECT_EQ(GuidAt(image, image.size() - 32), kVendorB);

  const std::vector<ParsedRecord> records = Walk(image);
  ASSERT_EQ(records.size(), vars.size());
  for (std::size_t i = 0; i < vars.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].Name, vars[i].Name);
    EXPECT_EQ(records[i].Guid, vars[i].Guid);
    EXPECT_EQ(records[i].Data, vars[i].Data);
    EXPECT_EQ(records[i].Flags & 0x04, 0) << "GUID by index";
    EXPECT_TRUE(records[i].ChecksumPresent);
    EXPECT_EQ(records[i].Sum, 0);
  }
  EXPECT_EQ(records[2].Flags & 0x20, 0x20) << "hardware error record";
  // The mask 0x42 covers two flags at once: 0x40 must be set and the one-byte-name flag 0x02 must
  // be clear.
  EXPECT_EQ(records[3].Flags & 0x42, 0x40) << "authenticated, UCS-2 name";
}

TEST(DefaultsFile, BuildDefaultsFile_LeaveMfgOut_OnlyStdDefaults) {
  DefaultsFileOptions options;
  options.WithMfg = false;
  // The MfgDefaults record must be absent altogether, not present with an empty store.
  const std::vector<ParsedRecord> outer = Walk(BuildDefaultsFile(BuiltInStdDefaults(), {}, options));
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].Name, u"StdDefaults");
}

TEST(DefaultsFile, BuildDefaultsImage_AttributesTheImageCannotCarry_Refused) {
  // 0x0, 0x2 and 0x6 lack the non-volatile bit and 0x1 lacks boot-service access. 0x47 and 0x87
  // are the accepted 0x7 plus the append-write bit 0x40 or the enhanced-authentication bit 0x80.
  const std::uint32_t refused[] = {0x0, 0x2, 0x6, 0x1, 0x47, 0x87};
  for (std::uint32_t attributes : refused) {
    EXPECT_THROW(BuildDefaultsImage({{u"X", kVendorA, attributes, {1}}}), std::invalid_argument) << attributes;
  }
  // The data alone is 65536 bytes, one more than the 16-bit Size field can express.
  EXPECT_THROW(BuildDefaultsImage({{u"Big", kVendorA, 0x7, std::vector<std::uint8_t>(0x10000, 0)}}),
               std::length_error);
}

TEST(DefaultsFile, BuiltInDefaults_TheBoardSetWithItsValues) {
  const std::vector<ParsedRecord> outer = Walk(BuiltInDefaultsFile());
  ASSERT_EQ(outer.size(), 2u);
  const std::vector<ParsedRecord> stdRecords = Walk(outer[0].Data);
  const std::vector<ParsedRecord> mfgRecords = Walk(outer[1].Data);

  // Timeout is a little-endian 16-bit number, and both language strings include their terminating
  // zero.
  struct Expect {
    std::u16string name;
    std::vector<std::uint8_t> data;
  } globals[] = {
      {u"Timeout", {5, 0}},
      {u"Lang", {'e', 'n', 'g', 0}},
      {u"PlatformLang", {'e', 'n', '-', 'U', 'S', 0}},
  };
  for (const Expect& e : globals) {
    const ParsedRecord* r = Find(stdRecords, e.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Guid, kGlobalVariableGuid);
    EXPECT_EQ(r->Data, e.data);
    EXPECT_EQ(r->Flags & 0x01, 0x01) << "attributes 7: runtime access";
  }
  for (const std::u16string name : {u"ConOut", u"ConIn"}) {
    const ParsedRecord* r = Find(stdRecords, name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Guid, kGlobalVariableGuid);
    // Walk the device path by its node lengths: it must end exactly with the end node.
    std::size_t at = 0;
    while (at + 4 <= r->Data.size() && r->Data[at] != 0x7F) at += Le(r->Data, at + 2, 2);
    // The loop stops at type 0x7F or when fewer than 4 bytes remain. Exactly 4 bytes must be left,
    // the size of the end node, so a wrong node length or trailing data fails here.
    ASSERT_EQ(at + 4, r->Data.size());
    EXPECT_EQ(r->Data[at + 1], 0xFF);
    EXPECT_EQ(Le(r->Data, 4, 4), 0x0A0341D0u) << "starts at PciRoot";
  }
  const ParsedRecord* setup = Find(stdRecords, u"Setup");
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(setup->Guid, kBuiltInSetupGuid);
  EXPECT_EQ(setup->Data.size(), kBuiltInSetupSize);
  EXPECT_EQ(setup->Data, BuiltInSetupData());
  // If all bytes equalled the first one, the count would be the full size.
  EXPECT_NE(std::count(setup->Data.begin(), setup->Data.end(), setup->Data[0]),
            static_cast<std::ptrdiff_t>(setup->Data.size()))
      << "not a constant fill";

  const ParsedRecord* mfgTimeout = Find(mfgRecords, u"Timeout");
  ASSERT_NE(mfgTimeout, nullptr);
  EXPECT_EQ(mfgTimeout->Data, (std::vector<std::uint8_t>{0, 0}));
  const ParsedRecord* mfgSetup = Find(mfgRecords, u"Setup");
  ASSERT_NE(mfgSetup, nullptr);
  EXPECT_NE(mfgSetup->Data, setup->Data);
  // Two separate builds are compared, so content that varied from call to call would show.
  EXPECT_EQ(BuiltInDefaultsFile(), BuiltInDefaultsFile()) << "deterministic";
}

}  // namespace
}  // namespace sim

// The driver as a firmware binary: the freestanding library, the PE32+ image
// linked from it and the FFS file packed around it, as the build left them.
// The readers of both formats are this folder's own; every check is also
// shown to catch the fault it is for, on a damaged copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "firmware/ffs_reader.h"
#include "firmware/firmware_files.h"
#include "firmware/pe_reader.h"

namespace {

namespace fs = std::filesystem;

using firmware_files::kFfs;
using firmware_files::kImage;
using firmware_files::kLibrary;
using firmware_files::kMap;
using firmware_files::MapAddress;
using firmware_files::ReadBytes;
const char* const kDriverName = "SmmVariable";
const char16_t* const kDriverNameUcs2 = u"SmmVariable";
// Given to the packer by the tests below, and expected as the name of the file the build packed.
const char* const kDriverFileGuid = "823F7078-AEC8-491E-8EEB-61AD154F0297";
// The one protocol the packed driver is expected to depend on.
const char* const kFlashDeviceGuid = "00FED7C6-AD32-4793-8194-D2D241A33F10";
// DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) as the Itanium ABI names it.
const char* const kEntrySymbol = "_Z11DriverEntryPvP16EFI_SYSTEM_TABLE";

void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct CommandResult {
  // Stays -1 when the command could not be started. Otherwise it is what pclose returns, where 0
  // means a normal exit with code 0.
  int Status = -1;
  std::string Output;
};

// The shell runs the command, with its error output joined to the normal output so that a failed
// assertion can print the tool's own message. The pipe is read to its end before pclose, so a long
// output cannot block the tool.
CommandResult RunCommand(const std::string& command) {
  CommandResult r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.Output.append(buffer, n);
  r.Status = pclose(pipe);
  return r;
}

// Inside single quotes the shell leaves spaces and dollar signs alone. The path itself must not
// contain a single quote.
std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

// The symbols the members of a library need that none of them defines,
// from `nm --format=posix` output.
std::set<std::string> NeededFromOutside(const std::string& nmOutput) {
  // Both sets are filled from the whole listing before they are compared, since a member may use a
  // symbol that a later one defines.
  std::set<std::string> defined, needed;
  std::istringstream lines(nmOutput);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, type;
    if (!(words >> name >> type) || name.back() == ':') continue;  // member headers
    if (type == "U") {
      needed.insert(name);
    } else if (type != "w") {
      // Any letter but U and w counts as a definition. A w is a weak reference, which may stay
      // unresolved, so it goes into neither set.
      defined.insert(name);
    }
  }
  std::set<std::string> outside;
  // set_difference needs sorted input, which std::set gives.
  std::set_difference(needed.begin(), needed.end(), defined.begin(), defined.end(),
                      std::inserter(outside, outside.end()));
  return outside;
}

// One damage done to a copy of a built file, and the reason it must be refused for.
struct DamageCase {
  const char* Fault;
  // Edits the copy in place and may also shorten it. Some of these capture locals of their test by
  // reference, so they must run before that test returns.
  std::function<void(std::vector<std::uint8_t>&)> Damage;
  // The complete message, since the tests compare it for equality.
  const char* Expected;
};

// Each test reads and parses the built image anew. A fatal failure in SetUp keeps the test body
// from running, so the tests use image_ and entryRva_ without checking them again.
class FirmwareImage : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = ReadBytes(kImage);
    ASSERT_FALSE(bytes_.empty()) << kImage << " missing: the firmware build did not run";
    std::string error;
    auto image = pe::Parse(bytes_, &error);
    ASSERT_TRUE(image) << error;
    image_ = *image;
    auto entry = MapAddress(kEntrySymbol);
    ASSERT_TRUE(entry) << kEntrySymbol << " not in " << kMap;
    // The map has full linked addresses, the image header an offset from the base: with a base of
    // 0x180000000, an address of 0x180001230 becomes 0x1230.
    entryRva_ = static_cast<std::uint32_t>(*entry - image_.ImageBase);
  }

  // The field at 0x3C is little-endian. Its low three bytes are enough for any offset below 16
  // MiB.
  std::size_t PeOffset() const { return bytes_[0x3C] | (bytes_[0x3D] << 8) | (bytes_[0x3E] << 16); }
  // Skips the 4-byte signature and the 20-byte COFF header.
  std::size_t OptionalOffset() const { return PeOffset() + 24; }

  std::vector<std::uint8_t> bytes_;
  pe::Image image_;
  std::uint32_t entryRva_ = 0;
};

TEST_F(FirmwareImage, AsBuilt_IsAnSmmDriverWithRelocationsAndNoImports) {
  // The check returns its complaints as text, and comparing with an empty list prints them when
  // there are any.
  EXPECT_EQ(pe::CheckSmmDriverImage(image_, entryRva_), std::vector<std::string>{});
  EXPECT_EQ(image_.Machine, pe::kMachineX64);
  EXPECT_EQ(image_.Subsystem, pe::kSubsystemBootServiceDriver);
  EXPECT_EQ(image_.EntryPoint, entryRva_);
  EXPECT_FALSE(image_.Fixups.empty());
}

// The interface tables the driver installs hold addresses the loader must
// move: every slot of the SMM variable protocol is a fixup that points at
// the service the map names.
TEST_F(FirmwareImage, ProtocolTableSlots_AreRelocatedAddressesOfTheServices) {
  auto table = MapAddress("_ZN12_GLOBAL__N_121gSmmVariableInterfaceE");
  ASSERT_TRUE(table);
  const std::vector<std::string> services = {
      "_Z18GetVariableServicePDsP8EFI_GUIDPjPyPv", "_Z26GetNextVariableNameServicePyPDsP8EFI_GUID",
      "_Z19ProtocolSetVariablePDsP8EFI_GUIDjyPv", "_Z24QueryVariableInfoServicejPyS_S_"};
  // The list above has to follow the order of the table's slots, because the index alone pairs a
  // service with its slot.
  for (std::size_t slot = 0; slot < services.size(); ++slot) {
    SCOPED_TRACE(services[slot]);
    // Slots are 8 bytes wide, so slot 2 lies 16 bytes into the table.
    const auto rva = static_cast<std::uint32_t>(*table - image_.ImageBase + 8 * slot);
    EXPECT_NE(std::find(image_.Fixups.begin(), image_.Fixups.end(), rva), image_.Fixups.end());
    auto service = MapAddress(services[slot]);
    ASSERT_TRUE(service);
    // The slot holds the linked address with the image base still in it, so it is compared with
    // the map's address as it stands.
    EXPECT_EQ(image_.ReadU64At(rva), service);
  }
}

// Each damaged copy must still parse, so that it is the driver check that reports the fault. The
// change to a PE32 header at the end is different: there the parser itself must refuse.
TEST_F(FirmwareImage, Damaged_EachFaultIsReported) {
  const std::size_t coff = PeOffset() + 4;
  const std::size_t opt = OptionalOffset();
  auto put16 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  // Low half first, which makes the four bytes little-endian.
  auto put32 = [&](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
  };
  // In a PE32+ optional header the data directories start at byte 112. Each takes 8 bytes, an
  // address and then a size, so the cases below add 4 to reach a size.
  const std::size_t directory = opt + 112;
  const std::uint32_t firstFixup = image_.Fixups.front();
  const pe::Section* fixupSection = image_.SectionAt(firstFixup);
  ASSERT_NE(fixupSection, nullptr);
  // Turns an address in the loaded image into a place in the file: with a section at 0x3000 whose
  // data starts at 0x2200, a fixup at 0x3010 is found at 0x2210.
  const std::size_t fixupOffset = fixupSection->RawOffset + (firstFixup - fixupSection->VirtualAddress);
  // The section table follows the optional header, whose length is the 16-bit field at byte 16 of
  // the COFF header. A section's name is the first 8 bytes of its entry.
  const std::size_t firstSectionName = opt + (bytes_[coff + 16] | (bytes_[coff + 17] << 8));

  const std::vector<DamageCase> cases = {
      {"32-bit machine", [&](auto& b) { put16(b, coff, 0x014C); }, "machine is not x86-64"},
      {"application subsystem", [&](auto& b) { put16(b, opt + 68, 10); }, "subsystem is not the SMM driver's (11)"},
      {"entry moved", [&](auto& b) { put32(b, opt + 16, entryRva_ + 16); }, "entry point is not DriverEntry"},
      {"entry in headers", [&](auto& b) { put32(b, opt + 16, 0x10); }, "entry point outside executable code"},
      {"import directory", [&](auto& b) { put32(b, directory + 8 * pe::kImportDirectory, 0x1000); },
       "the image imports"},
      {"import address table", [&](auto& b) { put32(b, directory + 8 * pe::kImportAddressTable + 4, 16); },
       "the image imports"},
      {"relocations dropped", [&](auto& b) { put32(b, directory + 8 * pe::kBaseRelocationDirectory + 4, 0); },
       "no base relocations"},
      {"relocations-stripped flag", [&](auto& b) { b[coff + 18] |= pe::kFileRelocsStripped; }, "relocations stripped"},
      {"fixup over a non-address", [&](auto& b) { std::fill_n(b.begin() + fixupOffset, 8, 0); },
       "a fixup does not hold an address inside the image"},
      {"constructor section", [&](auto& b) { std::copy_n(".CRT$XCU", 8, b.begin() + firstSectionName); },
       "the image needs start-up code (.CRT$XCU)"},
      {"thread-local data", [&](auto& b) { put32(b, directory + 8 * pe::kTlsDirectory + 4, 40); },
       "the image has thread-local data"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.Fault);
    // A fresh copy for each case, so that faults do not add up.
    std::vector<std::uint8_t> damaged = bytes_;
    c.Damage(damaged);
    std::string error;
    auto image = pe::Parse(damaged, &error);
    ASSERT_TRUE(image) << error;
    auto problems = pe::CheckSmmDriverImage(*image, entryRva_);
    // One damage can raise several complaints, so the expected one only has to be among them.
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.Expected), problems.end())
        << "got " << ::testing::PrintToString(problems);
  }

  std::vector<std::uint8_t> pe32 = bytes_;
  // 0x10B is the magic of a 32-bit optional header, whose fields are laid out differently from
  // PE32+.
  put16(pe32, opt, 0x10B);
  std::string error;
  EXPECT_FALSE(pe::Parse(pe32, &error));
  EXPECT_EQ(error, "not a PE32+ optional header");
}

// A second, independent reader where the machine has one.
TEST_F(FirmwareImage, ObjdumpReadsTheSameHeaders) {
  std::string tool;
  for (const char* candidate : {"llvm-objdump", "objdump"}) {
    // command -v succeeds only if the shell finds the tool. The first candidate found is used, so
    // llvm-objdump goes before objdump.
    if (RunCommand(std::string("command -v ") + candidate).Status == 0) {
      tool = candidate;
      break;
    }
  }
  if (tool.empty()) GTEST_SKIP() << "no objdump on this machine";
  CommandResult r = RunCommand(tool + " -p " + Quote(kImage));
  ASSERT_EQ(r.Status, 0) << r.Output;
  // Keyed by the first word of a line; a later line with the same first word replaces the earlier
  // value.
  std::map<std::string, std::string> fields;
  std::istringstream lines(r.Output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value, more;
    if (!(words >> key >> value)) continue;
    // Data directory lines all begin with "Entry", so the index joins the key, and the value is
    // the address and the size with one space between them.
    if (key == "Entry" && words >> more) {
      std::string size;
      words >> size;
      fields["Entry " + value] = more + " " + size;
    } else {
      fields[key] = value;
    }
  }
  EXPECT_EQ(fields["Magic"], "020b");
  EXPECT_EQ(fields["Subsystem"], "0000000b");
  EXPECT_EQ(std::stoul(fields["AddressOfEntryPoint"], nullptr, 16), entryRva_);
  EXPECT_EQ(fields["Entry 1"], "0000000000000000 00000000");  // import directory
  EXPECT_EQ(fields["Entry c"], "0000000000000000 00000000");  // import address table
  ASSERT_EQ(fields.count("Entry 5"), 1u);  // base relocations
  // The address has 16 digits and a space follows, so the size starts at 17. The count is asserted
  // first because substr throws when the string is shorter than that.
  EXPECT_NE(fields["Entry 5"].substr(17), "00000000");
}

TEST(FirmwareLibrary, NeedsNoSymbolFromOutsideTheDriverAndItsRuntime) {
  CommandResult r = RunCommand(std::string(SMMVAR_LLVM_NM) + " --format=posix " + Quote(kLibrary));
  ASSERT_EQ(r.Status, 0) << r.Output;
  EXPECT_NE(r.Output.find("memcpy T"), std::string::npos);  // the runtime file is in
  // Comparing with an empty set prints the names of the missing symbols on a failure, which a
  // count would not.
  EXPECT_EQ(NeededFromOutside(r.Output), std::set<std::string>{});
}

TEST(FirmwareLibrary, NeededFromOutside_NamesWhatNoMemberDefines) {
  // Helper is defined before it is used and memcpy after, each in the other member, so neither may
  // be reported. The weak symbol drops out as well, which leaves two names.
  const std::string listing =
      "libsmmdriver.a[a.cpp.obj]:\n"
      "Helper T 0 10\n"
      "memcpy U\n"
      "puts U\n"
      "libsmmdriver.a[b.cpp.obj]:\n"
      "Helper U\n"
      "memcpy T 20 30\n"
      "__cxa_atexit U\n"
      "Weak w\n";
  EXPECT_EQ(NeededFromOutside(listing), (std::set<std::string>{"__cxa_atexit", "puts"}));
}

TEST(FirmwareLibrary, HoldsEverySourceOfTheDriver) {
  CommandResult r = RunCommand(std::string(SMMVAR_LLVM_AR) + " t " + Quote(kLibrary));
  ASSERT_EQ(r.Status, 0) << r.Output;
  // Multisets, because sources of the same file name in different folders must each have their own
  // member.
  std::multiset<std::string> members, sources;
  std::istringstream lines(r.Output);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) members.insert(line);
  // An object is named after its source with .obj added, so compiler_runtime.cpp is expected as
  // compiler_runtime.cpp.obj.
  for (const auto& entry : fs::recursive_directory_iterator(SMMVAR_DRIVER_SOURCE_DIR))
    if (entry.path().extension() == ".cpp") sources.insert(entry.path().filename().string() + ".obj");
  EXPECT_EQ(members, sources);
  // Two empty lists would be equal too; this shows that the source folder was really walked.
  EXPECT_EQ(sources.count("compiler_runtime.cpp.obj"), 1u);
}

// ---------------------------------------------------------------------------
// The FFS file.

class FirmwareFile : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = ReadBytes(kFfs);
    ASSERT_FALSE(bytes_.empty()) << kFfs << " missing: the firmware build did not run";
  }
  std::vector<std::uint8_t> bytes_;
};

TEST_F(FirmwareFile, AsPacked_IsAnSmmDriverFileWithImageNameAndDependency) {
  std::string error;
  // The build packs for erase polarity 1, so the state byte is stored inverted.
  auto file = fwfile::ReadFile(bytes_, /*erasePolarity=*/true, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->Type, fwfile::kFileTypeSmm);
  EXPECT_EQ(file->Name, fwfile::GuidFromText(kDriverFileGuid));

  auto pe32 = file->OfType(fwfile::kSectionPe32);
  ASSERT_EQ(pe32.size(), 1u);
  // The section must carry the built image byte for byte.
  EXPECT_EQ(pe32[0]->Data, ReadBytes(kImage));
  auto image = pe::Parse(pe32[0]->Data, &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->Subsystem, pe::kSubsystemBootServiceDriver);

  auto ui = file->OfType(fwfile::kSectionUserInterface);
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_EQ(fwfile::UserInterfaceName(*ui[0]), std::u16string(kDriverNameUcs2));

  auto depex = file->OfType(fwfile::kSectionSmmDepex);
  ASSERT_EQ(depex.size(), 1u);
  EXPECT_EQ(fwfile::RequiredProtocols(*depex[0]), std::vector<fwfile::Guid>{fwfile::GuidFromText(kFlashDeviceGuid)});
  // With one section of each kind found above, a total of three means there is no section of
  // another kind.
  EXPECT_EQ(file->Sections.size(), 3u);
}

// Checksums made right again after a damage, so that only the damage shows.
void Reseal(std::vector<std::uint8_t>& b) {
  // Cleared first so that the old checksum does not count in its own sum. Bytes 17 and 23 are left
  // out as ReadFile leaves them out. A sum of 0x1F4 gives a checksum of 0x0C, since 0xF4 + 0x0C is
  // 0 modulo 256.
  b[16] = 0;
  unsigned header = 0;
  for (std::size_t i = 0; i < 24; ++i)
    if (i != 17 && i != 23) header += b[i];
  b[16] = static_cast<std::uint8_t>(-header);
  unsigned data = 0;
  for (std::size_t i = 24; i < b.size(); ++i) data += b[i];
  // Written whatever the checksum attribute says. The case that clears the attribute depends on
  // this value differing from the fixed one.
  b[17] = static_cast<std::uint8_t>(-data);
}

TEST_F(FirmwareFile, Damaged_IsRefusedWithTheReason) {
  const std::size_t firstSection = 24;
  // ReadFile stops at its first complaint, so a case must pass all the checks before the one it
  // aims at. Reseal repairs the checksums where they would complain first. The state cases need
  // none, because the state byte is not summed: 0xF8 becomes 0xFA or 0xE8, read as 0x05 or 0x17
  // instead of 0x07. Truncation needs none either, as the size is compared before the checksums.
  const std::vector<DamageCase> cases = {
      {"header byte", [](auto& b) { b[18] ^= 0x01; }, "header checksum"},
      {"name byte", [](auto& b) { b[3] ^= 0x80; }, "header checksum"},
      {"data byte", [](auto& b) { b[b.size() - 3] ^= 0x20; }, "file checksum"},
      {"checksum attribute cleared", [](auto& b) { b[19] &= ~0x40; Reseal(b); }, "file checksum is not the fixed value"},
      {"size field larger", [](auto& b) { b[20] += 4; Reseal(b); }, "size field differs from the file's length"},
      {"truncated", [](auto& b) { b.resize(b.size() - 1); }, "size field differs from the file's length"},
      {"header not valid", [](auto& b) { b[23] |= 0x02; }, "state is not a complete, valid file"},
      {"marked deleted", [](auto& b) { b[23] &= ~0x10; }, "state is not a complete, valid file"},
      {"section runs past the file",
       [&](auto& b) { b[firstSection + 2] = 0x7F; Reseal(b); }, "section size"},
      {"section size under its header",
       [&](auto& b) { b[firstSection] = 2; b[firstSection + 1] = 0; b[firstSection + 2] = 0; Reseal(b); },
       "section size"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.Fault);
    std::vector<std::uint8_t> damaged = bytes_;
    c.Damage(damaged);
    std::string error;
    EXPECT_FALSE(fwfile::ReadFile(damaged, true, &error));
    // Equality is enough here, since the reader reports one reason only.
    EXPECT_EQ(error, c.Expected);
  }
}

TEST(FirmwareFileSections, UserInterfaceAndDependency_MalformedAreRefused) {
  // Offset stays 0: the two functions tested here look at Data alone.
  auto section = [](std::uint8_t type, std::vector<std::uint8_t> data) {
    fwfile::Section s;
    s.Type = type;
    s.Data = std::move(data);
    return s;
  };
  EXPECT_EQ(fwfile::UserInterfaceName(section(0x15, {'A', 0, 'b', 0, 0, 0})), std::u16string(u"Ab"));
  EXPECT_FALSE(fwfile::UserInterfaceName(section(0x15, {'A', 0, 'b', 0})));  // no terminator
  EXPECT_FALSE(fwfile::UserInterfaceName(section(0x15, {'A', 0, 0, 0, 'b', 0, 0, 0})));  // text after it
  EXPECT_FALSE(fwfile::UserInterfaceName(section(0x15, {'A', 0, 0})));  // odd size

  const fwfile::Guid g = fwfile::GuidFromText(kFlashDeviceGuid);
  // The PUSH opcode and the 16 bytes of the GUID, 17 bytes in all.
  std::vector<std::uint8_t> push = {0x02};
  push.insert(push.end(), g.begin(), g.end());
  auto concat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  EXPECT_EQ(fwfile::RequiredProtocols(section(0x1C, concat({push, {0x08}}))), std::vector<fwfile::Guid>{g});
  // TRUE alone gives an empty list, which is a valid answer and differs from the missing result of
  // a malformed expression.
  EXPECT_EQ(fwfile::RequiredProtocols(section(0x1C, {0x06, 0x08})), std::vector<fwfile::Guid>{});
  EXPECT_FALSE(fwfile::RequiredProtocols(section(0x1C, concat({push, push, {0x08}}))));  // two values left
  EXPECT_FALSE(fwfile::RequiredProtocols(section(0x1C, concat({push, {0x03, 0x08}}))));  // AND of one
  EXPECT_FALSE(fwfile::RequiredProtocols(section(0x1C, concat({push}))));  // no END
  EXPECT_FALSE(fwfile::RequiredProtocols(section(0x1C, concat({push, {0x08, 0x08}}))));  // after END
  EXPECT_FALSE(fwfile::RequiredProtocols(section(0x1C, {0x02, 0x01, 0x08})));  // GUID truncated
  EXPECT_FALSE(fwfile::RequiredProtocols(section(0x1C, concat({push, {0x05, 0x08}}))));  // NOT: not a plain list
}

// The packer run as the build runs it, with other dependencies and the
// other erase polarity.
TEST(PackFfs, DependenciesAndPolarity_AreWrittenAsAsked) {
  // Per process: other runs of the suite may share the temporary directory.
  const fs::path dir = fs::path(::testing::TempDir()) / ("pack_ffs." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string a = "11111111-2222-3333-4455-66778899AABB";
  const std::string b = kFlashDeviceGuid;
  struct Case {
    std::vector<std::string> Depends;
    int Polarity;
  };
  // The case without dependencies must still get a dependency section, one that decodes to an
  // empty list.
  const std::vector<Case> cases = {{{}, 1}, {{a}, 0}, {{a, b}, 1}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path out = dir / ("case" + std::to_string(i) + ".ffs");
    std::string command = std::string(SMMVAR_PYTHON) + " " + SMMVAR_PACK_FFS + " --guid " + kDriverFileGuid +
                          " --name " + kDriverName + " --erase-polarity " + std::to_string(cases[i].Polarity) +
                          " --output " + Quote(out);
    // Filled in the order of the --depends-on arguments, so the comparison also checks that the
    // packer keeps that order.
    std::vector<fwfile::Guid> expected;
    for (const std::string& g : cases[i].Depends) {
      command += " --depends-on " + g;
      expected.push_back(fwfile::GuidFromText(g));
    }
    CommandResult r = RunCommand(command + " " + Quote(kImage));
    ASSERT_EQ(r.Status, 0) << r.Output;
    std::string error;
    auto file = fwfile::ReadFile(ReadBytes(out), cases[i].Polarity == 1, &error);
    ASSERT_TRUE(file) << error;
    auto depex = file->OfType(fwfile::kSectionSmmDepex);
    ASSERT_EQ(depex.size(), 1u);
    EXPECT_EQ(fwfile::RequiredProtocols(*depex[0]), expected);
    // Read with the opposite polarity, a stored 0x07 turns into 0xF8 and a stored 0xF8 stays as it
    // is. The checksums still hold, as they leave the state out, so the state check is the one
    // that refuses.
    EXPECT_FALSE(fwfile::ReadFile(ReadBytes(out), cases[i].Polarity == 0, &error));  // the state reads wrong
    EXPECT_EQ(error, "state is not a complete, valid file");
  }

  const fs::path notAnImage = dir / "not_an_image.bin";
  // Four bytes are too short to be an image, so the packer has to fail.
  WriteBytes(notAnImage, {1, 2, 3, 4});
  CommandResult r = RunCommand(std::string(SMMVAR_PYTHON) + " " + SMMVAR_PACK_FFS + " --guid " + kDriverFileGuid +
                        " --name x --output " + Quote(dir / "refused.ffs") + " " + Quote(notAnImage));
  EXPECT_NE(r.Status, 0);
  // A refused run must not leave an output file that a later build step could pick up.
  EXPECT_FALSE(fs::exists(dir / "refused.ffs"));
  // A failed ASSERT above returns before this line and leaves the folder in place.
  fs::remove_all(dir);
}

}  // namespace

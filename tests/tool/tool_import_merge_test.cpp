// `import` over the variable stores of Debian's VM firmware package (installed
// by scripts/deps.sh), read back variable by variable and compared with what
// a reader of that format, written here, finds in the file; and `merge` of
// the preserved variables into a new firmware image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <glob.h>
#include <map>
#include <nlohmann/json.hpp>

#include "sim/store_area_format.h"
#include "sim/store_image_builder.h"
#include "tool/tool_sandbox.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "uefi/unaligned.h"

namespace tooltest {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

json Parse(const ToolRun& r) {
  json j = json::parse(r.Out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << Said(r);
  return j;
}

// --- A reader of the boot-phase store format, for the comparison ----------------------

struct FileVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  std::uint32_t Attributes = 0;
  Bytes Data;
};

std::string Key(const std::u16string& name, const EFI_GUID& guid) {
  return smmvar::Ucs2ToUtf8(name) + "/" + smmvar::FormatGuid(guid);
}

// The variables of the store a *_VARS file holds: the firmware volume's
// header, the store header behind it, then records (60-byte headers in the
// authenticated form) 4-aligned until the start mark ends; a record in state
// 0x3F is the variable's value.
std::map<std::string, FileVariable> ReadVarsFile(const Bytes& file) {
  std::map<std::string, FileVariable> vars;
  EXPECT_EQ(ReadU32(&file[0x28]), 0x4856465Fu) << "not a firmware volume";
  const std::size_t store = ReadU16(&file[0x30]);
  const bool authenticated = file[store] == 0x78 && file[store + 1] == 0x2C;  // AAF32C78-...
  EXPECT_TRUE(authenticated) << "the package's files hold authenticated stores";
  const std::size_t end = store + ReadU32(&file[store + 16]);
  for (std::size_t at = store + 28; at + 60 <= end && ReadU16(&file[at]) == 0x55AA;) {
    const std::uint32_t nameSize = ReadU32(&file[at + 36]);
    const std::uint32_t dataSize = ReadU32(&file[at + 40]);
    if (file[at + 2] == 0x3F) {
      FileVariable v;
      for (std::size_t i = 0; i + 2 < nameSize; i += 2) v.Name.push_back(static_cast<char16_t>(ReadU16(&file[at + 60 + i])));
      std::memcpy(&v.Guid, &file[at + 44], 16);
      v.Attributes = ReadU32(&file[at + 4]);
      v.Data.assign(file.begin() + at + 60 + nameSize, file.begin() + at + 60 + nameSize + dataSize);
      vars[Key(v.Name, v.Guid)] = v;
    }
    at = (at + 60 + nameSize + dataSize + 3) & ~std::size_t{3};
  }
  return vars;
}

std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The batch line of a get, the name quoted.
std::string GetLine(const FileVariable& v) {
  return "get \"" + smmvar::Ucs2ToUtf8(v.Name) + "\" --guid " + smmvar::FormatGuid(v.Guid) + "\n";
}

class ToolImport : public ::testing::TestWithParam<const char*> {};

void ImportAndCompare(const std::string& path) {
  SCOPED_TRACE(path);
  const Bytes file = ReadFile(path);
  const std::map<std::string, FileVariable> source = ReadVarsFile(file);

  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  const ToolRun r = box.Run({"--json", "import", path});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  const json j = Parse(r);
  EXPECT_EQ(j["format"], "authenticated");
  EXPECT_TRUE(j["in_volume"].get<bool>());

  std::map<std::string, std::string> notImported;
  for (const json& e : j["not_imported"])
    notImported[e["name"].get<std::string>() + "/" + e["guid"].get<std::string>()] = e["reason"];
  EXPECT_EQ(j["imported"].size() + j["not_imported"].size(), source.size());

  if (source.empty()) return;  // the plain file's store is empty: nothing to read back
  // A batch stops at its first failure: the variables that must read back
  // go in one, each authenticated one is asked alone.
  std::string batch;
  std::vector<const FileVariable*> order;
  for (const auto& [key, v] : source) {
    if ((v.Attributes & 0x30) != 0) {
      ASSERT_TRUE(notImported.count(key)) << key;
      EXPECT_NE(notImported[key].find("authenticated"), std::string::npos) << notImported[key];
      const json g = Parse(box.Run({"--json", "get", smmvar::Ucs2ToUtf8(v.Name), "--guid", smmvar::FormatGuid(v.Guid)}));
      EXPECT_EQ(g["status"], "EFI_NOT_FOUND") << key;
      continue;
    }
    EXPECT_EQ(notImported.count(key), 0u) << key << ": " << notImported[key];
    batch += GetLine(v);
    order.push_back(&v);
  }
  box.WriteText("reads.txt", batch);
  const ToolRun reads = box.Run({"--json", "batch", "reads.txt"});
  ASSERT_EQ(reads.Exit, 0) << Said(reads);
  std::istringstream lines(reads.Out);
  std::string line;
  std::size_t i = 0, carried = 0;
  while (std::getline(lines, line) && i < order.size()) {
    const FileVariable& v = *order[i++];
    const std::string key = Key(v.Name, v.Guid);
    const json g = json::parse(line, nullptr, false);
    ASSERT_FALSE(g.is_discarded()) << line;
    ASSERT_EQ(g["status"], "EFI_SUCCESS") << key;
    EXPECT_EQ(g["attributes"].get<std::uint32_t>(), v.Attributes) << key;
    EXPECT_EQ(g["data"].get<std::string>(), smmvar::HexString(v.Data)) << key;
    ++carried;
  }
  EXPECT_EQ(i, order.size()) << Said(reads);
  EXPECT_GT(carried, 20u);
  // The Secure Boot keys are among those reported.
  for (const char* key : {"PK/8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "KEK/8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
                          "db/D719B2CB-3D3A-4596-A3BC-DAD00E67656F", "dbx/D719B2CB-3D3A-4596-A3BC-DAD00E67656F"})
    EXPECT_TRUE(notImported.count(key)) << key;
}

TEST_P(ToolImport, VmFirmwareVarsFile_EveryVariableReadsBackOrIsReportedWithItsReason) {
  const std::vector<std::string> files = Glob(std::string("/usr/share/*/*") + GetParam());
  ASSERT_FALSE(files.empty()) << "the VM firmware package's *" << GetParam() << " (scripts/deps.sh installs it)";
  for (const std::string& f : files) ImportAndCompare(f);
}

INSTANTIATE_TEST_SUITE_P(PackageFiles, ToolImport, ::testing::Values("_VARS.fd", "_VARS.ms.fd", "_VARS_4M.ms.fd"),
                         [](const auto& info) {
                           std::string n = info.param;
                           std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return n;
                         });

// A bare store in the plain record format, composed here.
TEST(ToolImportPlain, BareStore_Replayed) {
  Bytes store;
  const EFI_GUID plain = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");
  const EFI_GUID vendor = MakeGuid("3C8D0E1A-5B7F-4A62-9E31-7D4C2B8A9F10");
  store.resize(28, 0);
  std::memcpy(store.data(), &plain, 16);
  store[20] = 0x5A, store[21] = 0xFE;
  auto record = [&](const std::u16string& name, std::uint8_t state, const Bytes& data) {
    while (store.size() % 4) store.push_back(0xFF);
    Bytes h(32, 0);
    WriteU16(&h[0], 0x55AA);
    h[2] = state;
    WriteU32(&h[4], 0x7);
    WriteU32(&h[8], static_cast<std::uint32_t>((name.size() + 1) * 2));
    WriteU32(&h[12], static_cast<std::uint32_t>(data.size()));
    std::memcpy(&h[16], &vendor, 16);
    store.insert(store.end(), h.begin(), h.end());
    for (char16_t c : name + u'\0') store.push_back(c & 0xFF), store.push_back(c >> 8);
    store.insert(store.end(), data.begin(), data.end());
  };
  record(u"Old", 0x3C, {1});
  record(u"Kept", 0x3F, {2, 3});
  store.resize(store.size() + 0x100, 0xFF);
  WriteU32(&store[16], static_cast<std::uint32_t>(store.size()));

  ToolSandbox box;
  box.WriteBytes("store.bin", store);
  const json j = Parse(box.Run({"--json", "import", "store.bin"}));
  EXPECT_EQ(j["format"], "plain");
  EXPECT_FALSE(j["in_volume"].get<bool>());
  ASSERT_EQ(j["imported"].size(), 1u);
  const json g = Parse(box.Run({"--json", "get", "Kept", "--guid", smmvar::FormatGuid(vendor)}));
  EXPECT_EQ(g["data"], "0203");
  EXPECT_EQ(Parse(box.Run({"--json", "get", "Old", "--guid", smmvar::FormatGuid(vendor)}))["status"],
            "EFI_NOT_FOUND");
}

TEST(ToolImportPlain, NotAStore_RefusedAndTheImageUntouched) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  const Bytes before = box.ReadBytes("nvram.img");
  box.WriteBytes("junk.bin", Bytes(4096, 0x5A));
  const ToolRun r = box.Run({"import", "junk.bin"});
  EXPECT_NE(r.Exit, 0);
  EXPECT_NE(r.Err.find("neither a variable store"), std::string::npos) << Said(r);
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
}

// --- merge --------------------------------------------------------------------------------

constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID kSecurityDb = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");
constexpr EFI_GUID kVendor = MakeGuid("3C8D0E1A-5B7F-4A62-9E31-7D4C2B8A9F10");
constexpr std::uint64_t kArea = 0x40000;

// A two-area image whose first area holds these records.
Bytes ImageWith(const std::function<void(sim::StoreImageBuilder&)>& records) {
  Bytes image = smmvar::CreateBlankImage(2, kArea);
  const sim::AreaFormat format{kArea, sim::kAreaCurrent, std::nullopt};
  sim::StoreImageBuilder b(kArea);
  const Bytes header = sim::FormatStoreArea(format);
  b.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset(format)));
  records(b);
  std::copy(b.Image().begin(), b.Image().end(), image.begin());
  return image;
}

sim::NvarRecord TimeBased(const std::u16string& name, const EFI_GUID& guid) {
  return sim::NvarRecord::Head(name, guid).Runtime().Data({1, 2, 3}).AuthHeadTrailer(0x20, 1, {});
}

TEST(ToolMerge, CarriesKeysBootOrderAndItsBootOptionsAndNothingElse) {
  ToolSandbox box;
  box.WriteBytes("nvram.img", ImageWith([](sim::StoreImageBuilder& b) {
    b.Append(TimeBased(u"PK", kGlobal));
    b.Append(TimeBased(u"KEK", kGlobal));
    b.Append(TimeBased(u"db", kSecurityDb));
    b.Append(TimeBased(u"dbx", kSecurityDb));
    b.Append(sim::NvarRecord::Head(u"BootOrder", kGlobal).Runtime().Data({0x03, 0x00, 0x01, 0x00}));
    b.Append(sim::NvarRecord::Head(u"Boot0001", kGlobal).Runtime().Data({1}));
    b.Append(sim::NvarRecord::Head(u"Boot0002", kGlobal).Runtime().Data({2}));  // not in BootOrder
    b.Append(sim::NvarRecord::Head(u"Boot0003", kGlobal).Runtime().Data({3}));
    b.Append(sim::NvarRecord::Head(u"Timeout", kGlobal).Runtime().Data({5, 0}));
    b.Append(sim::NvarRecord::Head(u"Mine", kVendor).Data({9}));
  }));
  box.WriteBytes("new.img", ImageWith([](sim::StoreImageBuilder& b) {
    b.Append(sim::NvarRecord::Head(u"NewFirmware", kVendor).Data({7}));
  }));
  const ToolRun r = box.Run({"--json", "merge", "new.img"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  std::vector<std::string> carried;
  const json answer = Parse(r);
  for (const json& e : answer["carried"]) carried.push_back(e["name"].get<std::string>() + "/" + e["guid"].get<std::string>());
  std::sort(carried.begin(), carried.end());
  const std::vector<std::string> expected = {
      "Boot0001/8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "Boot0003/8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
      "BootOrder/8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "KEK/8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
      "PK/8BE4DF61-93CA-11D2-AA0D-00E098032B8C",        "db/D719B2CB-3D3A-4596-A3BC-DAD00E67656F",
      "dbx/D719B2CB-3D3A-4596-A3BC-DAD00E67656F"};
  EXPECT_EQ(carried, expected);

  // The new image's store area holds them beside its own variable, and
  // nothing else.
  const Bytes image = box.ReadBytes("new.img");
  smmvar::FlashLayout layout;
  std::string why;
  ASSERT_TRUE(smmvar::ResolveLayout(image, {}, &layout, &why)) << why;
  const std::uint64_t at = smmvar::CurrentAreaOffset(image, layout);
  const smmvar::AreaView area =
      smmvar::ReadArea(std::span<const std::uint8_t>(image).subspan(at, layout.AreaSize));
  std::vector<std::string> names;
  for (const smmvar::RecordView& rec : area.Store.Records)
    if (rec.Kind == smmvar::RecordKind::Head && rec.Live)
      names.push_back(smmvar::Ucs2ToUtf8(rec.Name) + "/" + smmvar::FormatGuid(rec.Guid));
  std::sort(names.begin(), names.end());
  std::vector<std::string> all = expected;
  all.push_back("NewFirmware/3C8D0E1A-5B7F-4A62-9E31-7D4C2B8A9F10");
  std::sort(all.begin(), all.end());
  EXPECT_EQ(names, all);

  // Committed: the running store has the new image's content.
  EXPECT_EQ(Parse(box.Run({"--json", "get", "NewFirmware", "--guid", smmvar::FormatGuid(kVendor)}))["data"], "07");
  EXPECT_EQ(Parse(box.Run({"--json", "get", "Mine", "--guid", smmvar::FormatGuid(kVendor)}))["status"],
            "EFI_NOT_FOUND");
}

TEST(ToolMerge, NewImageOfAnotherAreaSize_RefusedNothingWritten) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  ASSERT_EQ(box.Run({"--image", "new.img", "--area-size", "0x20000", "init"}).Exit, 0);
  const Bytes current = box.ReadBytes("nvram.img"), fresh = box.ReadBytes("new.img");
  const ToolRun r = box.Run({"merge", "new.img"});
  EXPECT_NE(r.Exit, 0);
  EXPECT_NE(r.Err.find("EFI_BAD_BUFFER_SIZE"), std::string::npos) << Said(r);
  EXPECT_EQ(box.ReadBytes("nvram.img"), current);
  EXPECT_EQ(box.ReadBytes("new.img"), fresh);
}

}  // namespace
}  // namespace tooltest

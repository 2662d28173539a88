// `import` over the variable stores of Debian's VM firmware package (installed
// by scripts/deps.sh), read back variable by variable and compared with what
// a reader of that format, written here, finds in the file: the Secure Boot
// keys enrolled on a target in Setup mode, reported on one with a PK; stores
// larger than one HOB; and `merge` of the preserved variables into a new
// firmware image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <glob.h>
#include <map>
#include <nlohmann/json.hpp>

#include "sim/flash/store_area_format.h"
#include "support/secure_boot_keys.h"
#include "sim/flash/store_image_builder.h"
#include "tool/tool_json.h"
#include "tool/tool_sandbox.h"
#include "tools/smmvar/flash_layout.h"
#include "tools/smmvar/import_keys.h"
#include "tools/smmvar/status_names.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/text_codec.h"
#include "uefi/unaligned.h"

namespace tooltest {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Variables composed in this file live under this GUID, outside the two namespaces that give PK,
// KEK, db and dbx their meaning. The same name under it is therefore a different variable: PK here
// is classed as private, not as the platform key.
constexpr EFI_GUID kVendor = MakeGuid("3C8D0E1A-5B7F-4A62-9E31-7D4C2B8A9F10");
constexpr EFI_GUID kGlobal = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID kSecurityDb = MakeGuid("D719B2CB-3D3A-4596-A3BC-DAD00E67656F");

// --- A reader of the boot-phase store format, for the comparison ----------------------

struct FileVariable {
  std::u16string Name;
  EFI_GUID Guid{};
  std::uint32_t Attributes = 0;
  Bytes Data;
};

// Joins name and GUID because a name alone does not identify a variable. ByKey builds the same
// form from the tool's JSON, and the k...Key constants below spell it out, so the three can be
// looked up in one another as long as FormatGuid's letter case matches.
std::string Key(const std::u16string& name, const EFI_GUID& guid) {
  return smmvar::Ucs2ToUtf8(name) + "/" + smmvar::FormatGuid(guid);
}

// The variables of the store a *_VARS file holds: the firmware volume's
// header, the store header behind it, then records (60-byte headers in the
// authenticated form) 4-aligned until the start mark ends; a record in state
// 0x3F is the variable's value.
std::map<std::string, FileVariable> ReadVarsFile(const Bytes& file) {
  std::map<std::string, FileVariable> vars;
  // At 0x28 a firmware volume header carries the signature _FVH, which reads as this number in
  // little-endian order. The header's own length is at 0x30, and the variable store starts right
  // behind it.
  EXPECT_EQ(ReadU32(&file[0x28]), 0x4856465Fu) << "not a firmware volume";
  const std::size_t store = ReadU16(&file[0x30]);
  const bool authenticated = file[store] == 0x78 && file[store + 1] == 0x2C;  // AAF32C78-...
  EXPECT_TRUE(authenticated) << "the package's files hold authenticated stores";
  // The size field counts from the start of the store, its 28-byte header included, so the end is
  // measured from there and not from the first record.
  const std::size_t end = store + ReadU32(&file[store + 16]);
  // A record is looked at only if its whole 60-byte header fits before the end. Erased space reads
  // 0xFFFF where the start mark would be, which ends the walk at the last record written.
  for (std::size_t at = store + 28; at + 60 <= end && ReadU16(&file[at]) == 0x55AA;) {
    const std::uint32_t nameSize = ReadU32(&file[at + 36]);
    const std::uint32_t dataSize = ReadU32(&file[at + 40]);
    if (file[at + 2] == 0x3F) {
      FileVariable v;
      // The stored name size counts the terminating NUL, and the bound leaves it out. For PK the
      // size is 6: the loop takes the units at 0 and 2, and stops at 4 because 4 + 2 is not below
      // 6.
      for (std::size_t i = 0; i + 2 < nameSize; i += 2) v.Name.push_back(static_cast<char16_t>(ReadU16(&file[at + 60 + i])));
      std::memcpy(&v.Guid, &file[at + 44], 16);
      v.Attributes = ReadU32(&file[at + 4]);
      // The data follows the name directly, with no padding between them; only the next record's
      // start is aligned.
      v.Data.assign(file.begin() + at + 60 + nameSize, file.begin() + at + 60 + nameSize + dataSize);
      // Should two valid records have the same name and GUID, the later one replaces the earlier,
      // so the map holds one value per variable.
      vars[Key(v.Name, v.Guid)] = v;
    }
    // Deleted records are stepped over by their sizes as well, since the next start can be found
    // no other way. Example: a record at 100 with a 6-byte name and 1 byte of data ends at 167;
    // adding 3 and clearing the low two bits gives 168.
    at = (at + 60 + nameSize + dataSize + 3) & ~std::size_t{3};
  }
  return vars;
}

// A pattern without a match gives an empty list, and the tests turn that into a failure. glob
// sorts its matches by default, so taking the first one picks the same file on each run over the
// same set of files.
std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

// The stream-buffer iterators copy raw bytes, without skipping whitespace as formatted input
// would. A file that cannot be opened gives an empty vector.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The batch line of a get, the name quoted.
std::string GetLine(const FileVariable& v) {
  return "get \"" + smmvar::Ucs2ToUtf8(v.Name) + "\" --guid " + smmvar::FormatGuid(v.Guid) + "\n";
}

constexpr const char* kPkKey = "PK/8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
constexpr const char* kKekKey = "KEK/8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
constexpr const char* kDbKey = "db/D719B2CB-3D3A-4596-A3BC-DAD00E67656F";
constexpr const char* kDbxKey = "dbx/D719B2CB-3D3A-4596-A3BC-DAD00E67656F";
constexpr EFI_GUID kCertDbGuid = MakeGuid("D9BEE56E-75DC-49D9-B4D7-B534210F637A");

// Each variable read back in one batch: the ones that differ from the file
// (status, attributes or data), by key.
std::vector<std::string> Differing(const ToolSandbox& box, const std::map<std::string, FileVariable>& vars) {
  std::string batch;
  std::vector<const FileVariable*> order;
  for (const auto& [key, v] : vars) {
    batch += GetLine(v);
    order.push_back(&v);
  }
  if (order.empty()) return {};
  box.WriteText("reads.txt", batch);
  const std::vector<json> answers = Answers(box.Run({"--json", "batch", "reads.txt"}));
  std::vector<std::string> differing;
  std::size_t i = 0;
  for (; i < order.size() && i < answers.size(); ++i) {
    const FileVariable& v = *order[i];
    const json& g = answers[i];
    if (g.value("status", "") != "EFI_SUCCESS" || g["attributes"].get<std::uint32_t>() != v.Attributes ||
        g["data"].get<std::string>() != smmvar::HexString(v.Data))
      differing.push_back(Key(v.Name, v.Guid) + " (" + g.dump() + ")");
  }
  // A batch stops at its first failing line: the rest count as differing.
  for (; i < order.size(); ++i) differing.push_back(Key(order[i]->Name, order[i]->Guid) + " (not read)");
  return differing;
}

// Indexes a list of the tool's answer by name and GUID, so that entries can be looked up whatever
// order the tool reports them in. If an entry appeared twice the last would win, so counts are
// checked on the JSON list itself where they matter.
std::map<std::string, json> ByKey(const json& entries) {
  std::map<std::string, json> out;
  for (const json& e : entries) out[e["name"].get<std::string>() + "/" + e["guid"].get<std::string>()] = e;
  return out;
}

json KeysJson(const ToolSandbox& box) {
  const ToolRun r = box.Run({"--json", "keys"});
  EXPECT_EQ(r.Exit, 0) << Said(r);
  return Answer(r);
}

// The parameter is the ending of a file name, not a full path; the test body searches for the
// files that carry it.
class ToolImport : public ::testing::TestWithParam<const char*> {};

void ImportAndCompare(const std::string& path) {
  SCOPED_TRACE(path);
  const Bytes file = ReadFile(path);
  const std::map<std::string, FileVariable> source = ReadVarsFile(file);

  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  const ToolRun r = box.Run({"--json", "import", path});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  const json j = Answer(r);
  EXPECT_EQ(j["status"], "EFI_SUCCESS");
  EXPECT_TRUE(j["complete"].get<bool>());
  EXPECT_EQ(j["not_brought_over"], 0);
  EXPECT_EQ(j["format"], "authenticated");
  EXPECT_TRUE(j["in_volume"].get<bool>());
  EXPECT_EQ(j["boots"], 1);
  EXPECT_TRUE(j["not_imported"].empty()) << j["not_imported"].dump(2);
  EXPECT_TRUE(j["passed_over"].empty()) << j["passed_over"].dump(2);
  EXPECT_EQ(j["imported"].size(), source.size());

  // Every variable, the authenticated ones included, reads back as the file holds it.
  EXPECT_EQ(Differing(box, source), std::vector<std::string>{});

  const bool keys = source.count(kPkKey) != 0;
  const json k = KeysJson(box);
  EXPECT_EQ(k["mode"], keys ? "User" : "Setup");
  EXPECT_EQ(k["mode_variables"]["SetupMode"], keys ? 0 : 1);
  EXPECT_EQ(k["mode_variables"]["SecureBoot"], keys ? 1 : 0);
  if (!keys) return;
  EXPECT_EQ(j["setup_mode_before"], 1);
  EXPECT_EQ(j["setup_mode_after"], 0);
  const std::map<std::string, json> imported = ByKey(j["imported"]);
  for (const char* key : {kPkKey, kKekKey, kDbKey, kDbxKey})
    EXPECT_NE(imported.at(key)["carried_by"].get<std::string>().find("Setup mode"), std::string::npos) << key;
  // The private time-based variables carry the one-off signer's identity.
  std::size_t signedByTool = 0;
  for (const auto& [key, v] : source) {
    if ((v.Attributes & 0x20) == 0 || key == kPkKey || key == kKekKey || key == kDbKey || key == kDbxKey) continue;
    ASSERT_TRUE(imported.at(key).contains("signer_sha256")) << key;
    EXPECT_EQ(imported.at(key)["signer_sha256"], j["one_off_signer"]["certificate_sha256"]) << key;
    ++signedByTool;
  }
  EXPECT_EQ(signedByTool, 2u);  // certdb and VendorKeysNv
  EXPECT_EQ(j["one_off_signer"]["private_key"], "discarded");
}

TEST_P(ToolImport, VmFirmwareVarsFile_EveryVariableReadsBackKeysEnrolled) {
  // The parameter follows the star, so the file name must end in it exactly. The three endings do
  // not overlap: a file ending in _VARS.ms.fd matches neither _VARS.fd nor _VARS_4M.ms.fd, and is
  // tested once.
  const std::vector<std::string> files = Glob(std::string("/usr/share/*/*") + GetParam());
  ASSERT_FALSE(files.empty()) << "the VM firmware package's *" << GetParam() << " (scripts/deps.sh installs it)";
  for (const std::string& f : files) ImportAndCompare(f);
}

INSTANTIATE_TEST_SUITE_P(PackageFiles, ToolImport, ::testing::Values("_VARS.fd", "_VARS.ms.fd", "_VARS_4M.ms.fd"),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter's name, so the dots are replaced: _VARS.ms.fd becomes
                           // _VARS_ms_fd. The three results must also stay distinct.
                           std::string n = info.param;
                           std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return n;
                         });

// The VM firmware file with the Secure Boot keys.
std::string KeysFile() {
  // An empty string stands for no match; callers check for it before they read the file.
  const std::vector<std::string> files = Glob("/usr/share/*/*_VARS.ms.fd");
  return files.empty() ? std::string() : files.front();
}

TEST(ToolImportKeys, TargetWithAPk_KeysReportedNotWrittenEverythingElseComes) {
  const std::string path = KeysFile();
  ASSERT_FALSE(path.empty()) << "the VM firmware package's *_VARS.ms.fd (scripts/deps.sh installs it)";
  std::map<std::string, FileVariable> source = ReadVarsFile(ReadFile(path));
  ToolSandbox box;
  sbkeys::Workshop& w = sbkeys::Workshop::Get();
  const sbkeys::Key& pk = w.MakeKey("ImportTargetPK");
  const Bytes pkList = w.CertList(pk);
  box.WriteBytes("PK.auth", w.Auth("PK", pkList, &pk, "2024-06-01 00:00:00"));
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  const ToolRun set = box.Run({"set", "PK", "--attrs", "NV,BS,RT,TA", "--file", "PK.auth"});
  ASSERT_EQ(set.Exit, 0) << Said(set);

  const ToolRun r = box.Run({"--json", "import", path});
  ASSERT_EQ(r.Exit, smmvar::kExitPartial) << Said(r);
  const json j = Answer(r);
  EXPECT_EQ(j["status"], "EFI_ABORTED");
  EXPECT_EQ(j["outcome"], "partial");
  EXPECT_FALSE(j["complete"].get<bool>());
  EXPECT_EQ(j["variables"], source.size());
  EXPECT_EQ(j["not_brought_over"], 4);
  EXPECT_TRUE(j["target_had_pk"].get<bool>());
  const std::map<std::string, json> left = ByKey(j["not_imported"]);
  std::vector<std::string> leftKeys;
  for (const auto& [key, e] : left) {
    leftKeys.push_back(key);
    EXPECT_NE(e["reason"].get<std::string>().find("has a PK enrolled"), std::string::npos) << key;
    EXPECT_NE(e["reason"].get<std::string>().find("private key"), std::string::npos) << key;
    EXPECT_FALSE(e.contains("write_status")) << key << ": nothing is sent";
  }
  std::vector<std::string> expected = {kDbKey, kDbxKey, kKekKey, kPkKey};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(leftKeys, expected);
  EXPECT_NE(left.at(kDbKey)["reason"].get<std::string>().find("a KEK entry or the PK"), std::string::npos);

  // The target keeps its own PK; nothing of KEK, db or dbx came; the rest of
  // the file, the private time-based variables included, reads back.
  const json got = Answer(box.Run({"--json", "get", "PK"}));
  EXPECT_EQ(got["data"], smmvar::HexString(pkList));
  for (const char* key : {kKekKey, kDbKey, kDbxKey}) {
    const FileVariable& v = source.at(key);
    EXPECT_EQ(Answer(box.Run({"--json", "get", smmvar::Ucs2ToUtf8(v.Name), "--guid", smmvar::FormatGuid(v.Guid)}))["status"],
              "EFI_NOT_FOUND")
        << key;
  }
  for (const char* key : {kPkKey, kKekKey, kDbKey, kDbxKey}) source.erase(key);
  EXPECT_EQ(Differing(box, source), std::vector<std::string>{});
  EXPECT_EQ(KeysJson(box)["mode"], "User");
}

TEST(ToolImportKeys, AKeyTheTargetRefuses_PkWithheldTargetStaysInSetupMode) {
  const std::string path = KeysFile();
  ASSERT_FALSE(path.empty()) << "the VM firmware package's *_VARS.ms.fd (scripts/deps.sh installs it)";
  const std::map<std::string, FileVariable> source = ReadVarsFile(ReadFile(path));
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  // A db enrolled with a time stamp later than the file's: the file's db
  // cannot replace it.
  const Bytes ownDb = sbkeys::Sha256List({Bytes(32, 0x5C)});
  box.WriteBytes("db.auth", sbkeys::Workshop::Unsigned("2030-01-01 00:00:00", ownDb));
  ASSERT_EQ(box.Run({"set", "db", "--attrs", "NV,BS,RT,TA", "--file", "db.auth"}).Exit, 0);

  const ToolRun r = box.Run({"--json", "import", path});
  ASSERT_EQ(r.Exit, smmvar::kExitPartial) << Said(r);
  const json j = Answer(r);
  EXPECT_EQ(j["status"], "EFI_ABORTED");
  EXPECT_EQ(j["outcome"], "partial");
  const std::map<std::string, json> left = ByKey(j["not_imported"]);
  ASSERT_EQ(left.size(), 2u) << j["not_imported"].dump(2);
  EXPECT_EQ(left.at(kDbKey)["write_status"], "EFI_SECURITY_VIOLATION");
  EXPECT_NE(left.at(kDbKey)["reason"].get<std::string>().find("another value"), std::string::npos);
  EXPECT_NE(left.at(kPkKey)["reason"].get<std::string>().find("not written: db"), std::string::npos);
  EXPECT_FALSE(left.at(kPkKey).contains("write_status"));
  // KEK and dbx came; the target is still in Setup mode, without a PK, its db its own.
  std::map<std::string, FileVariable> came = {{kKekKey, source.at(kKekKey)}, {kDbxKey, source.at(kDbxKey)}};
  EXPECT_EQ(Differing(box, came), std::vector<std::string>{});
  const json k = KeysJson(box);
  EXPECT_EQ(k["mode"], "Setup");
  EXPECT_EQ(Answer(box.Run({"--json", "get", "PK"}))["status"], "EFI_NOT_FOUND");
  EXPECT_EQ(Answer(box.Run({"--json", "get", "db"}))["data"], smmvar::HexString(ownDb));
}

TEST(ToolImportKeys, PrivateTimeBasedVariable_NobodyCanChangeOrDeleteItAfterwards) {
  const std::string path = KeysFile();
  ASSERT_FALSE(path.empty()) << "the VM firmware package's *_VARS.ms.fd (scripts/deps.sh installs it)";
  ToolSandbox box;
  ASSERT_EQ(box.Run({"import", path}).Exit, 0);
  const std::string guid = smmvar::FormatGuid(kCertDbGuid);
  const json before = Answer(box.Run({"--json", "get", "certdb", "--guid", guid}));
  ASSERT_EQ(before["status"], "EFI_SUCCESS");

  sbkeys::Workshop& w = sbkeys::Workshop::Get();
  const sbkeys::Key& other = w.MakeKey("ImportOtherSigner");
  struct Attempt {
    const char* what;
    Bytes payload;
  } attempts[] = {{"change", {9, 9, 9, 9}}, {"delete", {}}};
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    box.WriteBytes("certdb.auth", w.Auth("certdb", a.payload, &other, "2031-01-01 00:00:00", false,
                                         sbkeys::Pkcs7Form::EfitoolsBare, &kCertDbGuid));
    const ToolRun r = box.Run({"set", "certdb", "--guid", guid, "--attrs", "NV,BS,RT,TA", "--file", "certdb.auth"});
    EXPECT_NE(r.Exit, 0);
    EXPECT_NE(r.Err.find("EFI_SECURITY_VIOLATION"), std::string::npos) << Said(r);
  }
  EXPECT_EQ(Answer(box.Run({"--json", "get", "certdb", "--guid", guid}))["data"], before["data"]);
}

// The tool sorts the file's time-based variables as the driver classes them:
// a private variable is signed, a key variable is not.
TEST(ToolImportKeys, ClassOfKeyVariable_AsTheDriverClassesThem) {
  using smmvar::KeyClass;
  const EFI_GUID other = kVendor;
  // The table pairs names with GUIDs around the edges of each rule. Under the security database
  // GUID any name is a database. PK, KEK and OsRecoveryOrder count only under the global GUID.
  // OsRecovery needs exactly four hex digits in capitals, under either GUID tried: 00A1 passes,
  // while 00a1, no digits and five digits are private.
  const struct {
    std::u16string name;
    EFI_GUID guid;
    KeyClass expected;
  } cases[] = {
      {u"db", kSecurityDb, KeyClass::Database},
      {u"AnyName", kSecurityDb, KeyClass::Database},
      {u"PK", kGlobal, KeyClass::PlatformKey},
      {u"PK", other, KeyClass::Private},
      {u"KEK", kGlobal, KeyClass::KeyExchangeKey},
      {u"KEK", other, KeyClass::Private},
      {u"OsRecoveryOrder", kGlobal, KeyClass::OsRecovery},
      {u"OsRecoveryOrder", other, KeyClass::Private},
      {u"OsRecovery00A1", other, KeyClass::OsRecovery},
      {u"OsRecovery00a1", kGlobal, KeyClass::Private},
      {u"OsRecovery", kGlobal, KeyClass::Private},
      {u"OsRecovery00001", kGlobal, KeyClass::Private},
      {u"certdb", MakeGuid("D9BEE56E-75DC-49D9-B4D7-B534210F637A"), KeyClass::Private},
  };
  for (const auto& c : cases)
    EXPECT_EQ(smmvar::ClassOfKeyVariable(c.name, c.guid), c.expected)
        << smmvar::Ucs2ToUtf8(c.name) << " " << smmvar::FormatGuid(c.guid);
}

// --- Bare stores composed here ----------------------------------------------------------

constexpr EFI_GUID kPlainStoreGuid = MakeGuid("DDCF3616-3275-4164-98B6-FE85707FFE7D");

// A store in the plain record format: header, then records 4-aligned.
class PlainStore {
 public:
  PlainStore() {
    bytes_.resize(28, 0);
    std::memcpy(bytes_.data(), &kPlainStoreGuid, 16);
    bytes_[20] = 0x5A, bytes_[21] = 0xFE;
  }
  PlainStore& Record(const std::u16string& name, std::uint8_t state, const Bytes& data) {
    while (bytes_.size() % 4) bytes_.push_back(0xFF);
    last_ = bytes_.size();
    Bytes h(32, 0);
    WriteU16(&h[0], 0x55AA);
    h[2] = state;
    WriteU32(&h[4], 0x7);
    WriteU32(&h[8], static_cast<std::uint32_t>((name.size() + 1) * 2));
    WriteU32(&h[12], static_cast<std::uint32_t>(data.size()));
    std::memcpy(&h[16], &kVendor, 16);
    bytes_.insert(bytes_.end(), h.begin(), h.end());
    for (char16_t c : name + u'\0') bytes_.push_back(c & 0xFF), bytes_.push_back(c >> 8);
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // The last record's bytes, changed: (record, its offset in the store).
  PlainStore& Damage(const std::function<void(std::uint8_t*)>& change) {
    change(bytes_.data() + last_);
    return *this;
  }
  std::size_t LastOffset() const { return last_; }
  // Erased space behind the records, and the size field saying so.
  Bytes Finish(std::size_t freeSpace = 0x100) {
    Bytes out = bytes_;
    out.resize(out.size() + freeSpace, 0xFF);
    WriteU32(&out[16], static_cast<std::uint32_t>(out.size()));
    return out;
  }

 private:
  Bytes bytes_;
  std::size_t last_ = 0;
};

json GetVendor(const ToolSandbox& box, const std::string& name) {
  return Answer(box.Run({"--json", "get", name, "--guid", smmvar::FormatGuid(kVendor)}));
}

// Only added records are replayed; a variable whose only record an
// interrupted update left in transition to deletion is reported, one with a
// newer added record is not.
TEST(ToolImportPlain, BareStore_AddedRecordsReplayedInTransitionReported) {
  ToolSandbox box;
  box.WriteBytes("store.bin", PlainStore()
                                  .Record(u"Old", 0x3C, {1})
                                  .Record(u"Kept", 0x3F, {2, 3})
                                  .Record(u"Torn", 0x3E, {4})
                                  .Record(u"Updated", 0x3E, {5})
                                  .Record(u"Updated", 0x3F, {6})
                                  .Finish());
  const ToolRun r = box.Run({"--json", "import", "store.bin"});
  EXPECT_EQ(r.Exit, smmvar::kExitPartial) << Said(r);  // Torn stays behind
  const json j = Answer(r);
  EXPECT_EQ(j["format"], "plain");
  EXPECT_FALSE(j["in_volume"].get<bool>());
  ASSERT_EQ(j["imported"].size(), 2u);
  EXPECT_TRUE(j["not_imported"].empty());
  ASSERT_EQ(j["passed_over"].size(), 1u);
  EXPECT_EQ(j["passed_over"][0]["name"], "Torn");
  EXPECT_NE(j["passed_over"][0]["reason"].get<std::string>().find("0x3E"), std::string::npos);
  EXPECT_EQ(GetVendor(box, "Kept")["data"], "0203");
  EXPECT_EQ(GetVendor(box, "Updated")["data"], "06");
  for (const char* gone : {"Old", "Torn"}) EXPECT_EQ(GetVendor(box, gone)["status"], "EFI_NOT_FOUND") << gone;
}

// A record the driver's walk cannot step over ends the import there: the
// answer says where and why, what lay behind is not reported as refused, and
// the import is one done in part.
TEST(ToolImportPlain, RecordThatStopsTheWalk_IsReportedWithWhereAndWhyAndExit7) {
  struct Case {
    const char* What;
    std::function<void(std::uint8_t*)> Damage;
    const char* Why;
  };
  const Case cases[] = {
      {"a data size past the store", [](std::uint8_t* r) { WriteU32(r + 12, 0xFFFFFFF0); }, "data size"},
      {"attributes all ones", [](std::uint8_t* r) { WriteU32(r + 4, 0xFFFFFFFF); }, "erased field"},
      {"a name without terminator", [](std::uint8_t* r) { WriteU16(r + 32 + 2 * 3, 'x'); }, "terminator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    ToolSandbox box;
    PlainStore store;
    store.Record(u"First", 0x3F, {1}).Record(u"Bad", 0x3F, {2, 2}).Damage(c.Damage);
    const std::size_t bad = store.LastOffset();
    box.WriteBytes("store.bin", store.Record(u"Later", 0x3F, {3}).Finish());
    ToolRun r = box.Run({"--json", "import", "store.bin"});
    EXPECT_EQ(r.Exit, smmvar::kExitPartial) << Said(r);
    const json j = Answer(r);
    EXPECT_EQ(j["complete"], false);
    ASSERT_TRUE(j["walk_stopped"].is_object()) << Said(r);
    EXPECT_NE(j["walk_stopped"]["reason"].get<std::string>().find(c.Why), std::string::npos) << Said(r);
    if (std::string(c.Why) != "erased field") EXPECT_EQ(j["walk_stopped"]["offset"], bad);
    for (const json& v : j["not_imported"])
      EXPECT_EQ(v["reason"].get<std::string>().find("write path"), std::string::npos) << Said(r);
    EXPECT_EQ(GetVendor(box, "First")["data"], "01");
    r = box.Run({"--image", "again.img", "init"});
    r = box.Run({"--image", "again.img", "import", "store.bin"});
    EXPECT_NE(r.Out.find("walk of the file's store stopped at"), std::string::npos) << Said(r);
    EXPECT_EQ(r.Out.find("all 1 variables were brought over"), std::string::npos) << Said(r);
  }
}

// Names are the file's, not the tool's: controls cannot forge report lines,
// characters beyond U+FFFF read and delete by their text, and a lone
// surrogate by its code units.
TEST(ToolImportPlain, NamesOfEveryKind_AreEscapedAndCanBeReadAndDeleted) {
  ToolSandbox box;
  box.WriteBytes("store.bin", PlainStore()
                                  .Record(u"\x1B[31mEvil\nFAKE imported", 0x3F, {1})
                                  .Record(u"\xD83D\xDE00", 0x3F, {2})
                                  .Record(u"\xD800X", 0x3F, {3})
                                  .Finish());
  const ToolRun r = box.Run({"import", "store.bin"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  EXPECT_EQ(r.Out.find('\x1B'), std::string::npos) << Said(r);
  EXPECT_EQ(r.Out.find("\nFAKE"), std::string::npos) << Said(r);
  EXPECT_NE(r.Out.find("\\x1B[31mEvil\\x0AFAKE"), std::string::npos) << Said(r);
  const std::string vendor = smmvar::FormatGuid(kVendor);
  const ToolRun list = box.Run({"list"});
  EXPECT_NE(list.Out.find("\xF0\x9F\x98\x80"), std::string::npos) << Said(list);
  EXPECT_NE(list.Out.find("\\uD800X"), std::string::npos) << Said(list);
  json listed = Answer(box.Run({"--json", "list"}));
  bool sawHex = false;
  for (const json& v : listed["variables"]) sawHex = sawHex || v.value("name_ucs2", "") == "D8000058";
  EXPECT_TRUE(sawHex) << listed.dump();
  EXPECT_EQ(Answer(box.Run({"--json", "get", "\xF0\x9F\x98\x80", "--guid", vendor}))["data"], "02");
  EXPECT_EQ(Answer(box.Run({"--json", "get", "--name-hex", "D83DDE00", "--guid", vendor}))["data"], "02");
  EXPECT_EQ(Answer(box.Run({"--json", "get", "--name-hex", "D800 0058", "--guid", vendor}))["data"], "03");
  EXPECT_EQ(box.Run({"delete", "--name-hex", "D8000058", "--guid", vendor}).Exit, 0);
  EXPECT_EQ(box.Run({"delete", "\xF0\x9F\x98\x80", "--guid", vendor}).Exit, 0);
  EXPECT_EQ(Answer(box.Run({"--json", "get", "--name-hex", "D8000058", "--guid", vendor}))["status"], "EFI_NOT_FOUND");
}

// A whole flash dump, a code volume and then the variables' volume, is
// searched for the volume that holds the store, as the image commands do.
TEST(ToolImportPlain, WholeFlashDump_TheStoreIsFoundInTheVolumeThatHoldsIt) {
  auto volume = [](std::size_t size, const Bytes& data) {
    Bytes v(size, 0xFF);
    std::fill(v.begin(), v.begin() + 0x48, 0);
    WriteU64(&v[0x20], size);
    std::memcpy(&v[0x28], "_FVH", 4);
    WriteU16(&v[0x30], 0x48);
    std::copy(data.begin(), data.end(), v.begin() + 0x48);
    return v;
  };
  Bytes dump = volume(0x10000, Bytes(0x100, 0xAB));  // code: no store
  const Bytes vars = volume(0x2000, PlainStore().Record(u"InDump", 0x3F, {7}).Finish());
  dump.insert(dump.end(), vars.begin(), vars.end());
  ToolSandbox box;
  box.WriteBytes("whole.fd", dump);
  const ToolRun r = box.Run({"--json", "import", "whole.fd"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  EXPECT_EQ(Answer(r)["volume_offset"], 0x10000);
  EXPECT_EQ(GetVendor(box, "InDump")["data"], "07");
}

// A second import of the same file brings nothing: what the target already
// held with the file's value is said to be that, not carried by the import.
TEST(ToolImportPlain, ReImport_SaysTheVariablesWereAlreadyThere) {
  ToolSandbox box;
  box.WriteBytes("store.bin", PlainStore().Record(u"One", 0x3F, {1}).Finish());
  ToolRun r = box.Run({"import", "store.bin"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  EXPECT_NE(r.Out.find("1 byte\n"), std::string::npos) << Said(r);
  r = box.Run({"--json", "import", "store.bin"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  EXPECT_EQ(Answer(r)["imported"][0]["carried_by"], "already held by the target") << Said(r);
}

// More records than one HOB carries: several boots, in the file's order, so
// that of two added records of one name the later wins; a record no HOB can
// carry is reported, not lost in silence.
TEST(ToolImportPlain, StoreLargerThanOneHob_SeveralBootsLatestRecordWins) {
  PlainStore store;
  store.Record(u"Dup", 0x3F, {1});
  std::vector<std::pair<std::string, Bytes>> big;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "Big" + std::to_string(i);
    big.emplace_back(name, Bytes(2000, static_cast<std::uint8_t>(i)));
    store.Record(std::u16string(name.begin(), name.end()), 0x3F, big.back().second);
  }
  store.Record(u"Huge", 0x3F, Bytes(0x10000, 0xAB));
  store.Record(u"Dup", 0x3F, {2});
  ToolSandbox box;
  box.WriteBytes("store.bin", store.Finish());
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  const Bytes before = box.ReadBytes("nvram.img");

  // A fault is injected into one boot: refused for an import of several.
  const ToolRun cut = box.Run({"--cut-power-after", "1", "import", "store.bin"});
  EXPECT_EQ(cut.Exit, 2) << Said(cut);
  EXPECT_NE(cut.Err.find("boots"), std::string::npos) << Said(cut);
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);

  const ToolRun r = box.Run({"--json", "import", "store.bin"});
  ASSERT_EQ(r.Exit, smmvar::kExitPartial) << Said(r);  // Huge stays behind
  const json j = Answer(r);
  EXPECT_EQ(j["boots"], 2);  // 40 records of about 2 KiB: more than one HOB, less than two
  EXPECT_EQ(j["imported"].size(), 41u);
  ASSERT_EQ(j["not_imported"].size(), 1u);
  EXPECT_EQ(j["not_imported"][0]["name"], "Huge");
  EXPECT_NE(j["not_imported"][0]["reason"].get<std::string>().find("more than one boot-phase HOB carries"),
            std::string::npos);
  std::string batch;
  for (const auto& [name, data] : big) batch += "get " + name + " --guid " + smmvar::FormatGuid(kVendor) + "\n";
  box.WriteText("reads.txt", batch);
  const ToolRun reads = box.Run({"--json", "batch", "reads.txt"});
  ASSERT_EQ(reads.Exit, 0) << Said(reads);
  const std::vector<json> answers = Answers(reads);
  std::size_t line = 0;
  for (const auto& [name, data] : big) {
    ASSERT_LT(line, answers.size()) << name;
    EXPECT_EQ(answers[line++]["data"], smmvar::HexString(data)) << name;
  }
  EXPECT_EQ(GetVendor(box, "Dup")["data"], "02");
  EXPECT_EQ(GetVendor(box, "Huge")["status"], "EFI_NOT_FOUND");
}

// An import that leaves anything of the file behind is done in part: exit 7,
// "EFI_ABORTED" (outcome "partial") and the count in the answer and as the text's last line, and the
// image keeps what came over. Only a whole import exits 0.
TEST(ToolImportPlain, AnythingLeftBehind_DoneInPartWhatCameIsKept) {
  const struct {
    const char* what;
    std::function<void(PlainStore&)> more;
    int exit;
    std::string lastLine;
  } cases[] = {
      {"whole", [](PlainStore& s) { s.Record(u"Other", 0x3E, {4}).Record(u"Other", 0x3F, {5}); }, 0,
       "all 2 variables were brought over"},
      {"one passed over", [](PlainStore& s) { s.Record(u"Torn", 0x3E, {4}); }, smmvar::kExitPartial,
       "1 of 2 variables were not brought over"},
      {"one too large for a HOB, one passed over",
       [](PlainStore& s) { s.Record(u"Huge", 0x3F, Bytes(0x10000, 0xAB)).Record(u"Torn", 0x3E, {4}); },
       smmvar::kExitPartial, "2 of 3 variables were not brought over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlainStore store;
    store.Record(u"Kept", 0x3F, {2, 3});
    c.more(store);
    ToolSandbox box;
    box.WriteBytes("store.bin", store.Finish());
    ASSERT_EQ(box.Run({"init"}).Exit, 0);

    const ToolRun text = box.Run({"import", "store.bin"});
    EXPECT_EQ(text.Exit, c.exit) << Said(text);
    ASSERT_FALSE(text.Out.empty()) << Said(text);
    const std::string out = text.Out.substr(0, text.Out.size() - 1);
    EXPECT_EQ(out.substr(out.rfind('\n') + 1), c.lastLine) << Said(text);
    EXPECT_EQ(GetVendor(box, "Kept")["data"], "0203");

    // Again, over what the first run saved: the same verdict.
    const ToolRun again = box.Run({"--json", "import", "store.bin"});
    EXPECT_EQ(again.Exit, c.exit) << Said(again);
    const json j = Answer(again);
    EXPECT_EQ(j["status"], c.exit == 0 ? "EFI_SUCCESS" : "EFI_ABORTED");
    EXPECT_EQ(j["complete"].get<bool>(), c.exit == 0);
    EXPECT_EQ(j["not_brought_over"].get<std::size_t>(), j["not_imported"].size() + j["passed_over"].size());
    EXPECT_EQ(j["variables"].get<std::size_t>(), j["imported"].size() + j["not_brought_over"].get<std::size_t>());
  }
}

TEST(ToolImportPlain, NotAStore_RefusedAndTheImageUntouched) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  const Bytes before = box.ReadBytes("nvram.img");
  box.WriteBytes("junk.bin", Bytes(4096, 0x5A));
  const ToolRun r = box.Run({"import", "junk.bin"});
  EXPECT_NE(r.Exit, 0);
  EXPECT_NE(r.Err.find("neither a variable store"), std::string::npos) << Said(r);
  // The refusal has to come before anything is written: the image is compared byte for byte with
  // the one taken after init.
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
}

// --- merge --------------------------------------------------------------------------------

constexpr std::uint64_t kArea = 0x40000;

// A two-area image whose first area holds these records.
Bytes ImageWith(const std::function<void(sim::StoreImageBuilder&)>& records) {
  // Starts from a blank image of two areas and lays the composed area over its front; the second
  // area stays as it was created.
  Bytes image = smmvar::CreateBlankImage(2, kArea);
  const sim::AreaFormat format{kArea, sim::kAreaCurrent, std::nullopt};
  sim::StoreImageBuilder b(kArea);
  const Bytes header = sim::FormatStoreArea(format);
  // Only the part of the formatted area in front of the first record is taken as the header. The
  // builder then appends the records from that point on.
  b.Header(Bytes(header.begin(), header.begin() + sim::StoreRecordsOffset(format)));
  records(b);
  std::copy(b.Image().begin(), b.Image().end(), image.begin());
  return image;
}

// The content is the same three bytes for each key, and no real signature list. Merge is expected
// to carry these records over as they are, so their meaning plays no part.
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
  const ToolRun r = box.Run({"--json", "merge", "new.img", "--in-place", "--commit"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  std::vector<std::string> carried;
  const json answer = Answer(r);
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
  EXPECT_EQ(Answer(box.Run({"--json", "get", "NewFirmware", "--guid", smmvar::FormatGuid(kVendor)}))["data"], "07");
  EXPECT_EQ(Answer(box.Run({"--json", "get", "Mine", "--guid", smmvar::FormatGuid(kVendor)}))["status"],
            "EFI_NOT_FOUND");
}

TEST(ToolMerge, NewImageOfAnotherAreaSize_RefusedNothingWritten) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  ASSERT_EQ(box.Run({"--image", "new.img", "--area-size", "0x20000", "init"}).Exit, 0);
  const Bytes current = box.ReadBytes("nvram.img"), fresh = box.ReadBytes("new.img");
  const ToolRun r = box.Run({"merge", "new.img", "--in-place", "--commit"});
  EXPECT_NE(r.Exit, 0);
  EXPECT_NE(r.Err.find("EFI_BAD_BUFFER_SIZE"), std::string::npos) << Said(r);
  EXPECT_EQ(box.ReadBytes("nvram.img"), current);
  EXPECT_EQ(box.ReadBytes("new.img"), fresh);
}

}  // namespace
}  // namespace tooltest

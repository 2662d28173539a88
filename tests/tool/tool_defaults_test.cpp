// The --defaults file: the text and JSON forms, and the lines they refuse.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/flash/store_image_builder.h"
#include "tools/smmvar/defaults_text.h"
#include "tools/smmvar/store_reader.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {
namespace {

// The same GUID is spelled out in the text and JSON inputs below, so a parsed namespace can be
// compared with a constant built independently of the parser.
constexpr EFI_GUID kVendor = MakeGuid("0123ABCD-4567-89EF-0123-456789ABCDEF");

TEST(ToolDefaults, TextForm_ReadsEveryValueKind) {
  // The order of the rows is the order of the indexes checked below: Std[0] is Timeout, Std[6] is
  // Wide. The attributes appear once as a number and otherwise as names, and the quoted name holds
  // a space that must not split the row into one field more.
  const std::string text =
      "# board defaults\n"
      "[StdDefaults]\n"
      "Timeout    global  NV|BS|RT  u16:5\n"
      "Lang       global  0x7       string:eng\n"
      "\"Two Words\" 0123ABCD-4567-89EF-0123-456789ABCDEF NV|BS ucs2:\"a b\"\n"
      "BootOrder  global  NV|BS|RT  u16list:1,0x10\n"
      "Blob       setup   NV|BS     hex:00ff\n"
      "Zeros      setup   NV|BS     fill:3:0\n"
      "Wide       setup   NV|BS     u32:0x01020304\n"
      "[MfgDefaults]\n"
      "Timeout    global  NV|BS|RT  u8:0\n";
  DefaultSet defaults;
  std::string why;
  ASSERT_TRUE(ParseDefaultsText(text, ".", &defaults, &why)) << why;
  // The sizes are asserted rather than expected because the lines below index into both vectors,
  // and a short one would be read past its end.
  ASSERT_EQ(defaults.Std.size(), 7u);
  ASSERT_EQ(defaults.Mfg.size(), 1u);
  EXPECT_EQ(defaults.Std[0].Name, u"Timeout");
  EXPECT_EQ(defaults.Std[0].Guid, kGlobalNamespace);
  // NV is 1, BS is 2 and RT is 4, so NV|BS|RT gives 7, the same value the Lang row writes as 0x7.
  EXPECT_EQ(defaults.Std[0].Attributes, 7u);
  // A u16 is stored low byte first in two bytes, however small the number is.
  EXPECT_EQ(defaults.Std[0].Data, (std::vector<std::uint8_t>{5, 0}));
  EXPECT_EQ(defaults.Std[1].Data, (std::vector<std::uint8_t>{'e', 'n', 'g', 0}));
  EXPECT_EQ(defaults.Std[2].Name, u"Two Words");
  EXPECT_EQ(defaults.Std[2].Guid, kVendor);
  // ucs2 text takes two bytes a character and ends in a two-byte NUL: three characters and the end
  // make 8 bytes. The narrow string above ends in a single zero byte.
  EXPECT_EQ(defaults.Std[2].Data, (std::vector<std::uint8_t>{'a', 0, ' ', 0, 'b', 0, 0, 0}));
  // List items may be decimal or hex, take two bytes each and get no terminator: 1,0x10 gives 4
  // bytes.
  EXPECT_EQ(defaults.Std[3].Data, (std::vector<std::uint8_t>{1, 0, 0x10, 0}));
  // hex keeps the bytes in the order written, unlike u32 below, where 0x01020304 is stored as 4,
  // 3, 2, 1.
  EXPECT_EQ(defaults.Std[4].Data, (std::vector<std::uint8_t>{0x00, 0xFF}));
  // fill takes the count first and then the byte: 3:0 is three zero bytes.
  EXPECT_EQ(defaults.Std[5].Data, (std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(defaults.Std[6].Data, (std::vector<std::uint8_t>{4, 3, 2, 1}));
  // Timeout is in both sections with different widths, so this single byte shows that the
  // MfgDefaults row neither replaced nor merged with the StdDefaults one.
  EXPECT_EQ(defaults.Mfg[0].Data, (std::vector<std::uint8_t>{0}));
}

TEST(ToolDefaults, JsonForm_GivesTheSameVariablesWithDefaultsForGuidAndAttributes) {
  // The first two entries leave out guid and attrs to reach the fallbacks, the global namespace
  // and 7. The third gives both, so that a fallback overriding a written value would show.
  const std::string json = R"({"StdDefaults": [
      {"name": "Timeout", "u16": 5},
      {"name": "BootOrder", "u16list": [1, 2]},
      {"name": "Blob", "guid": "0123ABCD-4567-89EF-0123-456789ABCDEF", "attrs": "NV|BS", "hex": "0102"}]})";
  DefaultSet defaults;
  std::string why;
  ASSERT_TRUE(ParseDefaultsJson(json, ".", &defaults, &why)) << why;
  ASSERT_EQ(defaults.Std.size(), 3u);
  EXPECT_TRUE(defaults.Mfg.empty());
  EXPECT_EQ(defaults.Std[0].Guid, kGlobalNamespace);
  EXPECT_EQ(defaults.Std[0].Attributes, 7u);
  EXPECT_EQ(defaults.Std[1].Data, (std::vector<std::uint8_t>{1, 0, 2, 0}));
  EXPECT_EQ(defaults.Std[2].Attributes, 3u);
  EXPECT_EQ(defaults.Std[2].Guid, kVendor);
}

TEST(ToolDefaults, MalformedFiles_AreRefusedNamingWhere) {
  struct Case {
    bool Json;
    std::string Text;
    const char* Why;
  };
  const Case cases[] = {
      {false, "Timeout global 7 u16:5\n", "line 1: a variable before"},
      {false, "[Other]\n", "line 1: unknown section"},
      {false, "[StdDefaults]\nTimeout global 7\n", "line 2: expected NAME"},
      {false, "[StdDefaults]\nTimeout global 7 5\n", "line 2: the value needs a kind"},
      {false, "[StdDefaults]\nTimeout nope 7 u16:5\n", "'nope' is not a GUID"},
      {false, "[StdDefaults]\nTimeout global BS u16:5\n", "carries NV|BS"},
      {false, "[StdDefaults]\nTimeout global 0x47 u16:5\n", "carries NV|BS"},
      {false, "[StdDefaults]\nTimeout global 7 u16:0x10000\n", "is not a u16"},
      {false, "[StdDefaults]\nTimeout global 7 hex:abc\n", "odd"},
      {false, "[StdDefaults]\nTimeout global 7 hex:\n", "needs data"},
      {false, "[StdDefaults]\nT global 7 file:no-such-file\n", "cannot open"},
      {false, "[MfgDefaults]\nTimeout global 7 u16:1\n", "at least one variable in StdDefaults"},
      {true, "[1, 2]", "not a JSON object"},
      {true, R"({"StdDefaults": [{"u16": 5}]})", "StdDefaults[0]"},
      {true, R"({"StdDefaults": [{"name": "T", "u16": 5, "hex": "00"}]})", "exactly one value"},
      {true, R"({"StdDefaults": [{"name": "T", "u16": "x"}]})", "is not a u16"},
      {true, R"({"Std": []})", "unknown key"},
  };
  for (const Case& c : cases) {
    // A new set and message for each case keep an earlier refusal's text from satisfying a later
    // search.
    DefaultSet defaults;
    std::string why;
    const bool ok =
        c.Json ? ParseDefaultsJson(c.Text, ".", &defaults, &why) : ParseDefaultsText(c.Text, ".", &defaults, &why);
    EXPECT_FALSE(ok) << c.Text;
    EXPECT_NE(why.find(c.Why), std::string::npos) << c.Text << "\n" << why;
  }
}

TEST(ToolDefaults, JsonAndTextForms_AreCheckedStrictlyAndRefusalsSayWhere) {
  struct Case {
    bool Json;
    std::string Text;
    const char* Why;
  };
  const Case cases[] = {
      {true, R"({"StdDefaults": [{"name": "T", "u16": 5, "nmae": "x"}]})", "StdDefaults[0]: unknown key 'nmae'"},
      {true, R"({"StdDefaults": [{"name": "T", "guid": 5, "u16": 5}]})", "StdDefaults[0]: \"guid\" takes a string"},
      {true, R"({"StdDefaults": [{"name": "T", "attrs": 7, "u16": 5}]})", "\"attrs\" takes a string"},
      {true, R"({"StdDefaults": [{"name": "T", "hex": 5}]})", "wrong type"},
      {true, R"({"StdDefaults": [{"name": "T\u0000X", "u16": 5}]})", "no NUL"},
      {true, R"({"StdDefaults": [{"name": "T", "u16": 5}, {"name": "T", "u8": 1}]})",
       "StdDefaults[1]: T 8BE4DF61-93CA-11D2-AA0D-00E098032B8C is given twice in the section, first at StdDefaults[0]"},
      {true, R"({"StdDefaults": [{"name": "T", "string": "caf\u00e9"}]})", "takes ASCII"},
      {true, "{\"StdDefaults\": [\n  {\"name\": \"T\", \"u16\": 5,}\n]}", "line 2, column 26"},
      {false, "[StdDefaults]\nT global 7 u16:1\nT global 7 u16:2\n", "line 3: T 8BE4DF61"},
      {false, "[StdDefaults]\nT global 7 string:caf\xC3\xA9\n", "line 2: string: takes ASCII"},
  };
  for (const Case& c : cases) {
    DefaultSet defaults;
    std::string why;
    const bool ok =
        c.Json ? ParseDefaultsJson(c.Text, ".", &defaults, &why) : ParseDefaultsText(c.Text, ".", &defaults, &why);
    EXPECT_FALSE(ok) << c.Text;
    EXPECT_NE(why.find(c.Why), std::string::npos) << c.Text << "\n" << why;
  }
  // The same name under another GUID, or in the other section, is no duplicate.
  DefaultSet defaults;
  std::string why;
  // T appears three times here: global and setup in StdDefaults, then global in MfgDefaults.
  EXPECT_TRUE(ParseDefaultsJson(R"({"StdDefaults": [{"name": "T", "u16": 5}, {"name": "T", "guid": "setup", "u8": 1}],
                                    "MfgDefaults": [{"name": "T", "u16": 0}]})",
                                ".", &defaults, &why))
      << why;
}

TEST(ToolDefaults, FilesWithAByteOrderMark_AreRead) {
  const std::string dir = testing::TempDir();
  // The three bytes EF BB BF come before the opening bracket or brace. LoadDefaultSet is given
  // nothing but the path, so one call has to cope with both forms.
  for (const auto& [name, text] :
       {std::pair{"bom.txt", std::string("\xEF\xBB\xBF[StdDefaults]\nT global 7 u16:5\n")},
        std::pair{"bom.json", std::string("\xEF\xBB\xBF{\"StdDefaults\": [{\"name\": \"T\", \"u16\": 5}]}")}}) {
    const std::string path = dir + "/" + name;
    {
      // The inner scope closes the stream, so the text is on disk before LoadDefaultSet opens the
      // file. Binary mode keeps the bytes exactly as given.
      std::ofstream out(path, std::ios::binary);
      out << text;
    }
    DefaultSet defaults;
    std::string why;
    ASSERT_TRUE(LoadDefaultSet(path, &defaults, &why)) << name << ": " << why;
    ASSERT_EQ(defaults.Std.size(), 1u);
    EXPECT_EQ(defaults.Std[0].Name, u"T");
  }
  // A file that cannot be read is named once.
  DefaultSet defaults;
  std::string why;
  EXPECT_FALSE(LoadDefaultSet(dir + "/no-such-defaults.txt", &defaults, &why));
  const std::size_t first = why.find("no-such-defaults.txt");
  // This must stop the test: npos + 1 wraps to 0, so the search below would start over, find
  // nothing and pass.
  ASSERT_NE(first, std::string::npos) << why;
  EXPECT_EQ(why.find("no-such-defaults.txt", first + 1), std::string::npos) << why;
}

TEST(ToolDefaults, DefaultsFileBytes_HoldBothImagesUnderTheDefaultsGuid) {
  DefaultSet defaults;
  std::string why;
  ASSERT_TRUE(
      ParseDefaultsText("[StdDefaults]\nA global 7 u8:1\n[MfgDefaults]\nA global 7 u8:2\n", ".", &defaults, &why));
  std::vector<std::uint8_t> file;
  ASSERT_TRUE(BuildDefaultsFileBytes(defaults, &file, &why)) << why;
  // The file is itself a store image whose two variables each carry a further image as data. The
  // test therefore reads twice, first the outer store and then the data of StdDefaults, with the
  // same reader at offset 0.
  const StoreView outer = ReadStoreImage(file, 0);
  ASSERT_EQ(outer.Variables, 2u);
  const RecordView* std = outer.FindLive(u"StdDefaults", kDefaultsNamespace);
  ASSERT_NE(std, nullptr);
  ASSERT_NE(outer.FindLive(u"MfgDefaults", kDefaultsNamespace), nullptr);
  const StoreView inner = ReadStoreImage(outer.CurrentData(file, *std), 0);
  ASSERT_EQ(inner.Variables, 1u);
  EXPECT_EQ(inner.Records[0].Name, u"A");
}

}  // namespace
}  // namespace smmvar

// The text forms of the tool: GUIDs, attributes, numbers, hex data, UCS-2,
// the decoding of variable data, and word splitting of batch lines.
#include <gtest/gtest.h>

#include "tools/smmvar/text_codec.h"
#include "tools/smmvar/well_known.h"

namespace smmvar {
namespace {

// Checks the tool's text conversions, one TEST per conversion, by calling them directly. Parsers
// return an optional, so a refused input shows as no value; the hex parser and the word splitter
// also explain a refusal through a string. Accepted spellings stand beside inputs that miss the
// rule by a single step, such as one digit too few. The tests share no state and can run in any
// order. The command line and batch parsers use these same functions, so a changed expectation
// changes what users may type.
TEST(ToolText, ParseGuid_AcceptsTheRegistryFormAndNamespaceNames) {
  constexpr EFI_GUID kVendor = MakeGuid("0123ABCD-4567-89EF-0123-456789ABCDEF");
  EXPECT_EQ(ParseGuid("0123ABCD-4567-89EF-0123-456789ABCDEF"), kVendor);
  EXPECT_EQ(ParseGuid("0123abcd-4567-89ef-0123-456789abcdef"), kVendor);
  EXPECT_EQ(ParseGuid("{0123ABCD-4567-89EF-0123-456789ABCDEF}"), kVendor);
  EXPECT_EQ(ParseGuid("global"), kGlobalNamespace);
  EXPECT_EQ(ParseGuid("GlobalVariable"), kGlobalNamespace);
  EXPECT_EQ(ParseGuid("DEFAULTS"), kDefaultsNamespace);
  EXPECT_EQ(FormatGuid(kVendor), "0123ABCD-4567-89EF-0123-456789ABCDEF");
  EXPECT_EQ(GuidNamespaceName(kGlobalNamespace), "GlobalVariable");
  EXPECT_EQ(GuidNamespaceName(kVendor), "");
}

// Each text after the empty one misses the form by one thing: a digit short, a digit over, '_' for
// '-', the letter G, an opening brace left unclosed, and a word that is no namespace name.
TEST(ToolText, ParseGuid_RefusesMalformedText) {
  for (const char* bad : {"", "0123ABCD-4567-89EF-0123-456789ABCDE", "0123ABCD-4567-89EF-0123-456789ABCDEF0",
                          "0123ABCD_4567-89EF-0123-456789ABCDEF", "0123ABCD-4567-89EF-0123-456789ABCDEG",
                          "{0123ABCD-4567-89EF-0123-456789ABCDEF", "nosuchnamespace"})
    EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
}

TEST(ToolText, Attributes_ParseNamesAndNumbersAndPrintInBitOrder) {
  struct Case {
    const char* Text;
    // No value marks text that must be refused as a whole: an empty name between two bars, an
    // unknown name, nothing at all, a number above 32 bits, trailing junk.
    std::optional<std::uint32_t> Value;
  };
  const Case cases[] = {
      {"0x7", 7},
      {"7", 7},
      {"NV|BS|RT", 7},
      {"nv,bs", 3},
      {"BS|NV", 3},
      {"NV|BS|RT|AT", 0x17},
      {"TA|AW", 0x60},
      {"HR", 8},
      {"NV||BS", std::nullopt},
      {"NV|XX", std::nullopt},
      {"", std::nullopt},
      {"0x1FFFFFFFF", std::nullopt},
      {"07x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAttributes(c.Text), c.Value) << c.Text;
  EXPECT_EQ(FormatAttributes(0x07), "NV|BS|RT");
  EXPECT_EQ(FormatAttributes(0x27), "NV|BS|RT|TA");
  EXPECT_EQ(FormatAttributes(0x43), "NV|BS|AW");
  // 0x103 is 0x03 + 0x100: the two low bits have names, and the bit without one is kept as hex
  // rather than dropped.
  EXPECT_EQ(FormatAttributes(0x103), "NV|BS|0x100");
  EXPECT_EQ(FormatAttributes(0), "-");
}

TEST(ToolText, ParseNumber_TakesDecimalAndHexButNotOctalOrJunk) {
  EXPECT_EQ(ParseNumber("0x40000"), 0x40000u);
  EXPECT_EQ(ParseNumber("010"), 10u);  // decimal, not octal
  EXPECT_EQ(ParseNumber("18446744073709551615"), UINT64_MAX);
  // The last two are one above the 64-bit maximum, in decimal and in hex: a number too large is
  // refused, not wrapped around to 0.
  for (const char* bad : {"", "0x", "1k", "-1", "18446744073709551616", "0x10000000000000000"})
    EXPECT_FALSE(ParseNumber(bad).has_value()) << bad;
}

TEST(ToolText, ParseHexData_PairsWithSeparatorsAndRefusesOddOrSplitDigits) {
  std::string why;
  EXPECT_EQ(ParseHexData("00ff10", &why), (std::vector<std::uint8_t>{0x00, 0xFF, 0x10}));
  EXPECT_EQ(ParseHexData("0x0A:0b 0C\t0d", &why), (std::vector<std::uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
  // '-' only where a defaults file allows it; the command line's --data does not.
  EXPECT_FALSE(ParseHexData("01-02", &why).has_value());
  EXPECT_NE(why.find("spaces, tabs, ':'"), std::string::npos) << why;
  EXPECT_EQ(ParseHexData("0C-0d", &why, " :-"), (std::vector<std::uint8_t>{0x0C, 0x0D}));
  // Empty text is valid data of no bytes, which set needs for a deletion, so it must differ from a
  // refusal.
  EXPECT_EQ(ParseHexData("", &why), std::vector<std::uint8_t>{});
  EXPECT_FALSE(ParseHexData("abc", &why).has_value());
  EXPECT_NE(why.find("odd"), std::string::npos);
  EXPECT_FALSE(ParseHexData("a bc", &why).has_value());
  EXPECT_FALSE(ParseHexData("0g", &why).has_value());
}

TEST(ToolText, Ucs2_RoundTripsEveryCharacterAndRefusesWhatIsNoUtf8) {
  auto u = Utf8ToUcs2("Grüße €");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, u"Grüße €");
  EXPECT_EQ(Ucs2ToUtf8(*u), "Grüße €");
  // Beyond the basic plane: a surrogate pair, both ways.
  EXPECT_EQ(Utf8ToUcs2("a\xF0\x9F\x98\x80"), std::u16string(u"a\xD83D\xDE00"));
  EXPECT_EQ(Ucs2ToUtf8(u"a\xD83D\xDE00"), "a\xF0\x9F\x98\x80");
  EXPECT_FALSE(Utf8ToUcs2("\xF4\x90\x80\x80").has_value());  // beyond U+10FFFF
  EXPECT_FALSE(Utf8ToUcs2("\xF0\x8F\xBF\xBF").has_value());  // overlong four bytes
  // A lone surrogate has no UTF-8 form: people see its unit, hex keeps it.
  EXPECT_EQ(NameForPeople(u"x\xD800y\\"), "x\\uD800y\\x5C");
  EXPECT_TRUE(HasLoneSurrogate(u"\xDC00"));
  EXPECT_FALSE(HasLoneSurrogate(u"\xD83D\xDE00"));
  EXPECT_EQ(Ucs2Hex(u"A\xD800"), "0041D800");
  EXPECT_EQ(ParseUcs2Hex("0041 d800"), std::u16string(u"A\xD800"));
  EXPECT_FALSE(ParseUcs2Hex("004").has_value());
  EXPECT_FALSE(Utf8ToUcs2("\xED\xA0\x80").has_value());      // a surrogate
  EXPECT_FALSE(Utf8ToUcs2("\xC3").has_value());              // cut short
  EXPECT_FALSE(Utf8ToUcs2("\xC0\xAF").has_value());          // overlong
  // UCS-2 data is little-endian: each unit's low byte comes first, and the terminator takes two
  // bytes where AsciiZ adds one.
  EXPECT_EQ(Ucs2Z(u"ab"), (std::vector<std::uint8_t>{'a', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(AsciiZ("ab"), (std::vector<std::uint8_t>{'a', 'b', 0}));
}

TEST(ToolText, DecodeData_RecognisesWhatObviouslyIsTextOrAList) {
  struct Case {
    // Name and Guid are inputs as well as Data, because for lists and numbers such as BootOrder
    // the kind follows from the variable, not from the bytes alone.
    std::u16string Name;
    EFI_GUID Guid;
    std::vector<std::uint8_t> Data;
    DataKind Kind;
    std::string Text;
  };
  constexpr EFI_GUID kVendor = MakeGuid("0123ABCD-4567-89EF-0123-456789ABCDEF");
  const Case cases[] = {
      {u"Lang", kGlobalNamespace, {'e', 'n', 'g', 0}, DataKind::Ascii, "eng"},
      {u"Note", kVendor, {'h', 'i'}, DataKind::Ascii, "hi"},
      {u"Title", kVendor, {'O', 0, 'K', 0, 0, 0}, DataKind::Ucs2, "OK"},
      {u"BootOrder", kGlobalNamespace, {1, 0, 0x0A, 0}, DataKind::U16List, "0001 000A"},
      {u"Timeout", kGlobalNamespace, {5, 0}, DataKind::U16, "5"},
      // The same bytes under another namespace are just bytes.
      {u"BootOrder", kVendor, {1, 0, 0x0A, 0}, DataKind::Binary, ""},
      {u"Blob", kVendor, {0x00, 0x01, 0x02}, DataKind::Binary, ""},
      {u"One", kVendor, {'a'}, DataKind::Binary, ""},
      {u"OneZ", kVendor, {'a', 0}, DataKind::Ascii, "a"},
      {u"Euro", kVendor, {0xAC, 0x20, 0, 0}, DataKind::Ucs2, "\xE2\x82\xAC"},
      // Two ASCII characters and two NULs read as UCS-2 would be one CJK character.
      {u"Pair", kVendor, {'a', 'b', 0, 0}, DataKind::Binary, ""},
      {u"Nul", kVendor, {'a', 0, 'b', 0}, DataKind::Binary, ""},  // neither ASCII nor terminated UCS-2
      {u"Empty", kVendor, {}, DataKind::Empty, ""},
  };
  for (const Case& c : cases) {
    const DecodedData d = DecodeData(c.Name, c.Guid, c.Data);
    // In the table Text is empty exactly for the kinds Binary and Empty, so a wrong guess shows in
    // both checks.
    EXPECT_EQ(d.Kind, c.Kind) << Ucs2ToUtf8(c.Name);
    EXPECT_EQ(d.Text, c.Text) << Ucs2ToUtf8(c.Name);
  }
}

TEST(ToolText, HexDump_ShowsOffsetsBytesAndPrintableAscii) {
  std::vector<std::uint8_t> data = {'H', 'i', 0x00, 0x7F};
  // Four bytes and fourteen letters make 18 = 16 + 2 bytes: one full row and a short one, whose
  // hex column must be padded to keep the ASCII column aligned. 0x00 and 0x7F both print as a dot.
  for (int i = 0; i < 14; ++i) data.push_back(static_cast<std::uint8_t>('a' + i));
  const std::string dump = HexDump(data);
  EXPECT_EQ(dump,
            "00000000  48 69 00 7f 61 62 63 64  65 66 67 68 69 6a 6b 6c  |Hi..abcdefghijkl|\n"
            "00000010  6d 6e                                             |mn|\n");
}

TEST(ToolText, SplitWords_QuotesEscapesAndComments) {
  std::vector<std::string> words;
  std::string why;
  ASSERT_TRUE(SplitWords(R"(set "My Var" --string 'a b' --data 00\ 11 # note)", &words, &why));
  EXPECT_EQ(words, (std::vector<std::string>{"set", "My Var", "--string", "a b", "--data", "00 11"}));
  ASSERT_TRUE(SplitWords("get X#Y", &words, &why));
  EXPECT_EQ(words, (std::vector<std::string>{"get", "X#Y"}));
  ASSERT_TRUE(SplitWords("   # only a comment", &words, &why));
  // The words of the call before are gone: ParseBatch takes an empty list for a line to skip.
  EXPECT_TRUE(words.empty());
  EXPECT_FALSE(SplitWords("get \"open", &words, &why));
}

}  // namespace
}  // namespace smmvar

// The mount's file names: each variable has exactly one, it reads back to
// that variable, and names a file name cannot carry are escaped, not lost.
#include <gtest/gtest.h>

#include <vector>

#include "tools/smmvar/mount/variable_file_name.h"
#include "tools/smmvar/text_codec.h"

namespace smmvar {
namespace {

const EFI_GUID kGuid = *ParseGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
const std::string kSuffix = "-8be4df61-93ca-11d2-aa0d-00e098032b8c";

TEST(MountFileName, EachNameHasOneFileNameThatReadsBackToIt) {
  struct Case {
    std::u16string Name;
    std::string File;
  };
  const Case cases[] = {
      {u"BootOrder", "BootOrder"},
      {u"Gr\u00FC\u00DFe", "Gr\xC3\xBC\xC3\x9F" "e"},
      {u"100%", "100%"},                   // a '%' that starts no escape stays
      {u"A/B", "A%u002FB"},                // '/' cannot be in a file name
      {u"50%/x", "50%u0025%u002Fx"},       // once escaped, every '%' is
      {u"%u0041", "%u0025u0041"},          // reads as an escape: escaped
      {u"x%hy", "x%u0025hy"},
      {std::u16string(1, char16_t(0xD800)) + u"z", "%uD800z"},  // a surrogate UTF-8 cannot hold
      {u"tab\tin", "tab\tin"},             // control characters are carried
  };
  for (const Case& c : cases) {
    const std::string file = VariableFileName(c.Name, kGuid);
    EXPECT_EQ(file, c.File + kSuffix) << c.File;
    const auto parsed = ParseVariableFileName(file);
    ASSERT_TRUE(parsed) << file;
    EXPECT_FALSE(parsed->Hashed);
    EXPECT_EQ(parsed->Name, c.Name) << file;
    EXPECT_EQ(FormatGuid(parsed->Guid), FormatGuid(kGuid));
  }
}

TEST(MountFileName, OnlyTheCanonicalFormNamesAVariable) {
  for (const std::string& bad : std::vector<std::string>{
           "BootOrder",                                  // no GUID
           "BootOrder-8BE4DF61-93CA-11D2-AA0D-00E098032B8C",          // upper case
           "BootOrder_8be4df61-93ca-11d2-aa0d-00e098032b8c",          // no dash
           "BootOrder-8be4df61-93ca-11d2-aa0d-00e098032b8",           // short
           "BootOrder-8be4df61x93ca-11d2-aa0d-00e098032b8c",          // misplaced dash
           "%u0041" + kSuffix,                                        // "A" written escaped
           "A%u002fB" + kSuffix,                                      // lower-case escape digits
           "A%u002" + kSuffix,                                        // escape cut short
           "A%u002FB%zz" + kSuffix,                                   // a bare '%' in an escaped name
           "\xFF\xFE" + kSuffix,                                      // not UTF-8
           "\xF0\x9F\x98\x80" + kSuffix,                              // outside UCS-2
           "x%h0123" + kSuffix,                                       // a hash too short
       })
    EXPECT_FALSE(ParseVariableFileName(bad)) << bad;
}

TEST(MountFileName, ANameTooLongForADirectoryEntryEndsInItsHash) {
  const std::u16string a(300, u'a');
  std::u16string b = a;
  b.back() = u'b';
  const std::string fa = VariableFileName(a, kGuid), fb = VariableFileName(b, kGuid);
  EXPECT_LE(fa.size(), kMaxFileNameBytes);
  EXPECT_NE(fa, fb);
  EXPECT_EQ(fa.substr(0, 184), std::string(184, 'a'));
  EXPECT_EQ(fa.substr(184, 2), "%h");
  const auto parsed = ParseVariableFileName(fa);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->Hashed);
  // Multi-byte characters are cut whole.
  const std::string wide = VariableFileName(std::u16string(200, u'\u00E9'), kGuid);
  EXPECT_LE(wide.size(), kMaxFileNameBytes);
  EXPECT_TRUE(Utf8ToUcs2(wide.substr(0, wide.find("%h"))));
}

}  // namespace
}  // namespace smmvar

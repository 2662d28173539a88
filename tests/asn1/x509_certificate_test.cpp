// The certificate rules over hand-made certificates that differ from a
// valid one in one field each: versions and their fields, serial sizes,
// times, names, extensions and the outer structure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "asn1/x509_certificate.h"
#include "support/der_builder.h"

namespace {

using der::Bytes;
using der::Cert;

// Each test starts from a Cert whose default fields form a valid certificate, edits some of them,
// and has Build encode the whole. Parse keeps the bytes in copy_, resets the scratch heap and
// calls ParseCertificate, which answers null for a refusal. The information returned points into
// copy_, and the next Parse replaces those bytes and resets the heap, so a result has to be read
// before Parse is called again. ParseDerTime needs neither heap nor certificate and is tested
// without the fixture.
class CertificateRulesTest : public ::testing::Test {
 protected:
  // Parses a copy of exactly the certificate's size, so a read past it is a
  // sanitizer report.
  const CertificateInfo* Parse(const Bytes& bytes) {
    copy_ = bytes;
    // Clears what the previous parse took from the heap, so that a loop over many certificates
    // cannot run it full and turn a valid one into a refusal.
    ScratchReset();
    return ParseCertificate(copy_.data(), copy_.size());
  }
  ScratchHeapRegion region_;
  Bytes copy_;
};

TEST_F(CertificateRulesTest, ValidCertificate_EveryFieldRead) {
  Cert c;
  c.Issuer = der::Name({der::Attribute({0, 9, 2342, 19200300, 100, 1, 25}, der::Text(22, "example")),
                        der::Attribute({2, 5, 4, 6}, der::Text(19, "DE")),
                        der::Attribute({1, 2, 840, 113549, 1, 9, 1}, der::Text(22, "first@example.org")),
                        der::Attribute({2, 5, 4, 10}, der::Tlv(0x1E, {0x00, 'O', 0x00, 'r', 0x00, 'g'})),
                        der::Attribute({2, 5, 4, 5}, der::Text(19, "passed over")),
                        der::Attribute({1, 2, 840, 113549, 1, 9, 1}, der::Text(22, "last@example.org"))});
  c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 15}, der::Bits({0x01, 0x86})),
                                       der::Extension({2, 5, 29, 19}, der::Seq({der::Bool(true), der::Int({0x03})}), 1),
                                       der::Extension({2, 5, 29, 14}, der::Octets({1, 2, 3}))}));
  c.Serial = der::Int({0x00, 0x9A, 0x01});
  const Bytes bytes = c.Build();
  const CertificateInfo* info = Parse(bytes);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Version, 2u);
  ASSERT_EQ(info->SerialLength, 2u);
  EXPECT_EQ(info->Serial[0], 0x9A);
  EXPECT_EQ(info->Serial[1], 0x01);
  ASSERT_EQ(info->Issuer.Count, 3u);
  EXPECT_EQ(info->Issuer.Attribute[0].Type, NameDomainComponent);
  EXPECT_STREQ(info->Issuer.Attribute[0].Text, "example");
  EXPECT_EQ(info->Issuer.Attribute[1].Type, NameCountry);
  EXPECT_EQ(info->Issuer.Attribute[2].Type, NameOrganization);
  EXPECT_STREQ(info->Issuer.Attribute[2].Text, "Org");
  ASSERT_NE(info->Issuer.Email, nullptr);
  EXPECT_STREQ(info->Issuer.Email, "last@example.org");
  ASSERT_EQ(info->Subject.Count, 1u);
  EXPECT_STREQ(info->Subject.Attribute[0].Text, "Test Subject");
  EXPECT_EQ(info->Subject.Email, nullptr);
  EXPECT_EQ(info->NotBefore, 1577836800);  // 2020-01-01
  EXPECT_EQ(info->NotAfter, 1893456000);   // 2030-01-01
  EXPECT_EQ(info->ExtensionFlags, CertHasBasicConstraints | CertHasPathLength | CertHasKeyUsage);
  EXPECT_EQ(info->CertificateAuthority, 0xFFu);
  EXPECT_EQ(info->PathLength, 3u);
  EXPECT_EQ(info->KeyUsage, 0x61u);  // digitalSignature, keyCertSign, cRLSign
  ASSERT_EQ(info->PublicKeyLength, 5u);
  EXPECT_EQ(info->PublicKey[0], 0x30);
  ASSERT_EQ(info->SignatureLength, 4u);
  EXPECT_EQ(info->Signature[0], 0xDE);
  EXPECT_EQ(info->Certificate, copy_.data());
  EXPECT_EQ(info->CertificateLength, bytes.size());
  const Bytes tbs = c.Tbs();
  EXPECT_EQ(info->TbsOffset, bytes.size() - (tbs.size() + c.SignatureAlgorithm.size() + c.SignatureValue.size()));
  EXPECT_EQ(info->TbsLength, tbs.size());
  EXPECT_EQ(0, std::memcmp(copy_.data() + info->TbsOffset, tbs.data(), tbs.size()));
  EXPECT_EQ(info->SignatureAlgorithm.Count, 7u);
  EXPECT_EQ(info->TbsSignatureAlgorithm.Arc[6], 11u);
  EXPECT_EQ(info->PublicKeyAlgorithm.Arc[6], 1u);
}

// A row tells only whether the certificate parses, not why it is refused, so the edit must bring
// in a single fault for the row to prove its rule.
struct RuleCase {
  const char* What;
  Cert Certificate;
  bool Parses;
};

// Every call edits a new default Cert, so no row sees the change of another. The plain function
// pointer takes only lambdas without captures.
Cert With(void (*edit)(Cert&)) {
  Cert c;
  edit(c);
  return c;
}

TEST_F(CertificateRulesTest, OneFieldChanged_AcceptedOrRefusedAsTheRulesSay) {
  const RuleCase cases[] = {
      {"v2 with extensions", With([](Cert& c) { c.Version = der::Explicit(0, der::Int({0x01})); }), false},
      {"v1 with further fields after the key",
       With([](Cert& c) { c.Version.clear(); c.Tail = der::Cat({der::Tlv(0x05, {}), der::Int({1})}); }), true},
      {"v1 without the version field", With([](Cert& c) { c.Version.clear(); c.Tail.clear(); }), true},
      {"version 3 (value 3)", With([](Cert& c) { c.Version = der::Explicit(0, der::Int({0x03})); }), false},
      {"version of two bytes", With([](Cert& c) { c.Version = der::Explicit(0, der::Int({0x00, 0x02})); }), false},
      {"v3 with unique IDs before the extensions",
       With([](Cert& c) { c.Tail = der::Cat({der::Tlv(0x81, {0x00, 0x01}), der::Tlv(0x82, {0x00, 0x02}), c.Tail}); }), true},
      {"v3, a universal element after the key",
       With([](Cert& c) { c.Tail = der::Int({1}); }), false},
      {"v3, an unknown context field instead of extensions",
       With([](Cert& c) { c.Tail = der::Explicit(5, der::Int({1})); }), true},
      {"serial of 20 bytes", With([](Cert& c) { c.Serial = der::Int(Bytes(20, 0x7F)); }), true},
      {"serial of 21 bytes with a leading zero",
       With([](Cert& c) { Bytes s(21, 0x8F); s[0] = 0; c.Serial = der::Int(s); }), false},
      {"serial zero", With([](Cert& c) { c.Serial = der::Int({0x00}); }), true},
      {"serial empty", With([](Cert& c) { c.Serial = der::Int({}); }), false},
      {"serial with a redundant leading zero", With([](Cert& c) { c.Serial = der::Int({0x00, 0x01}); }), false},
      {"version under [1]", With([](Cert& c) { c.Version = der::Explicit(1, der::Int({0x02})); }), false},
      {"version [0] holding the serial too",
       With([](Cert& c) { c.Version = der::Explicit(0, der::Cat({der::Int({0x02}), c.Serial})); c.Serial.clear(); }), false},
      {"version tag primitive", With([](Cert& c) { c.Version = der::Tlv(0x80, der::Int({0x02})); }), false},
      {"extensions tag primitive", With([](Cert& c) { c.Tail[0] = 0x83; }), false},
      {"unique ID constructed", With([](Cert& c) { c.Tail = der::Cat({der::Tlv(0xA1, {0x03, 0x01, 0x00}), c.Tail}); }), false},
      {"key BIT STRING with 8 unused bits",
       With([](Cert& c) { c.PublicKey = der::Seq({der::Algorithm({1, 2, 840, 10045, 2, 1}), der::Bits({0x08, 0x00})}); }), false},
      {"serial not an INTEGER", With([](Cert& c) { c.Serial = der::Octets({1}); }), false},
      {"UTCTime of 15 characters",
       With([](Cert& c) { c.ValidityField = der::Validity(der::UtcTime("20200101000000Z"), der::UtcTime("300101000000Z")); }), false},
      {"GeneralizedTime without Z",
       With([](Cert& c) { c.ValidityField = der::Validity(der::UtcTime("200101000000Z"), der::GeneralizedTime("20500101000000")); }), false},
      {"GeneralizedTime with fractions",
       With([](Cert& c) { c.ValidityField = der::Validity(der::UtcTime("200101000000Z"), der::GeneralizedTime("20500101000000.25Z")); }), true},
      {"month 13 from 1970 on",
       With([](Cert& c) { c.ValidityField = der::Validity(der::UtcTime("201301000000Z"), der::UtcTime("300101000000Z")); }), false},
      {"month 13 before 1970",
       With([](Cert& c) { c.ValidityField = der::Validity(der::UtcTime("691301000000Z"), der::UtcTime("300101000000Z")); }), true},
      {"a time of another tag",
       With([](Cert& c) { c.ValidityField = der::Validity(der::Text(19, "200101000000Z"), der::UtcTime("300101000000Z")); }), false},
      {"one time only", With([](Cert& c) { c.ValidityField = der::Seq({der::UtcTime("200101000000Z")}); }), false},
      {"critical TRUE", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 19}, der::Seq({}), 1)})); }), true},
      {"critical FALSE encoded", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 19}, der::Seq({}), 0)})); }), false},
      {"empty keyUsage BIT STRING", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 15}, der::Bits({}))})); }), false},
      {"keyUsage not a BIT STRING", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 15}, der::Octets({0, 1}))})); }), false},
      {"basicConstraints not a SEQUENCE", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 19}, der::Bool(true))})); }), false},
      {"basicConstraints with an OCTET STRING", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 19}, der::Seq({der::Octets({1})}))})); }), false},
      {"extnValue not an OCTET STRING", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Seq({der::Oid({2, 5, 29, 19}), der::Bits({0})})})); }), false},
      {"unknown extension with garbage value", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Extension({1, 3, 6, 1, 4, 1, 99}, {0xFF, 0xFF})})); }), true},
      {"unknown extension whose last arc is keyUsage's plus 2^32",
       With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Seq({der::Tlv(0x06, {0x55, 0x1D, 0x90, 0x80, 0x80, 0x80, 0x0F}), der::Octets({0x00, 0x01})})})); }), true},
      {"unknown extension whose last arc is basicConstraints' plus 2^32",
       With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Seq({der::Tlv(0x06, {0x55, 0x1D, 0x90, 0x80, 0x80, 0x80, 0x13}), der::Octets({0x05})})})); }), true},
      {"extension OID with a leading 0x80 in an arc",
       With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Seq({der::Tlv(0x06, {0x55, 0x1D, 0x80, 0x0E}), der::Octets({0x05})})})); }), false},
      {"keyUsage twice", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 15}, der::Bits({0x07, 0x80})), der::Extension({2, 5, 29, 15}, der::Bits({0x07, 0x80}))})); }), false},
      {"basicConstraints twice", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 19}, der::Seq({der::Bool(true)})), der::Extension({2, 5, 29, 19}, der::Seq({der::Int({0x01})}))})); }), false},
      {"extensions not a SEQUENCE", With([](Cert& c) { c.Tail = der::Explicit(3, der::Octets({})); }), false},
      {"empty extensions", With([](Cert& c) { c.Tail = der::Explicit(3, der::Seq({})); }), true},
      {"empty issuer", With([](Cert& c) { c.Issuer = der::Name({}); }), true},
      {"RDN not a SET", With([](Cert& c) { c.Issuer = der::Seq({der::Seq({der::Seq({der::Oid({2, 5, 4, 3}), der::Utf8("x")})})}); }), false},
      {"attribute value of context class", With([](Cert& c) { c.Subject = der::Name({der::Attribute({2, 5, 4, 3}, der::Tlv(0x80, {'x'}))}); }), false},
      {"multi-valued RDN", With([](Cert& c) { c.Subject = der::Name({der::Set({der::Seq({der::Oid({2, 5, 4, 3}), der::Utf8("a")}), der::Seq({der::Oid({2, 5, 4, 10}), der::Utf8("b")})})}); }), true},
      {"empty key BIT STRING", With([](Cert& c) { c.PublicKey = der::Seq({der::Algorithm({1, 2, 840, 10045, 2, 1}), der::Bits({})}); }), false},
      {"algorithm without OID", With([](Cert& c) { c.TbsAlgorithm = der::Seq({}); }), false},
      {"signature with unused bits", With([](Cert& c) { c.SignatureValue = der::Bits({0x01, 0xFE}); }), false},
      {"signature empty", With([](Cert& c) { c.SignatureValue = der::Bits({}); }), false},
      {"signature bits only the unused byte", With([](Cert& c) { c.SignatureValue = der::Bits({0x00}); }), true},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Parse(c.Certificate.Build()) != nullptr, c.Parses);
  }
}

// A certificate written in a form DER does not allow is no certificate, even
// where a lenient reader would see the same structure.
TEST_F(CertificateRulesTest, NotDer_Refused) {
  const Bytes valid = Cert{}.Build();
  ASSERT_NE(Parse(valid), nullptr);
  DerElement outer;
  ASSERT_EQ(ReadDerElement(valid.data(), valid.size(), &outer), 0);
  const Bytes body(outer.Value, outer.Value + outer.Length);
  ASSERT_TRUE(body.size() >= 0x80 && body.size() <= 0xFF);  // the outer length is 81 xx
  const auto n = static_cast<std::uint8_t>(body.size());
  struct Case {
    const char* What;
    Bytes Certificate;
  } cases[] = {
      {"outer identifier 3F 90 80 80 80 10, a tag of 2^32 + 16",
       der::Cat({{0x3F, 0x90, 0x80, 0x80, 0x80, 0x10, 0x81, n}, body})},
      {"outer identifier in the high-tag form for 16", der::Cat({{0x3F, 0x10, 0x81, n}, body})},
      {"outer length with a leading zero byte", der::Cat({{0x30, 0x82, 0x00, n}, body})},
      {"outer length indefinite", der::Cat({{0x30, 0x80}, body, {0x00, 0x00}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Parse(c.Certificate), nullptr);
  }
}

TEST_F(CertificateRulesTest, Names_TwentyKeptAttributesAtMost) {
  // Numbers the common names from cn0, so that the text at index 19 shows that order is kept and
  // none is lost.
  auto name = [](int kept, bool withEmail) {
    Bytes rdns;
    for (int i = 0; i < kept; ++i) rdns = der::Cat({rdns, der::CommonName("cn" + std::to_string(i))});
    if (withEmail) rdns = der::Cat({rdns, der::Attribute({1, 2, 840, 113549, 1, 9, 1}, der::Text(22, "a@b"))});
    return der::Tlv(0x30, rdns);
  };
  Cert c;
  c.Subject = name(21, false);
  EXPECT_EQ(Parse(c.Build()), nullptr);
  // The e-mail address is held apart from the attribute array, so it still fits beside 20 kept
  // names, while a 21st kept name refuses the whole certificate.
  c.Subject = name(20, true);
  const CertificateInfo* info = Parse(c.Build());
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Subject.Count, 20u);
  EXPECT_STREQ(info->Subject.Attribute[19].Text, "cn19");
  EXPECT_STREQ(info->Subject.Email, "a@b");
}

TEST_F(CertificateRulesTest, BasicConstraints_CaAndPathLengthForms) {
  struct Case {
    const char* What;
    Bytes Value;
    bool Parses;
    UINT32 Flags;
    UINT32 Ca;
    UINT32 PathLength;
  } cases[] = {
      {"empty", der::Seq({}), true, CertHasBasicConstraints, 0, 0},
      {"cA only", der::Seq({der::Bool(true)}), true, CertHasBasicConstraints, 0xFF, 0},
      {"cA FALSE encoded", der::Seq({der::Bool(false)}), true, CertHasBasicConstraints, 0, 0},
      {"path length only", der::Seq({der::Int({0x00})}), true, CertHasBasicConstraints | CertHasPathLength, 0, 0},
      {"cA and path length", der::Seq({der::Bool(true), der::Int({0x01, 0x00})}), true,
       CertHasBasicConstraints | CertHasPathLength, 0xFF, 256},
      {"path length 2^32 - 1", der::Seq({der::Int({0x00, 0xFF, 0xFF, 0xFF, 0xFF})}), true,
       CertHasBasicConstraints | CertHasPathLength, 0, 0xFFFFFFFF},
      {"path length 2^32 would wrap to 0", der::Seq({der::Int({0x01, 0x00, 0x00, 0x00, 0x00})}), false, 0, 0, 0},
      {"path length negative", der::Seq({der::Int({0xFF})}), false, 0, 0, 0},
      {"cA and a string", der::Seq({der::Bool(true), der::Utf8("x")}), false, 0, 0, 0},
      {"context element first", der::Seq({der::Tlv(0x80, {1})}), false, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.What);
    Cert c;
    c.Tail = der::Explicit(3, der::Seq({der::Extension({2, 5, 29, 19}, k.Value)}));
    const CertificateInfo* info = Parse(c.Build());
    ASSERT_EQ(info != nullptr, k.Parses);
    if (info == nullptr) continue;
    EXPECT_EQ(info->ExtensionFlags, k.Flags);
    EXPECT_EQ(info->CertificateAuthority, k.Ca);
    EXPECT_EQ(info->PathLength, k.PathLength);
  }
}

TEST_F(CertificateRulesTest, OuterStructure_TruncationAnywhereRefusedTrailingBytesIgnored) {
  const Bytes bytes = Cert{}.Build();
  // Starts at 0, so the empty input is covered, and ends one byte short of the whole certificate.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Parse(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n))), nullptr);
  }
  Bytes trailing = bytes;
  trailing.insert(trailing.end(), {0x00, 0x01, 0x02});
  const CertificateInfo* info = Parse(trailing);
  ASSERT_NE(info, nullptr);
  // The length comes from the outer header and not from the size passed in, so the three added
  // bytes are left out.
  EXPECT_EQ(info->CertificateLength, bytes.size());
  // Not a SEQUENCE outside.
  Bytes set = bytes;
  // Only the tag changes, from SEQUENCE (0x30) to SET (0x31); the lengths still fit, so the
  // refusal comes from the tag.
  set[0] = 0x31;
  EXPECT_EQ(Parse(set), nullptr);
}

TEST_F(CertificateRulesTest, NoHeap_Refused) {
  // Drops the heap that region_ set up. The ScratchReset inside Parse does nothing then, and a
  // certificate that is otherwise valid has to be refused.
  ResetScratchHeapState();
  EXPECT_EQ(Parse(Cert{}.Build()), nullptr);
}

struct TimeCase {
  const char* What;
  UINT32 Tag;
  const char* Text;
  int Result;
  INT64 Seconds;
};

TEST(ParseDerTimeTest, FormsYearsAndRanges) {
  // Two-digit years up to 49 are 20xx and from 50 on 19xx, and 1950 gives 0 instead of a negative
  // number. Second 60 is accepted and runs over: 2016-12-31 23:59:60 equals 2017-01-01 00:00:00,
  // 1483228800. Blanks count as leading zeros, so " 1 101" is 2001-01-01. The value for 2050,
  // 2524608000, does not fit a signed 32-bit integer.
  const TimeCase cases[] = {
      {"epoch", 23, "700101000000Z", 0, 0},
      {"2049 from a UTCTime", 23, "491231235959Z", 0, 2524607999},
      {"1950 from a UTCTime gives 0", 23, "500101000000Z", 0, 0},
      {"leap day", 24, "20240229120000Z", 0, 1709208000},
      {"after 2038 keeps its value", 24, "20500101000000Z", 0, 2524608000},
      {"year 9999", 24, "99991231235959Z", 0, 253402300799},
      {"leap second", 23, "161231235960Z", 0, 1483228800},
      {"second 61", 23, "161231235961Z", -1, 0},
      {"hour 24", 23, "200101240000Z", -1, 0},
      {"day 0", 23, "200100000000Z", -1, 0},
      {"blanks and zeros before digits", 23, " 1 101000000Z", 0, 978307200},
      {"UTCTime without Z", 23, "2001010000000", -1, 0},
      {"UTCTime of 11 characters", 23, "2001010000Z", -1, 0},
      {"GeneralizedTime of 14 characters", 24, "202001010000Z", -1, 0},
      {"PrintableString", 19, "200101000000Z", -1, 0},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string text(c.Text);
    // Holds the characters without a terminating null, so the parser has to go by the size alone.
    std::vector<UINT8> bytes(text.begin(), text.end());
    // No row expects -7, so the comparison below shows that the result is written in every case,
    // with 0 on a refusal.
    INT64 seconds = -7;
    EXPECT_EQ(ParseDerTime(bytes.data(), bytes.size(), c.Tag, &seconds), c.Result);
    EXPECT_EQ(seconds, c.Seconds);
  }
}

}  // namespace

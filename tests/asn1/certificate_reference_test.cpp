// The certificate parser read against OpenSSL over real certificates: every
// certificate of the ca-certificates bundle, the Microsoft KEK and db
// certificates inside the VM firmware package's variable stores, and
// certificates that openssl makes at test time (v1 and v3, RSA and EC keys,
// long and zero serials, dates before 1970 and after 2038, each keyUsage
// bit, basicConstraints forms). For each, every field the parser extracts
// must equal what OpenSSL reads from the same bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/der_builder.h"
#include "support/openssl_certificate.h"
#include "support/real_key_data.h"

namespace {

using realdata::Bytes;
using namespace certref;

// One certificate to compare. Name only labels a failure and may repeat, as several certificates
// can come from one file.
struct Sample {
  std::string Name;
  Bytes Der;
};

class CertificateReferenceTest : public ::testing::Test {
 protected:
  // Every certificate this machine ships is read alike, with no allowance
  // for the known differences of openssl_certificate.h.
  void ExpectAgreement(const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
      SCOPED_TRACE(s.Name);
      EXPECT_EQ(Disagreement(s.Der), "") << "sha256 " << Fingerprint(s.Der);
    }
  }
  ScratchHeapRegion heap_;
};

TEST_F(CertificateReferenceTest, CaBundle_EveryCertificateReadAsOpenSslReadsIt) {
  std::vector<Sample> samples;
  for (const std::string& file : realdata::CaCertificateFiles())
    for (Bytes& der : PemBlocks(file)) samples.push_back({file, std::move(der)});
  // Without a minimum the test would pass on an empty list, having compared nothing.
  ASSERT_GE(samples.size(), 100u) << "the ca-certificates bundle is missing (scripts/deps.sh installs it)";
  ExpectAgreement(samples);
  RecordProperty("certificates", static_cast<int>(samples.size()));
}

TEST_F(CertificateReferenceTest, FirmwareKeyDatabases_MicrosoftKekAndDbCertificates) {
  const auto files = realdata::FirmwareVarsFiles();
  ASSERT_FALSE(files.empty()) << "the VM firmware package is missing (scripts/deps.sh installs it)";
  // Keyed by fingerprint, because the variable stores repeat the same certificates; the first file
  // that holds one supplies its name.
  std::map<std::string, Sample> unique;
  for (const std::string& file : files)
    for (const Bytes& run : realdata::SignatureListRuns(realdata::ReadFile(file)))
      for (Bytes& der : realdata::X509Entries(run)) {
        // Taken before the bytes are moved into the sample, as der is empty afterwards.
        const std::string fp = Fingerprint(der);
        unique.emplace(fp, Sample{file, std::move(der)});
      }
  std::vector<Sample> samples;
  bool kek = false, db = false;
  for (auto& [fp, s] : unique) {
    const CertificateInfo* info = nullptr;
    // Called here only for the parsed fields; the returned text is dropped because ExpectAgreement
    // repeats the comparison with its list of known differences.
    Disagreement(s.Der, &info);
    ASSERT_NE(info, nullptr) << s.Name;
    // Copied into a string at once, since the next round parses again.
    const std::string subject = NameAsKept(info->Subject);
    kek |= subject.find("Microsoft Corporation KEK CA") != std::string::npos;
    db |= subject.find("Microsoft Windows Production PCA") != std::string::npos ||
          subject.find("Microsoft Corporation UEFI CA") != std::string::npos;
    // Empties the map's entry, which is not read after this loop.
    samples.push_back(std::move(s));
  }
  EXPECT_TRUE(kek) << "no Microsoft KEK certificate found";
  EXPECT_TRUE(db) << "no Microsoft db certificate found";
  ExpectAgreement(samples);
  RecordProperty("certificates", static_cast<int>(samples.size()));
}

// Certificates made by openssl at test time, each with what it is for.
struct Generated {
  std::string Name;
  std::string Command;  // run in the scratch folder
  bool Parses;          // false: the parser refuses it, for the known difference kLongSerial
};

// The keys and openssl's files are made once and shared by the tests of this suite, while each
// certificate is made by the test that needs it.
class GeneratedCertificateTest : public CertificateReferenceTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new realdata::TempDir();
    const std::string d = dir_->Path();
    // The name section is empty because every command passes its subject with -subj.
    realdata::WriteFile(d + "/req.cnf", Text("[req]\ndistinguished_name=dn\n[dn]\n"));
    // No extension section is named, so certificates issued through this file come out as v1. The
    // policy asks for a common name and nothing else.
    realdata::WriteFile(d + "/ca.cnf", Text("[ca]\ndefault_ca=d\n[d]\ndatabase=" + d + "/index.txt\nnew_certs_dir=" + d +
                                            "\nserial=" + d + "/serial\ndefault_md=sha256\npolicy=p\n"
                                            "[p]\ncommonName=supplied\n"));
    // openssl ca expects its database and serial file to exist already: an empty index means
    // nothing issued, and the serial counts up from 01 with each certificate.
    realdata::WriteFile(d + "/index.txt", {});
    realdata::WriteFile(d + "/serial", Text("01\n"));
    // The commands are chained with &&, so one failure leaves keysMade_ false. Nothing is asserted
    // here; each test checks the flag first.
    keysMade_ = realdata::Run("cd " + d + " && openssl genrsa -out rsa2048.pem 2048 && openssl genrsa -out rsa3072.pem 3072"
                              " && openssl genrsa -out rsa4096.pem 4096"
                              " && openssl ecparam -name prime256v1 -genkey -noout -out p256.pem"
                              " && openssl ecparam -name secp384r1 -genkey -noout -out p384.pem");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

  // Makes cert.pem from the command and returns its DER bytes.
  Bytes Make(const std::string& command) {
    const std::string d = dir_->Path();
    // Removes the previous result, so a command that fails cannot hand back the certificate of the
    // case before it.
    std::remove((d + "/cert.pem").c_str());
    // A function that returns a value cannot use ASSERT, so a failure is recorded and execution
    // goes on; the result is then empty.
    EXPECT_TRUE(realdata::Run("cd " + d + " && " + command)) << command;
    const auto blocks = PemBlocks(d + "/cert.pem");
    return blocks.empty() ? Bytes{} : blocks[0];
  }
  // File names are relative because Make changes to the scratch folder first. The validity starts
  // at the time of the run, so cases that need fixed dates use Dated.
  static std::string SelfSigned(const std::string& key, const std::string& options) {
    return "openssl req -x509 -config req.cnf -key " + key + " -days 30 -out cert.pem " + options;
  }
  // Goes through a request and openssl ca, which accepts explicit start and end dates. By default
  // openssl ca refuses a second valid certificate with the same subject, and the database lasts
  // for the whole suite, so each use needs a new subject, as in "old" and "old2".
  static std::string Dated(const std::string& subject, const std::string& start, const std::string& end) {
    return "openssl req -new -config req.cnf -key p256.pem -subj '/CN=" + subject + "' -out dated.csr"
           " && openssl ca -batch -config ca.cnf -selfsign -keyfile p256.pem -in dated.csr -out cert.pem -notext"
           " -startdate " + start + " -enddate " + end;
  }

  static realdata::TempDir* dir_;
  static bool keysMade_;
};
realdata::TempDir* GeneratedCertificateTest::dir_ = nullptr;
bool GeneratedCertificateTest::keysMade_ = false;

TEST_F(GeneratedCertificateTest, KeysSerialsVersionsAndExtensions_ReadAsOpenSslReadsThem) {
  ASSERT_TRUE(keysMade_);
  const std::string ca = "-addext 'basicConstraints=critical,CA:TRUE'";
  const std::vector<Generated> cases = {
      {"RSA-2048", SelfSigned("rsa2048.pem", "-subj '/CN=rsa2048/O=Example/C=DE' " + ca), true},
      {"RSA-3072", SelfSigned("rsa3072.pem", "-subj '/CN=rsa3072' -sha384 " + ca), true},
      {"RSA-4096", SelfSigned("rsa4096.pem", "-subj '/CN=rsa4096' -sha512 " + ca), true},
      {"EC P-256", SelfSigned("p256.pem", "-subj '/CN=p256/emailAddress=keys@example.org' " + ca), true},
      {"EC P-384", SelfSigned("p384.pem", "-subj '/DC=org/DC=example/OU=Unit/L=Town/ST=State/CN=p384' -sha384"), true},
      {"v1 made by openssl x509 -req",
       "openssl req -new -config req.cnf -key p256.pem -subj '/CN=v1' -out v1.csr"
       " && openssl x509 -req -in v1.csr -key p256.pem -days 5 -out cert.pem", true},
      {"serial 0", SelfSigned("p256.pem", "-subj '/CN=zero' -set_serial 0"), true},
      {"serial of 20 bytes", SelfSigned("p256.pem", "-subj '/CN=long' -set_serial 0x7FEEDDCCBBAA99887766554433221100FFEEDDCC"), true},
      {"a 20-byte serial whose top bit is set",
       SelfSigned("p256.pem", "-subj '/CN=toolong' -set_serial 0x8FEEDDCCBBAA99887766554433221100FFEEDDCC"), false},
      {"cA TRUE, pathLen 0", SelfSigned("p256.pem", "-subj '/CN=ca0' -addext 'basicConstraints=critical,CA:TRUE,pathlen:0'"), true},
      {"cA TRUE, pathLen 300", SelfSigned("p256.pem", "-subj '/CN=ca300' -addext 'basicConstraints=CA:TRUE,pathlen:300'"), true},
      {"cA FALSE", SelfSigned("p256.pem", "-subj '/CN=leaf' -addext 'basicConstraints=CA:FALSE'"), true},
      {"no basicConstraints", SelfSigned("p256.pem", "-subj '/CN=none' -addext 'subjectAltName=DNS:example.org'"), true},
      {"dates before 1970 and after 2038", Dated("old", "19650101000000Z", "20400101000000Z"), true},
      {"a date from 2050 on", Dated("far", "20200101000000Z", "20991231235959Z"), true},
      {"a date of 1950", Dated("fifty", "19500101000000Z", "20380119031408Z"), true},
  };
  const char* bits[] = {"digitalSignature", "nonRepudiation", "keyEncipherment", "dataEncipherment", "keyAgreement",
                        "keyCertSign",      "cRLSign",        "encipherOnly",    "decipherOnly"};
  std::vector<Generated> all = cases;
  std::string every;
  for (const char* b : bits) {
    all.push_back({std::string("keyUsage ") + b, SelfSigned("p256.pem", std::string("-subj '/CN=ku' -addext 'keyUsage=") + b + "'"), true});
    every += std::string(every.empty() ? "" : ",") + b;
  }
  all.push_back({"keyUsage with every bit", SelfSigned("p256.pem", "-subj '/CN=ku' -addext 'keyUsage=critical," + every + "'"), true});

  for (std::size_t i = 0; i < all.size(); ++i) {
    const Generated& g = all[i];
    SCOPED_TRACE(g.Name);
    const Bytes der = Make(g.Command);
    ASSERT_FALSE(der.empty());
    const CertificateInfo* info = nullptr;
    const std::string diff = Disagreement(der, &info);
    if (!g.Parses) {
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(diff, "the parser refuses, OpenSSL accepts");
      const Comparison c = Compare(der.data(), der.size());
      EXPECT_EQ(c.Difference, "");
      EXPECT_EQ(c.Known, std::vector<const KnownDifference*>{&kLongSerial});
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(diff, "");
    if (i >= cases.size() && i < cases.size() + 9) {
      EXPECT_EQ(info->ExtensionFlags & CertHasKeyUsage, CertHasKeyUsage);
      EXPECT_EQ(info->KeyUsage, 1u << (i - cases.size()));
    }
  }
}

// Pins absolute values, since agreement alone would not reveal a mistake made in the same way on
// both sides, such as the clamping in Seconds.
TEST_F(GeneratedCertificateTest, DatesOutsideThe32BitRange_KeptOr0) {
  ASSERT_TRUE(keysMade_);
  const CertificateInfo* info = nullptr;
  const Bytes old = Make(Dated("old2", "19650101000000Z", "20400101000000Z"));
  ASSERT_EQ(Disagreement(old, &info), "");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Version, 0u);  // openssl ca without extensions makes v1
  EXPECT_EQ(info->NotBefore, 0);
  // Midnight on 1 January 2040: 25567 days of 86400 seconds, more than a signed 32-bit count can
  // hold.
  EXPECT_EQ(info->NotAfter, 2208988800);
  const Bytes far = Make(Dated("far2", "20380119031408Z", "99991231235959Z"));
  ASSERT_EQ(Disagreement(far, &info), "");
  ASSERT_NE(info, nullptr);
  // Exactly 2 to the power 31, the first second that overflows a signed 32-bit count.
  EXPECT_EQ(info->NotBefore, 2147483648);
  // The last second of the year 9999, the largest date the encoding can carry.
  EXPECT_EQ(info->NotAfter, 253402300799);
}

TEST_F(GeneratedCertificateTest, SerialZero_NoSerialBytes) {
  ASSERT_TRUE(keysMade_);
  const CertificateInfo* info = nullptr;
  ASSERT_EQ(Disagreement(Make(SelfSigned("p256.pem", "-subj '/CN=zero2' -set_serial 0")), &info), "");
  ASSERT_NE(info, nullptr);
  // The only content byte is a zero and is stripped like any leading zero, so code that uses the
  // serial has to accept a length of 0.
  EXPECT_EQ(info->SerialLength, 0u);
  EXPECT_EQ(info->Version, 0u);  // no extension asked for: openssl makes v1
}

}  // namespace

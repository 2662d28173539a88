// The certificate parser read against OpenSSL over real certificates: every
// certificate of the ca-certificates bundle, the Microsoft KEK and db
// certificates inside the VM firmware package's variable stores, and
// certificates that openssl makes at test time (v1 and v3, RSA and EC keys,
// long and zero serials, dates before 1970 and after 2038, each keyUsage
// bit, basicConstraints forms). For each, every field the parser extracts
// must equal what OpenSSL reads from the same bytes.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "asn1/x509_certificate.h"
#include "support/der_builder.h"
#include "support/real_key_data.h"

namespace {

using realdata::Bytes;

// One certificate to compare. Name only labels a failure and may repeat, as several certificates
// can come from one file.
struct Sample {
  std::string Name;
  Bytes Der;
};

// Two lower-case digits for each byte, high half first, so 0x0A gives "0a". Leading zero bytes
// stay visible, and two values of different length never compare equal.
std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// SHA-256 of the whole encoding as 64 lower-case digits. An entry in the table of known
// disagreements has to be written in this same form to match.
std::string Fingerprint(const Bytes& der) {
  std::uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// The DER bytes of every PEM certificate in a file, as they are stored.
std::vector<Bytes> PemBlocks(const std::string& path) {
  std::vector<Bytes> out;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  // A file that cannot be opened yields no certificates rather than a failure; the callers notice
  // through their own checks for a minimum count or a non-empty result.
  if (bio == nullptr) return out;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // This call undoes only the PEM armour and does not parse the certificate, so the parser under
  // test gets the original bytes and not a re-encoding by OpenSSL. Each successful round allocates
  // three buffers that must be freed, also for blocks that are skipped.
  while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    if (std::string(name) == "CERTIFICATE") out.emplace_back(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The loop ends by failing to find another block, which leaves an error in OpenSSL's per-thread
  // queue; it is cleared so that it does not surface in a later call.
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

std::string Dotted(const OidArcs& arcs) {
  std::string s;
  for (std::uint64_t i = 0; i < arcs.Count; ++i) s += (i ? "." : "") + std::to_string(arcs.Arc[i]);
  return s;
}

// The final argument 1 forces the numeric form even for identifiers OpenSSL has a name for,
// matching the text built from the parser's arcs.
std::string Dotted(const ASN1_OBJECT* obj) {
  char buf[256];
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

// Seconds since 1970 in UTC, with earlier dates turned into 0 because that is how the parser
// reports them: a start in 1965 compares as 0. A time OpenSSL cannot convert gives -1, which stays
// distinct from that 0.
std::int64_t Seconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return -1;
  const std::int64_t s = timegm(&tm);
  return s < 0 ? 0 : s;
}

// Dropping zero bytes reduces two-byte characters to plain text: the bytes 00 41 00 42 of a
// BMPString become "AB".
std::string WithoutZeros(const unsigned char* p, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    if (p[i] != 0) s += static_cast<char>(p[i]);
  return s;
}

// A name as the parser keeps it: the first value of each RDN of a kept type,
// and the last emailAddress.
std::string NameAsKept(const X509_NAME* name) {
  std::ostringstream out;
  std::string email = "-";
  // Set numbers start at 0, so -1 lets the first entry through.
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    // Entries of one multi-valued RDN share a set number, and only the first of them counts. It
    // uses up the RDN even when its own type is not a kept one, because lastSet is updated before
    // the type is looked at.
    if (set == lastSet) continue;
    lastSet = set;
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    // The numbers 1 to 7 have to equal the attribute types the parser stores, since the overload
    // below prints those directly. 0 means the attribute is not kept.
    int type = 0;
    switch (nid) {
      case NID_domainComponent: type = 1; break;
      case NID_commonName: type = 2; break;
      case NID_countryName: type = 3; break;
      case NID_localityName: type = 4; break;
      case NID_stateOrProvinceName: type = 5; break;
      case NID_organizationName: type = 6; break;
      case NID_organizationalUnitName: type = 7; break;
      case NID_pkcs9_emailAddress:
        // Overwrites any earlier address, so the last one wins. The length is passed because the
        // string's data may contain zero bytes.
        email = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v));
        break;
      default: break;
    }
    if (type != 0) out << type << "=" << WithoutZeros(ASN1_STRING_get0_data(v), ASN1_STRING_length(v)) << ";";
  }
  out << "email=" << email;
  return out.str();
}

// Produces the same text as the OpenSSL overload, including "-" for a missing address, so the two
// names can be compared as strings. Any change of format has to be made in both.
std::string NameAsKept(const NameInfo& name) {
  std::ostringstream out;
  for (std::uint64_t i = 0; i < name.Count; ++i) out << name.Attribute[i].Type << "=" << name.Attribute[i].Text << ";";
  out << "email=" << (name.Email != nullptr ? name.Email : "-");
  return out.str();
}

// The flags ReadBitFlags gives for a BIT STRING's bytes.
std::uint32_t NamedBits(const ASN1_BIT_STRING* bits) {
  // DER numbers bits from the top of the first byte, while the flags count from the lowest bit.
  // keyCertSign is bit 5, stored as 0x04, which equals 0x80 >> 5 and gives 1 << 5 = 32;
  // decipherOnly is bit 8, stored as 00 80, and gives 256. Bytes past the fourth have no room in
  // the result and are ignored.
  std::uint32_t flags = 0;
  const unsigned char* p = ASN1_STRING_get0_data(bits);
  for (int k = 0; k < 4 && k < ASN1_STRING_length(bits); ++k)
    for (int b = 0; b < 8; ++b)
      if (p[k] & (0x80 >> b)) flags |= 1u << (8 * k + b);
  return flags;
}

// What differs between the parser's reading and OpenSSL's; empty when they agree.
std::string Disagreement(const Bytes& der, const CertificateInfo** parsed = nullptr) {
  // A separate pointer, because d2i_X509 moves it past what it has read.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Runs before every parse, so the callers finish with the CertificateInfo of one call before
  // they make the next.
  ScratchReset();
  const CertificateInfo* info = ParseCertificate(der.data(), der.size());
  // Set ahead of the early return, so the caller sees null when the parser refused and never a
  // pointer left from an earlier call.
  if (parsed != nullptr) *parsed = info;
  // Both refusing the input counts as agreement; only one of them refusing is a difference.
  if (x == nullptr) {
    ERR_clear_error();
    return info == nullptr ? "" : "OpenSSL refuses, the parser accepts";
  }
  std::ostringstream diff;
  // Adds text only on a mismatch and lets the comparison go on, so one run reports every field
  // that differs.
  auto field = [&](const char* what, const std::string& mine, const std::string& theirs) {
    if (mine != theirs) diff << what << ": parser " << mine << ", OpenSSL " << theirs << "; ";
  };
  if (info == nullptr) {
    diff << "the parser refuses, OpenSSL accepts";
  } else {
    // Both sides count from zero: v1 is 0 and v3 is 2.
    field("version", std::to_string(info->Version), std::to_string(X509_get_version(x)));

    const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
    unsigned char* enc = nullptr;
    // OpenSSL keeps a serial as magnitude and sign, so it is encoded again to get back the
    // INTEGER's content bytes. The buffer is allocated by the call, and e.Value points into it, so
    // the content is copied out before the buffer is freed.
    const int encLen = i2d_ASN1_INTEGER(serial, &enc);
    Bytes content;
    if (encLen > 0) {
      DerElement e;
      if (ReadDerElement(enc, static_cast<UINT64>(encLen), &e) == 0) content.assign(e.Value, e.Value + e.Length);
    }
    OPENSSL_free(enc);
    // The parser's serial has no leading zeros, so they are removed here too: 00 8F becomes 8F,
    // and serial 0, whose content is the single byte 00, becomes empty.
    std::size_t skip = 0;
    while (skip < content.size() && content[skip] == 0) ++skip;
    field("serial", Hex(info->Serial, info->SerialLength), Hex(content.data() + skip, content.size() - skip));

    field("notBefore", std::to_string(info->NotBefore), std::to_string(Seconds(X509_get0_notBefore(x))));
    field("notAfter", std::to_string(info->NotAfter), std::to_string(Seconds(X509_get0_notAfter(x))));

    const ASN1_OBJECT* obj = nullptr;
    // A certificate names its signature algorithm twice, once inside the signed part and once
    // beside the signature. Each is compared on its own, so mixing up the two would show if they
    // differ. The get0 calls return borrowed pointers that live as long as x and must not be
    // freed.
    X509_ALGOR_get0(&obj, nullptr, nullptr, X509_get0_tbs_sigalg(x));
    field("tbs signature algorithm", Dotted(info->TbsSignatureAlgorithm), Dotted(obj));
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* sigAlg = nullptr;
    X509_get0_signature(&sig, &sigAlg, x);
    X509_ALGOR_get0(&obj, nullptr, nullptr, sigAlg);
    field("signature algorithm", Dotted(info->SignatureAlgorithm), Dotted(obj));
    field("signature", Hex(info->Signature, info->SignatureLength),
          Hex(ASN1_STRING_get0_data(sig), static_cast<std::size_t>(ASN1_STRING_length(sig))));

    // key and keyLen cover the contents of the key's BIT STRING without its leading count of
    // unused bits.
    const unsigned char* key = nullptr;
    int keyLen = 0;
    X509_ALGOR* keyAlg = nullptr;
    X509_PUBKEY_get0_param(nullptr, &key, &keyLen, &keyAlg, X509_get_X509_PUBKEY(x));
    X509_ALGOR_get0(&obj, nullptr, nullptr, keyAlg);
    field("key algorithm", Dotted(info->PublicKeyAlgorithm), Dotted(obj));
    field("public key", Hex(info->PublicKey, info->PublicKeyLength), Hex(key, static_cast<std::size_t>(keyLen)));

    int crit = 0;
    // A null result has two meanings that crit separates: -1 says the extension is absent, any
    // other value that it is repeated or cannot be decoded. The decoded object belongs to the
    // caller and is freed below.
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &crit, nullptr));
    std::string mineBc = "absent", theirsBc = crit == -1 ? "absent" : "undecodable";
    // Presence is part of the compared text, so a missing extension differs from cA=0, and a path
    // length of 0 differs from none, shown as "-".
    if (info->ExtensionFlags & CertHasBasicConstraints)
      mineBc = std::string("cA=") + (info->CertificateAuthority ? "1" : "0") + " pathLen=" +
               ((info->ExtensionFlags & CertHasPathLength) ? std::to_string(info->PathLength) : "-");
    if (bc != nullptr)
      theirsBc = std::string("cA=") + (bc->ca ? "1" : "0") + " pathLen=" +
                 (bc->pathlen != nullptr ? std::to_string(ASN1_INTEGER_get(bc->pathlen)) : "-");
    BASIC_CONSTRAINTS_free(bc);
    field("basicConstraints", mineBc, theirsBc);

    auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x, NID_key_usage, &crit, nullptr));
    field("keyUsage", (info->ExtensionFlags & CertHasKeyUsage) ? std::to_string(info->KeyUsage) : "absent",
          ku != nullptr ? std::to_string(NamedBits(ku)) : (crit == -1 ? "absent" : "undecodable"));
    ASN1_BIT_STRING_free(ku);

    field("subject", NameAsKept(info->Subject), NameAsKept(X509_get_subject_name(x)));
    field("issuer", NameAsKept(info->Issuer), NameAsKept(X509_get_issuer_name(x)));
    // The parser's length must cover the whole input. Bytes after the certificate would be
    // reported here, since OpenSSL stops at the end of the structure without complaint.
    field("length", std::to_string(info->CertificateLength), std::to_string(der.size()));
  }
  X509_free(x);
  ERR_clear_error();
  return diff.str();
}

// Certificates on which the parser and OpenSSL disagree, with the reason.
// Those of the files this machine ships are known by the SHA-256 of their
// DER bytes (none today: every certificate of the ca-certificates bundle and
// of the firmware's key databases is read alike); those made at test time by
// their case below.
struct KnownDisagreement {
  // For a certificate made at test time this text is also the case's name, taken from the table by
  // index.
  const char* Certificate;
  const char* Sha256;  // none for a certificate made at test time
  const char* Reason;
};
// The generated cases use element 0 directly, so new entries belong after it.
const KnownDisagreement kKnownDisagreements[] = {
    {"made at test time: a 20-byte serial whose top bit is set", nullptr,
     "its INTEGER content is 21 bytes (a leading zero keeps it positive); the parser takes at most 20 "
     "content bytes, OpenSSL any number"},
};

// Entries without a hash are passed over, which also keeps a null pointer out of the string
// comparison.
const KnownDisagreement* Known(const std::string& fingerprint) {
  for (const KnownDisagreement& k : kKnownDisagreements)
    if (k.Sha256 != nullptr && fingerprint == k.Sha256) return &k;
  return nullptr;
}

// Shared by the tests over shipped files and, through inheritance, by those over generated
// certificates.
class CertificateReferenceTest : public ::testing::Test {
 protected:
  // Compares every sample with OpenSSL; a listed disagreement must still be one.
  void ExpectAgreement(const std::vector<Sample>& samples) {
    for (const Sample& s : samples) {
      SCOPED_TRACE(s.Name);
      const std::string fingerprint = Fingerprint(s.Der);
      const std::string diff = Disagreement(s.Der);
      // The check works in both directions: an entry that no longer describes a real difference
      // fails the test, so the list cannot go stale unnoticed.
      if (const KnownDisagreement* k = Known(fingerprint)) {
        EXPECT_NE(diff, "") << "listed as a disagreement (" << k->Reason << ") but both read it alike";
      } else {
        EXPECT_EQ(diff, "") << "sha256 " << fingerprint;
      }
    }
  }
  // A member of the fixture, so it exists for the whole of each test body and is built anew for
  // the next test.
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
  bool Parses;          // false: one of kKnownDisagreements, named by Name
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
  // Several cases sit on a limit: the serial starting 0x7F fills exactly 20 content bytes, while
  // 0x8F needs a leading zero and takes 21; path length 300 needs two bytes; dates from 2050 on
  // are encoded with a four-digit year, and 1950 is the earliest a two-digit year can express.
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
      {kKnownDisagreements[0].Certificate,
       SelfSigned("p256.pem", "-subj '/CN=toolong' -set_serial 0x8FEEDDCCBBAA99887766554433221100FFEEDDCC"), false},
      {"cA TRUE, pathLen 0", SelfSigned("p256.pem", "-subj '/CN=ca0' -addext 'basicConstraints=critical,CA:TRUE,pathlen:0'"), true},
      {"cA TRUE, pathLen 300", SelfSigned("p256.pem", "-subj '/CN=ca300' -addext 'basicConstraints=CA:TRUE,pathlen:300'"), true},
      {"cA FALSE", SelfSigned("p256.pem", "-subj '/CN=leaf' -addext 'basicConstraints=CA:FALSE'"), true},
      {"no basicConstraints", SelfSigned("p256.pem", "-subj '/CN=none' -addext 'subjectAltName=DNS:example.org'"), true},
      {"dates before 1970 and after 2038", Dated("old", "19650101000000Z", "20400101000000Z"), true},
      {"a date from 2050 on", Dated("far", "20200101000000Z", "20991231235959Z"), true},
      {"a date of 1950", Dated("fifty", "19500101000000Z", "20380119031408Z"), true},
  };
  // Listed in the order of their bit numbers, because the check below derives the expected flag
  // from the position. Reordering the names would break it.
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
      // Both the null result and the exact text are checked, so only a refusal by the parser alone
      // satisfies a listed case.
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(diff, "the parser refuses, OpenSSL accepts");
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(diff, "");
    // Selects the nine single-bit cases, which follow the 16 fixed ones. At i = 16
    // digitalSignature must give 1 << 0 = 1, and at i = 24 decipherOnly 1 << 8 = 256. The last
    // case, with every bit set, is compared with OpenSSL only.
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

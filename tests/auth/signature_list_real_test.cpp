// Signature lists as the tools and firmware that exist make them: lists
// written by efitools' cert-to-efi-sig-list and hash-to-efi-sig-list from
// certificates openssl makes at test time and from efitools' own EFI
// binaries, and the KEK, db and dbx of the VM firmware package's variable
// stores with the Microsoft keys. The real lists are damaged one field at a
// time, and appended to one another with all, some or none of their
// entries already held.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "auth/signature_list.h"
#include "support/der_builder.h"
#include "support/real_key_data.h"
#include "support/signature_list_builder.h"

namespace {

using realdata::Bytes;

// Searches the raw bytes, because the certificate names sit as plain text inside binary DER data.
bool Contains(const Bytes& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// The KEK and db of the first variable-store file with the Microsoft keys.
struct FirmwareDatabases {
  // A member stays empty when no matching run was found, and the tests check for that before using
  // it.
  Bytes Kek, Db, Dbx;
};
// Tells the runs apart by content, since nothing else labels them: the KEK and db by the name of a
// certificate they hold, the dbx by holding no certificate at all. A run with other certificates
// is passed over, and if two runs match the same member the later one wins.
FirmwareDatabases FindFirmwareDatabases() {
  FirmwareDatabases out;
  const auto files = realdata::FirmwareVarsFiles();
  if (files.empty()) return out;
  for (const Bytes& run : realdata::SignatureListRuns(realdata::ReadFile(files[0]))) {
    if (Contains(run, "Microsoft Corporation KEK CA")) out.Kek = run;
    else if (Contains(run, "Microsoft Windows Production PCA")) out.Db = run;
    else if (realdata::X509Entries(run).empty()) out.Dbx = run;
  }
  return out;
}

class RealSignatureListTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because making three RSA keys is slow. The tests share the
  // resulting files and only read them.
  static void SetUpTestSuite() {
    dir_ = new realdata::TempDir();
    const std::string d = dir_->Path();
    const auto binaries = realdata::Glob("/usr/lib/efitools/*/*.efi");
    std::string hello, keytool;
    for (const std::string& b : binaries) {
      if (b.find("HelloWorld.efi") != std::string::npos) hello = b;
      if (b.find("KeyTool.efi") != std::string::npos) keytool = b;
    }
    // If either EFI binary is missing, the && stops here and no command is run. Tests that read
    // the lists must assert made_ first, as the files may not exist otherwise.
    made_ = !hello.empty() && !keytool.empty() &&
            realdata::Run("cd " + d + " && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n' > req.cnf"
                          " && for n in one two three; do"
                          " openssl req -x509 -config req.cnf -newkey rsa:2048 -nodes -keyout $n.key -subj /CN=$n"
                          " -days 30 -addext basicConstraints=critical,CA:TRUE -out $n.pem"
                          " && cert-to-efi-sig-list -g " + kOwner + " $n.pem $n.esl; done"
                          " && hash-to-efi-sig-list " + hello + " hello.esl"
                          " && hash-to-efi-sig-list " + hello + " " + keytool + " both.esl"
                          " && hash-to-efi-sig-list " + keytool + " keytool.esl");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static Bytes Esl(const std::string& name) { return realdata::ReadFile(*dir_ / (name + ".esl")); }

  static Bytes Cat(std::initializer_list<Bytes> parts) { return siglist::Cat(parts); }

  // Works on a copy, so the caller's bytes stay the same whatever the validator does with its
  // argument. An empty payload is passed as a null pointer with size 0.
  static EFI_STATUS Validate(const Bytes& b, UINTN* count = nullptr) {
    Bytes copy = b;
    return ValidateSignatureLists(copy.empty() ? nullptr : copy.data(), copy.size(), count);
  }
  // The append's payload after duplicates are removed, and what is left.
  static DedupOutcome Dedup(const Bytes& existing, Bytes* payload) {
    // Size goes in as the payload's length and comes out as what is left. The removal works in
    // place, so the vector is cut to that length afterwards.
    UINTN size = payload->size();
    const DedupOutcome s = RemoveDuplicateSignatures(payload->data(), &size, existing.data(), existing.size());
    payload->resize(size);
    return s;
  }

  static constexpr const char* kOwner = "C0FFEE00-1234-4ABC-9DEF-00112233AABB";
  static realdata::TempDir* dir_;
  static bool made_;
  ScratchHeapRegion heap_;
};
realdata::TempDir* RealSignatureListTest::dir_ = nullptr;
bool RealSignatureListTest::made_ = false;

TEST_F(RealSignatureListTest, EfitoolsLists_ValidAndCounted) {
  ASSERT_TRUE(made_) << "openssl or efitools missing (scripts/deps.sh installs them)";
  const Bytes one = Esl("one"), hello = Esl("hello"), both = Esl("both");
  ASSERT_GE(one.size(), 28u);
  EXPECT_TRUE(GuidBytesEqual(one.data(), &EfiCertX509Guid));
  EXPECT_TRUE(GuidBytesEqual(hello.data(), &EfiCertSha256Guid));
  // One entry is a 16-byte owner GUID and a 32-byte SHA-256 hash, 48 bytes behind the 28-byte list
  // header.
  EXPECT_EQ(hello.size(), 28u + 48);
  EXPECT_EQ(both.size(), 28u + 2 * 48);  // two hashes in one list
  UINTN count = 0;
  EXPECT_EQ(Validate(one, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Validate(Cat({one, Esl("two"), hello, both, Esl("three")}), &count), EFI_SUCCESS);
  // Lists are counted, not entries: the five lists hold six entries, because the one named both
  // has two hashes.
  EXPECT_EQ(count, 5u);
}

TEST_F(RealSignatureListTest, FirmwareKeyDatabases_Valid) {
  const FirmwareDatabases fw = FindFirmwareDatabases();
  ASSERT_FALSE(fw.Kek.empty()) << "the VM firmware package is missing (scripts/deps.sh installs it)";
  ASSERT_FALSE(fw.Db.empty());
  for (const Bytes* b : {&fw.Kek, &fw.Db, &fw.Dbx}) {
    // Only the dbx can be empty at this point. A firmware package without one is accepted.
    if (b->empty()) continue;
    UINTN count = 0;
    EXPECT_EQ(Validate(*b, &count), EFI_SUCCESS);
    EXPECT_GE(count, 1u);
  }
}

// Real lists damaged in one field each.
TEST_F(RealSignatureListTest, DamagedRealLists_RefusedWithTheirStatus) {
  ASSERT_TRUE(made_);
  const FirmwareDatabases fw = FindFirmwareDatabases();
  ASSERT_FALSE(fw.Db.empty());
  const Bytes db = fw.Db;
  const Bytes hash = Esl("hello");
  // Length of the first list in the db, used below to shorten it or cut it out at its exact end.
  const std::uint32_t first = siglist::ListSizeAt(db, 0);
  // Takes the bytes by value, so each row damages its own copy. The offsets used with it are those
  // of the list header: 16 for the list size, 20 for the header size, 24 for the signature size.
  auto withU32 = [](Bytes b, std::size_t at, std::uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  // A list size past the payload is a security violation only for the first list; for a later one
  // it is an invalid parameter, which is also why the truncated db rows expect that status. The
  // header size 0xFFFFFFFF - 27 plus 28 is exactly 2^32, so a 32-bit sum would come out as 0. Byte
  // 44 is the first certificate byte, after 28 bytes of header and 16 of owner GUID. The cut
  // certificate has its list and signature sizes adjusted to fit, so only the DER length inside
  // gives it away.
  struct Case {
    const char* What;
    Bytes Payload;
    EFI_STATUS Expected;
  } cases[] = {
      {"first list size one byte past the payload", withU32(db, 16, static_cast<std::uint32_t>(db.size() + 1)),
       EFI_SECURITY_VIOLATION},
      {"first list size one byte short", withU32(db, 16, first - 1), EFI_INVALID_PARAMETER},
      {"first list size 0", withU32(db, 16, 0), EFI_INVALID_PARAMETER},
      {"second list size past the payload", withU32(Cat({hash, db}), hash.size() + 16, 0x7FFFFFFF),
       EFI_INVALID_PARAMETER},
      {"signature size 15", withU32(db, 24, 15), EFI_INVALID_PARAMETER},
      {"signature size 0", withU32(db, 24, 0), EFI_INVALID_PARAMETER},
      {"header size that overflows 32 bits", withU32(db, 20, 0xFFFFFFFFu - 27), EFI_INVALID_PARAMETER},
      {"header size 4", withU32(db, 20, 4), EFI_INVALID_PARAMETER},
      {"last entry truncated", Bytes(db.begin(), db.end() - 1), EFI_INVALID_PARAMETER},
      {"hash list then a truncated db", Cat({hash, Bytes(db.begin(), db.end() - 100)}), EFI_INVALID_PARAMETER},
      {"ten stray bytes after the db", Cat({db, Bytes(10, 0)}), EFI_INVALID_PARAMETER},
      {"first certificate not DER", [&] { Bytes b = db; b[44] = 0x31; return b; }(), EFI_INVALID_PARAMETER},
      {"first certificate cut inside", withU32(withU32(Bytes(db.begin(), db.begin() + first - 200), 16, first - 200), 24,
                                                first - 200 - 28),
       EFI_INVALID_PARAMETER},
      {"first list alone", Bytes(db.begin(), db.begin() + first), EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Validate(c.Payload), c.Expected);
  }
}

TEST_F(RealSignatureListTest, Appends_AllSomeOrNoneAlreadyHeld) {
  ASSERT_TRUE(made_);
  const FirmwareDatabases fw = FindFirmwareDatabases();
  ASSERT_FALSE(fw.Db.empty());
  const Bytes one = Esl("one"), two = Esl("two"), hello = Esl("hello"), keytool = Esl("keytool"), both = Esl("both");
  // Holds neither two nor keytool, so these are the entries that must survive in the rows below.
  const Bytes existing = Cat({fw.Db, one, hello});
  // Held entries are found whatever their order in the payload. When one of two hashes goes, the
  // list has to shrink from 28 + 2 * 48 = 124 to 76 bytes with its size field rewritten, because
  // the result is compared with keytool byte for byte. A list that loses its last entry disappears
  // with its header.
  struct Case {
    const char* What;
    Bytes Payload;
    DedupOutcome Expected;
    Bytes Result;
  } cases[] = {
      {"the whole db again", fw.Db, DedupOutcome::NothingLeft, {}},
      {"every list already held", Cat({hello, one, fw.Db}), DedupOutcome::NothingLeft, {}},
      {"a new certificate behind held ones", Cat({fw.Db, two, one}), DedupOutcome::SomethingLeft, two},
      {"a list of two hashes, one held", both, DedupOutcome::SomethingLeft, keytool},
      {"none held", Cat({two, keytool}), DedupOutcome::SomethingLeft, Cat({two, keytool})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes payload = c.Payload;
    // Makes sure the removal starts from well-formed lists, so a wrong result below can't be
    // blamed on the input.
    ASSERT_EQ(Validate(payload), EFI_SUCCESS);
    EXPECT_EQ(Dedup(existing, &payload), c.Expected);
    EXPECT_EQ(payload, c.Result);
    // With nothing left there is no list to validate. Otherwise the shortened payload must still
    // pass as signature lists.
    if (!payload.empty()) {
      EXPECT_EQ(Validate(payload), EFI_SUCCESS);
    }
  }
}

}  // namespace

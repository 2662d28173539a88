// Signature lists over hand-made bytes: the walk that every list walk uses,
// the rules of a payload to be stored, and the removal of signatures an
// append already finds in the variable. Each buffer is a vector of exactly
// its size, so any read past a list is a sanitizer report.
#include <gtest/gtest.h>

#include <vector>

#include "auth/signature_list.h"
#include "support/der_builder.h"
#include "support/signature_list_builder.h"

namespace {

using siglist::Bytes;
using siglist::Cat;
using siglist::Header;
using siglist::List;

// Thirty-two bytes of one value, the data size of a SHA-256 signature. With the 16-byte owner in
// front an entry is 48 bytes, so a list of n such entries is 28 + n * 48 bytes.
Bytes Hash(std::uint8_t fill) { return Bytes(32, fill); }

// The views point into b and own nothing, so b must outlive the returned vector. NextSignatureList
// returns false both at the end and at a list it refuses, so the cursor is asked afterwards which
// of the two it was.
std::vector<SignatureListView> Walk(const Bytes& b, bool* atEnd) {
  SignatureListCursor cursor{b.data(), b.size(), 0};
  std::vector<SignatureListView> lists;
  SignatureListView view;
  while (NextSignatureList(&cursor, &view)) lists.push_back(view);
  *atEnd = SignatureListsAtEnd(cursor);
  return lists;
}

TEST(NextSignatureListTest, WellFormedLists_EachViewInsideThePayload) {
  // The first list is 28 + 2 * 48 = 124 bytes, so the second starts at offset 124. Its one entry
  // is 16 + 5 = 21 bytes: the entry size is a matter of each list's own header.
  const Bytes b = Cat({List(EfiCertSha256Guid, {Hash(1), Hash(2)}), List(EfiCertX509Guid, {Bytes(5, 7)})});
  bool atEnd = false;
  const auto lists = Walk(b, &atEnd);
  EXPECT_TRUE(atEnd);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_TRUE(lists[0].Type == EfiCertSha256Guid);
  EXPECT_EQ(lists[0].List, b.data());
  EXPECT_EQ(lists[0].ListSize, 28u + 2 * 48);
  EXPECT_EQ(lists[0].SignatureSize, 48u);
  EXPECT_EQ(lists[0].EntryCount, 2u);
  EXPECT_EQ(lists[0].Entries, b.data() + 28);
  EXPECT_EQ(lists[1].List, b.data() + 124);
  EXPECT_EQ(lists[1].EntryCount, 1u);
}

// Headers that once stalled a walk or sent it far past the variable: each
// stops the walk at that list, not at the end.
TEST(NextSignatureListTest, CraftedHeaders_WalkStopsAtThemWithoutReadingPast) {
  // In unchecked 32-bit arithmetic some of these sizes give believable values. A list size of 12
  // less the 28-byte header wraps to 0xFFFFFFF0, which divided by 16 gives 2^28 - 1 entries. A
  // header size of 0xFFFFFFF0 plus 28 wraps to 12, which would seem to fit a list of 60 bytes.
  struct Case {
    const char* What;
    Bytes Tail;
  } cases[] = {
      {"list size 0", Header(EfiCertSha256Guid, 0, 0, 48, 40)},
      {"list size below the fixed header", Header(EfiCertSha256Guid, 20, 0, 16, 40)},
      {"entry count near 2^28 from a list size of 12", Header(EfiCertSha256Guid, 12, 0, 16, 40)},
      {"header size that wraps 32 bits", Header(EfiCertSha256Guid, 60, 0xFFFFFFF0u, 16, 32)},
      {"header size past the list", Header(EfiCertSha256Guid, 60, 40, 16, 32)},
      {"list size past the payload", Header(EfiCertSha256Guid, 0xFFFFFFF0u, 0, 16, 32)},
      {"signature size 0", Header(EfiCertSha256Guid, 60, 0, 0, 32)},
      {"signature size 15", Header(EfiCertSha256Guid, 60, 0, 15, 32)},
      {"fewer bytes than a header", Bytes(27, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const Bytes b = Cat({List(EfiCertSha256Guid, {Hash(1)}), c.Tail});
    bool atEnd = true;
    const auto lists = Walk(b, &atEnd);
    EXPECT_FALSE(atEnd);
    EXPECT_EQ(lists.size(), 1u);
  }
  // A header with SignatureSize 16 and no data counts whole entries only.
  const Bytes ownersOnly = Header(EfiCertSha256Guid, 28 + 40, 0, 16, 40);
  // The 40 bytes behind the header hold two entries of 16 and leave 8 over. The walk rounds the
  // count down and still ends at the payload's end; ValidateSignatureLists is stricter and refuses
  // a list whose entries are not whole.
  bool atEnd = false;
  const auto lists = Walk(ownersOnly, &atEnd);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].EntryCount, 2u);
  EXPECT_TRUE(atEnd);
}

// Parsing the certificate of an X.509 list needs the scratch heap, so these tests run with a
// region in place; the walk tests need none.
class SignatureListTest : public ::testing::Test {
 protected:
  ScratchHeapRegion heap_;
};

struct ValidateCase {
  const char* What;
  Bytes Payload;
  EFI_STATUS Expected;
  UINTN Lists;  // *listCount afterwards; kNotWritten when left alone
};
// No case expects 77 lists, so a count still at 77 proves that it was not written. That is
// different from 0, which is written when the payload ends before its first list does.
constexpr UINTN kNotWritten = 77;

TEST_F(SignatureListTest, Validate_PayloadRules) {
  const Bytes cert = der::Cert{}.Build();
  const Bytes notDer(cert.size(), 0x42);
  const Bytes sha256 = List(EfiCertSha256Guid, {Hash(1), Hash(2)});
  const ValidateCase cases[] = {
      {"one SHA-256 list", sha256, EFI_SUCCESS, 1},
      {"one list of 45 bytes", List(EfiCertRsa2048Sha1Guid, {Bytes(1, 9)}), EFI_SUCCESS, 1},
      {"one list of 44 bytes", List(EfiCertRsa2048Sha1Guid, {Bytes{}}), EFI_INVALID_PARAMETER, kNotWritten},
      {"each supported type",
       Cat({List(EfiCertX509Sha256Guid, {Hash(1)}), List(EfiCertX509Sha384Guid, {Bytes(64, 1)}),
            List(EfiCertX509Sha512Guid, {Bytes(80, 1)}), sha256, List(EfiCertX509Guid, {cert}),
            List(EfiCertRsa2048Guid, {Bytes(256, 1)}), List(EfiCertRsa2048Sha256Guid, {Hash(3)}),
            List(EfiCertRsa2048Sha1Guid, {Bytes(20, 1)}), List(EfiCertExternalManagementGuid, {Bytes(1, 0)})}),
       EFI_SUCCESS, 9},
      {"unsupported type", List(EfiCertTypePkcs7Guid, {Hash(1)}), EFI_INVALID_PARAMETER, kNotWritten},
      {"unsupported type after a valid list", Cat({sha256, List(ImageSecurityDatabaseGuid, {Hash(1)})}),
       EFI_INVALID_PARAMETER, kNotWritten},
      {"signature header present", Header(EfiCertSha256Guid, 28 + 4 + 48, 4, 48, 52), EFI_INVALID_PARAMETER, kNotWritten},
      {"signature size 15", Header(EfiCertSha256Guid, 28 + 45, 0, 15, 45), EFI_INVALID_PARAMETER, kNotWritten},
      {"entries not whole", Header(EfiCertSha256Guid, 28 + 50, 0, 48, 50), EFI_INVALID_PARAMETER, kNotWritten},
      {"list size 0", Header(EfiCertSha256Guid, 0, 0, 48, 48), EFI_INVALID_PARAMETER, kNotWritten},
      {"list size 0 after a valid list", Cat({sha256, Header(EfiCertSha256Guid, 0, 0, 48, 48)}),
       EFI_INVALID_PARAMETER, kNotWritten},
      {"header size that wraps 32 bits", Header(EfiCertSha256Guid, 28 + 48, 0xFFFFFFF0u, 16, 48),
       EFI_INVALID_PARAMETER, kNotWritten},
      {"list above 0x30000 bytes", Header(EfiCertSha256Guid, 0x30000 + 28, 0, 16, 0x30000), EFI_SECURITY_VIOLATION, kNotWritten},
      {"X.509 list whose certificate is not DER", List(EfiCertX509Guid, {notDer}), EFI_INVALID_PARAMETER, kNotWritten},
      {"X.509 list whose second entry is no certificate", List(EfiCertX509Guid, {cert, notDer}), EFI_INVALID_PARAMETER, kNotWritten},
      {"X.509 list with a truncated certificate",
       List(EfiCertX509Guid, {Bytes(cert.begin(), cert.end() - 1)}), EFI_INVALID_PARAMETER, kNotWritten},
      {"stray bytes after the last list", Cat({sha256, Bytes(10, 0)}), EFI_INVALID_PARAMETER, kNotWritten},
      {"a truncated last entry", Cat({sha256, Bytes(sha256.begin(), sha256.end() - 20)}), EFI_INVALID_PARAMETER, kNotWritten},
      {"first list claims more bytes than there are", Bytes(sha256.begin(), sha256.end() - 1),
       EFI_SECURITY_VIOLATION, 0},
      {"fewer bytes than a header", Bytes(27, 0), EFI_SECURITY_VIOLATION, 0},
      {"empty", Bytes{}, EFI_SECURITY_VIOLATION, kNotWritten},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.What);
    Bytes payload = c.Payload;
    const Bytes before = payload;
    UINTN count = kNotWritten;
    EXPECT_EQ(ValidateSignatureLists(payload.empty() ? nullptr : payload.data(), payload.size(), &count), c.Expected);
    EXPECT_EQ(count, c.Lists);
    EXPECT_EQ(payload, before);
  }
}

TEST_F(SignatureListTest, Validate_SizeLimitsAndOptionalCount) {
  // 0x30000 bytes pass; one more is refused before any list is read.
  Bytes big = Header(EfiCertSha256Guid, 0x30000, 0, 0x30000 - 28, 0x30000 - 28);
  // A single entry of 0x30000 - 28 bytes fills the limit exactly. The count pointer is null in
  // this test, which must not change the status.
  EXPECT_EQ(ValidateSignatureLists(big.data(), big.size(), nullptr), EFI_SUCCESS);
  big.push_back(0);
  EXPECT_EQ(ValidateSignatureLists(big.data(), big.size(), nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(ValidateSignatureLists(nullptr, 100, nullptr), EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureListTest, Validate_NoScratchHeap_X509ListsRefused) {
  // Without a heap the certificate cannot be parsed, and the list is refused with the status of a
  // malformed one rather than let through unparsed. A SHA-256 list needs no parse and still
  // passes.
  ResetScratchHeapState();
  const Bytes x509 = List(EfiCertX509Guid, {der::Cert{}.Build()});
  EXPECT_EQ(ValidateSignatureLists(x509.data(), x509.size(), nullptr), EFI_INVALID_PARAMETER);
  const Bytes sha = List(EfiCertSha256Guid, {Hash(1)});
  EXPECT_EQ(ValidateSignatureLists(sha.data(), sha.size(), nullptr), EFI_SUCCESS);
}

TEST_F(SignatureListTest, Validate_HeapEmptiedAfterEachCertificate) {
  const Bytes x509 = List(EfiCertX509Guid, {der::Cert{}.Build()});
  // This block is given up as well: validating an X.509 list empties the whole heap, not just what
  // the parse took. A caller must therefore hold no scratch pointer across ValidateSignatureLists.
  void* first = ScratchAlloc(64);
  ASSERT_EQ(ValidateSignatureLists(x509.data(), x509.size(), nullptr), EFI_SUCCESS);
  // Nothing of the parse nor of what was there before is left in use.
  EXPECT_EQ(ScratchAlloc(64), first);
  EXPECT_EQ(ScratchAlloc(32640), static_cast<UINT8*>(first) + 128);
}

// Existing is what the variable holds and Payload is edited in place. Result is what remains at
// the front of the payload, empty for NothingLeft.
struct DedupCase {
  const char* What;
  Bytes Existing;
  Bytes Payload;
  DedupOutcome Expected;
  Bytes Result;
};

TEST_F(SignatureListTest, RemoveDuplicates_HeldEntriesAndEmptiedListsGo) {
  const Bytes a = Hash(0xA), b = Hash(0xB), c = Hash(0xC);
  const Bytes cert = der::Cert{}.Build();
  // An entry goes when the existing lists hold one of the same type, signature size and data.
  // Where [B, B] is emptied between [A] and [C], the payload shrinks from 76 + 124 + 76 = 276
  // bytes to 152, and the last list moves from offset 200 to 76. Damaged existing data ends the
  // comparison at the damaged list: lists in front of it still count, those behind it do not.
  const DedupCase cases[] = {
      {"none held", List(EfiCertSha256Guid, {c}), List(EfiCertSha256Guid, {a, b}), DedupOutcome::SomethingLeft,
       List(EfiCertSha256Guid, {a, b})},
      {"the only entry held: the list goes", List(EfiCertSha256Guid, {a}), List(EfiCertSha256Guid, {a}),
       DedupOutcome::NothingLeft, {}},
      {"[A, B] with A held becomes [B]", List(EfiCertSha256Guid, {a}), List(EfiCertSha256Guid, {a, b}),
       DedupOutcome::SomethingLeft, List(EfiCertSha256Guid, {b})},
      {"[A, A] with A held: nothing left", List(EfiCertSha256Guid, {a}), List(EfiCertSha256Guid, {a, a}),
       DedupOutcome::NothingLeft, {}},
      {"every entry held, over two lists",
       Cat({List(EfiCertSha256Guid, {c, b}), List(EfiCertSha256Guid, {a})}),
       Cat({List(EfiCertSha256Guid, {a, b}), List(EfiCertSha256Guid, {c})}), DedupOutcome::NothingLeft, {}},
      {"an emptied list between kept ones",
       List(EfiCertSha256Guid, {b}),
       Cat({List(EfiCertSha256Guid, {a}), List(EfiCertSha256Guid, {b, b}), List(EfiCertSha256Guid, {c})}),
       DedupOutcome::SomethingLeft, Cat({List(EfiCertSha256Guid, {a}), List(EfiCertSha256Guid, {c})})},
      {"owners are not compared", List(EfiCertSha256Guid, {a}, siglist::kOwnerB), List(EfiCertSha256Guid, {a, b}),
       DedupOutcome::SomethingLeft, List(EfiCertSha256Guid, {b})},
      {"another type holds the same bytes", List(EfiCertX509Sha256Guid, {a}), List(EfiCertSha256Guid, {a}),
       DedupOutcome::SomethingLeft, List(EfiCertSha256Guid, {a})},
      {"another signature size", List(EfiCertSha256Guid, {Bytes(33, 0xA)}), List(EfiCertSha256Guid, {a}),
       DedupOutcome::SomethingLeft, List(EfiCertSha256Guid, {a})},
      {"a certificate held", Cat({List(EfiCertSha256Guid, {b}), List(EfiCertX509Guid, {cert})}),
       Cat({List(EfiCertX509Guid, {cert}), List(EfiCertSha256Guid, {a})}), DedupOutcome::SomethingLeft,
       List(EfiCertSha256Guid, {a})},
      {"existing data behind a list of size 0 is not reached",
       Cat({Header(EfiCertSha256Guid, 0, 0, 48, 20), List(EfiCertSha256Guid, {a})}), List(EfiCertSha256Guid, {a}),
       DedupOutcome::SomethingLeft, List(EfiCertSha256Guid, {a})},
      {"existing list of size 12 claims 2^28 entries", Cat({Header(EfiCertSha256Guid, 12, 0, 16, 40)}),
       List(EfiCertSha256Guid, {a}), DedupOutcome::SomethingLeft, List(EfiCertSha256Guid, {a})},
      {"existing list with signature size 0", Header(EfiCertSha256Guid, 60, 0, 0, 32), List(EfiCertSha256Guid, {a}),
       DedupOutcome::SomethingLeft, List(EfiCertSha256Guid, {a})},
      {"existing held behind a truncated list", Cat({List(EfiCertSha256Guid, {b}), Bytes(30, 0)}),
       List(EfiCertSha256Guid, {b}), DedupOutcome::NothingLeft, {}},
  };
  for (const DedupCase& k : cases) {
    SCOPED_TRACE(k.What);
    Bytes payload = k.Payload;
    const Bytes existing = k.Existing;
    UINTN size = payload.size();
    EXPECT_EQ(RemoveDuplicateSignatures(payload.data(), &size, existing.data(), existing.size()), k.Expected);
    // The size comes back as the length left, while the vector keeps its old length, so only the
    // first size bytes are compared.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(size)), k.Result);
    // What is left is again a payload to be stored, or nothing.
    if (size != 0) {
      // A list that loses entries needs a new list size in its header: [A, B] without A goes from
      // 124 to 76 bytes. A stale header would claim more bytes than remain and be refused here.
      EXPECT_EQ(ValidateSignatureLists(payload.data(), size, nullptr), EFI_SUCCESS);
    }
  }
}

TEST_F(SignatureListTest, RemoveDuplicates_NothingToCompare_PayloadUntouched) {
  Bytes payload = List(EfiCertSha256Guid, {Hash(1)});
  const Bytes before = payload;
  UINTN size = payload.size();
  EXPECT_EQ(RemoveDuplicateSignatures(payload.data(), &size, nullptr, 10), DedupOutcome::SomethingLeft);
  // These bytes would match the payload in full; only the length of 0 keeps them from being
  // compared.
  EXPECT_EQ(RemoveDuplicateSignatures(payload.data(), &size, before.data(), 0), DedupOutcome::SomethingLeft);
  // The payload compared with itself, or with a buffer it overlaps.
  EXPECT_EQ(RemoveDuplicateSignatures(payload.data(), &size, payload.data(), size), DedupOutcome::SomethingLeft);
  // Overlapping existing data could change under the comparison while entries are moved, and a
  // payload compared with itself would lose every entry. Both calls must leave the size and the
  // bytes as they are.
  EXPECT_EQ(RemoveDuplicateSignatures(payload.data(), &size, payload.data() + 4, size - 4),
            DedupOutcome::SomethingLeft);
  EXPECT_EQ(size, before.size());
  EXPECT_EQ(payload, before);
}

}  // namespace

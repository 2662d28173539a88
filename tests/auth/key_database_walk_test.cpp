// The walks over stored PK and KEK lists stay inside the variable whatever
// its lists claim: every certificate handed to the signature service lies
// within the stored data, and a list that breaks the layout ends the walk.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "auth/authenticated_write.h"
#include "startup/driver_state.h"
#include "core/smm_environment.h"
#include "flash/scratch_pool.h"
#include "sim/platform.h"
#include "sim/flash/store_image_builder.h"
#include "store/store_table.h"
#include "support/memory_store.h"
#include "uefi/image_authentication.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The smallest start-up the walks need: the environment is set up and marked as inside SMM, and
// nothing else runs. The store and the signature service are put in place by the tests themselves.
EFI_STATUS EFIAPI Entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* st) {
  EFI_STATUS status = InitSmmEnvironment(image, st);
  if (EFI_ERROR(status)) return status;
  MarkInSmm();
  return EFI_SUCCESS;
}

// Keeps the pointer as it was handed over, not a copy of the bytes, because the check is about
// where the certificate lies.
struct Attempt {
  const UINT8* Cert;
  UINTN Size;
};
// Global because the fake service has no other way to reach the test. It must be cleared before
// each walk, or attempts from earlier rows would be counted again.
std::vector<Attempt> gAttempts;

// Records the trusted certificate and refuses it. Refusing matters: a success would let a walk
// stop at the first certificate, and the later ones would never be seen.
EFI_STATUS EFIAPI FakeProcessPkcs7(SignatureServiceTable*, const VOID*, UINTN, const VOID* trusted, UINTN trustedSize,
                                   VOID**, UINTN*, UINT8, UINT32) {
  gAttempts.push_back({static_cast<const UINT8*>(trusted), trustedSize});
  return EFI_SECURITY_VIOLATION;
}
// Only the slot the walks are expected to use is filled. A call through either of the others would
// hit a null pointer.
SignatureServiceTable gFake = {nullptr, FakeProcessPkcs7, nullptr};

// Writes the value low byte first, the byte order of the list header fields.
void Put(Bytes* b, UINT32 v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<UINT8>(v >> (8 * i)));
}
// A list header: type, ListSize, HeaderSize, SignatureSize; then body bytes.
Bytes List(const EFI_GUID& type, UINT32 listSize, UINT32 headerSize, UINT32 signatureSize, std::size_t body) {
  // The header takes 16 + 3 * 4 = 28 bytes. The three sizes are written as given and never
  // compared with body, which is what lets a row claim more or less than it holds.
  Bytes l(reinterpret_cast<const UINT8*>(&type), reinterpret_cast<const UINT8*>(&type) + 16);
  Put(&l, listSize);
  Put(&l, headerSize);
  Put(&l, signatureSize);
  l.resize(28 + body, 0x30);
  return l;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class KeyDatabaseWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(platform.Boot({Entry, ResetDriverState}), EFI_SUCCESS); }
  // The service pointer set by a test refers to gFake, so it is dropped before the next test
  // boots.
  void TearDown() override { ResetDriverState(); }

  // A main store holding (name, global) with data; where the data lies afterwards.
  std::pair<const UINT8*, UINTN> Store(const std::u16string& name, const Bytes& data) {
    sim::StoreImageBuilder b(0x10000);
    b.Append(sim::NvarRecord::Head(name, EfiGlobalVariableGuid).Data(data).Runtime());
    // Each row replaces the whole store table, so the lookup below can't find the variable of an
    // earlier row.
    gStores = StoreTableState{};
    gStores.MainStore = store_model::InstallMemoryStore(b.Image(), StoreNonVolatile);
    UINT8* at = nullptr;
    UINTN size = 0;
    // An EXPECT, since ASSERT can't be used in a function that returns a value. The callers check
    // the returned pointer before they go on.
    EXPECT_EQ(FindVariable(reinterpret_cast<const CHAR16*>(name.c_str()), &EfiGlobalVariableGuid, nullptr, &at, &size),
              EFI_SUCCESS);
    return {at, size};
  }

  // The walk made expected attempts, each with a certificate inside [at, at + size).
  static void ExpectAttemptsInside(const UINT8* at, UINTN size, std::size_t expected) {
    // For rows that expect no attempt this count is the whole check, as the loop below then has
    // nothing to visit.
    ASSERT_EQ(gAttempts.size(), expected);
    for (const Attempt& a : gAttempts) {
      EXPECT_GE(a.Cert, at);
      // Equality is allowed: a certificate may end exactly where the variable ends.
      EXPECT_LE(a.Cert + a.Size, at + size);
    }
  }

  sim::Platform platform;
  UINT8 p7_[8] = {};
  Bytes descriptor_ = Bytes(64, 0);
  // Points into descriptor_ and p7_, so it has to stay declared after them; members are
  // initialized in declaration order.
  TimeBasedDescriptor d_{descriptor_.data(), descriptor_.size(), 40, p7_, sizeof p7_};
};

TEST_F(KeyDatabaseWalkTest, KekWithCraftedLists_EveryCertificateHandedOverLiesInsideTheVariable) {
  const struct Case {
    const char* What;
    Bytes Data;
    std::size_t Attempts;
  } cases[] = {
      {"header size beyond the list", List(EfiCertX509Guid, 100, 0xFFFFFFF0u, 40, 72), 0},
      {"list size 0", Cat({List(EfiCertX509Guid, 0, 0, 40, 72)}), 0},
      {"list size below its own header", List(EfiCertX509Guid, 20, 0, 40, 72), 0},
      {"entry size beyond the list", List(EfiCertX509Guid, 60, 0, 4096, 32), 0},
      {"one entry, then a list claiming more than is left",
       Cat({List(EfiCertX509Guid, 68, 0, 40, 40), List(EfiCertX509Guid, 5000, 0, 40, 40)}), 1},
      {"two entries and a partial third", List(EfiCertX509Guid, 28 + 2 * 40 + 39, 0, 40, 2 * 40 + 39), 2},
      {"a hash list, then a certificate list",
       Cat({List(EfiCertSha256Guid, 28 + 48, 0, 48, 48), List(EfiCertX509Guid, 68, 0, 40, 40)}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const auto [kek, kekSize] = Store(u"KEK", c.Data);
    ASSERT_NE(kek, nullptr);
    UseSignatureService(&gFake);
    gAttempts.clear();
    EXPECT_EQ(VerifyWithSignatureDatabase(u"KEK", &EfiGlobalVariableGuid, d_, 32), EFI_SECURITY_VIOLATION);
    ExpectAttemptsInside(kek, kekSize, c.Attempts);
  }
}

TEST_F(KeyDatabaseWalkTest, CraftedPlatformKey_KeyMaterialMustLieInsideTheVariable) {
  const struct Case {
    const char* What;
    Bytes Data;
    std::size_t Attempts;
  } cases[] = {
      {"entry size beyond the list", List(EfiCertX509Guid, 44, 0, 4096, 16), 0},
      {"header size beyond the list", List(EfiCertX509Guid, 100, 0xFFFFFF00u, 40, 72), 0},
      {"list larger than the variable", List(EfiCertX509Guid, 4096, 0, 40, 40), 0},
      {"a well-formed certificate entry", List(EfiCertX509Guid, 68, 0, 40, 40), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const auto [pk, pkSize] = Store(u"PK", c.Data);
    ASSERT_NE(pk, nullptr);
    UseSignatureService(&gFake);
    gAttempts.clear();
    EXPECT_EQ(VerifyWithPlatformKey(d_, 32), EFI_SECURITY_VIOLATION);
    ExpectAttemptsInside(pk, pkSize, c.Attempts);
  }
}

}  // namespace

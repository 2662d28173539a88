// What a key database may hold, attacked through the communication buffer on
// a board in Setup mode, where a key write needs no signature and the
// payload's own checks are all that stand between a caller and db: a
// certificate that is not DER, a valid one that a reader with 32-bit arcs
// would mistake, and an X.509 list whose later entries are no certificates
// (alone, or exposed when an append drops the duplicate in front of them).
#include "secure_boot_fixture.h"
#include "support/der_builder.h"
#include "support/signature_list_builder.h"

namespace {

// An X.509 signature list of the given certificates (all of one size).
Bytes X509List(const std::vector<Bytes>& certificates) { return siglist::List(EfiCertX509Guid, certificates); }


// A certificate whose outer SEQUENCE is written with the identifier
// 3F 90 80 80 80 10: a high tag number of 2^32 + 16, which a reader that
// keeps 32 bits sees as SEQUENCE.
Bytes WrappedTagCertificate() {
  const Bytes valid = der::Cert{}.Build();
  Bytes out{0x3F, 0x90, 0x80, 0x80, 0x80, 0x10};
  out.insert(out.end(), valid.begin() + 1, valid.end());
  return out;
}

// A valid v3 certificate with an extension 2.5.29.(2^32 + 15) whose value
// is no BIT STRING: taken for keyUsage, it would be refused.
Bytes WideArcCertificate() {
  der::Cert c;
  c.Tail = der::Explicit(3, der::Seq({der::Seq({der::Tlv(0x06, {0x55, 0x1D, 0x90, 0x80, 0x80, 0x80, 0x0F}),
                                                der::Octets({0x00, 0x01})})}));
  return c.Build();
}

Bytes Certificate(const std::string& subject) {
  der::Cert c;
  c.Subject = der::Name({der::CommonName(subject)});
  return c.Build();
}

class KeyDatabaseContent : public SecureBootScenario {
 protected:
  void SetUp() override { ASSERT_EQ(Boot(), EFI_SUCCESS); }
  // Each write a second later than the one before, so no time stamp refuses it.
  EFI_STATUS Write(const std::string& var, const Bytes& payload, bool append = false) {
    const std::string time = "2025-01-01 10:00:" + std::to_string(10 + seconds_++);
    return SetAuth(var, W().Auth(var, payload, nullptr, time), append);
  }
  int seconds_ = 0;
};

TEST_F(KeyDatabaseContent, Attack_CertificateNotInDer_RefusedAndNothingStored) {
  for (const char* var : {"db", "KEK", "PK"}) {
    SCOPED_TRACE(var);
    const Snapshot before = Take();
    EXPECT_EQ(Write(var, X509List({WrappedTagCertificate()})), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Take() == before);
  }
}

TEST_F(KeyDatabaseContent, CertificateWithAnArcOver32Bits_Stored) {
  const Bytes list = X509List({WideArcCertificate()});
  ASSERT_EQ(Write("db", list), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), list);
}

TEST_F(KeyDatabaseContent, Attack_LaterEntryNoCertificate_Refused) {
  const Bytes a = Certificate("A");
  const Bytes garbage(a.size(), 0x41);
  ASSERT_EQ(Write("db", X509List({a})), EFI_SUCCESS);
  const Snapshot before = Take();
  struct Case {
    const char* What;
    Bytes Payload;
    bool Append;
  } cases[] = {
      {"a replacement [A, garbage]", X509List({a, garbage}), false},
      // Before the mend the list was checked by its first entry, then A was
      // dropped as already held, and [garbage] was stored.
      {"an append [A (held), garbage]", X509List({a, garbage}), true},
      {"an append [garbage, A (held)]", X509List({garbage, a}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    EXPECT_EQ(Write("db", c.Payload, c.Append), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Take() == before);
  }
}

TEST_F(KeyDatabaseContent, AppendOfAHeldAndANewCertificate_StoresTheNewOneOnly) {
  const Bytes a = Certificate("A");
  const Bytes b = Certificate("B");
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(Write("db", X509List({a})), EFI_SUCCESS);
  ASSERT_EQ(Write("db", X509List({a, b}), true), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), siglist::Cat({X509List({a}), X509List({b})}));
}

}  // namespace

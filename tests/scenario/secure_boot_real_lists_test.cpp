// Real signature lists as payloads: the Microsoft KEK and db lists that the
// VM firmware package ships in its Secure Boot variable store (found and
// extracted at test time), and a large dbx that takes a long run of signed
// single-hash appends across the compactions they cause.
#include <filesystem>
#include <set>

#include "secure_boot_fixture.h"
#include "uefi/unaligned.h"

namespace {

// The VM firmware's variable stores with Microsoft keys enrolled.
std::vector<std::string> MicrosoftKeyStores() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& dir : std::filesystem::directory_iterator("/usr/share", ec)) {
    if (!dir.is_directory(ec)) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir.path(), ec)) {
      const std::string name = f.path().filename().string();
      if (name.find("_VARS") != std::string::npos && name.size() > 6 && name.substr(name.size() - 6) == ".ms.fd")
        found.push_back(f.path().string());
    }
  }
  return found;
}

// The signature lists stored right behind the UCS-2 name (with its
// terminator): as many well-formed lists as follow, or none.
Bytes ListsAfterName(const Bytes& image, const std::u16string& name) {
  Bytes needle;
  for (char16_t c : name) {
    needle.push_back(static_cast<std::uint8_t>(c));
    needle.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  needle.insert(needle.end(), {0, 0});
  for (auto it = image.begin(); (it = std::search(it, image.end(), needle.begin(), needle.end())) != image.end();
       ++it) {
    std::size_t at = static_cast<std::size_t>(it - image.begin()) + needle.size();
    const std::size_t start = at;
    while (at + 28 <= image.size()) {
      const EFI_GUID* type = reinterpret_cast<const EFI_GUID*>(image.data() + at);
      const std::uint32_t listSize = ReadU32(image.data() + at + 16);
      const std::uint32_t sigSize = ReadU32(image.data() + at + 24);
      const bool known = GuidBytesEqual(type, &EfiCertX509Guid) || GuidBytesEqual(type, &EfiCertSha256Guid);
      if (!known || listSize < 28 + 16 || listSize > image.size() - at || ReadU32(image.data() + at + 20) != 0 ||
          sigSize < 16 || (listSize - 28) % sigSize != 0)
        break;
      at += listSize;
    }
    if (at > start) return Bytes(image.begin() + start, image.begin() + at);
  }
  return {};
}

class SecureBootRealLists : public SecureBootScenario {};

TEST_F(SecureBootRealLists, MicrosoftKekAndDb_EnrolledWithTestKeysThenUpdatedInUserMode) {
  const std::vector<std::string> stores = MicrosoftKeyStores();
  ASSERT_FALSE(stores.empty()) << "the VM firmware package is not installed (scripts/deps.sh installs it)";
  const Bytes image = sbkeys::ReadFile(stores.front());
  const Bytes msKek = ListsAfterName(image, u"KEK");
  const Bytes msDb = ListsAfterName(image, u"db");
  ASSERT_GT(msKek.size(), 500u);
  ASSERT_GT(msDb.size(), 1000u);

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  Bytes keks = msKek;
  const Bytes mine = W().CertList(Kek());
  keks.insert(keks.end(), mine.begin(), mine.end());
  ASSERT_EQ(SetAuth("db", W().Auth("db", msDb, &Kek(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  ASSERT_EQ(SetAuth("KEK", W().Auth("KEK", keks, &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  ASSERT_EQ(SetAuth("PK", W().Auth("PK", W().CertList(Pk()), &Pk(), "2025-01-01 10:00:00")), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), msDb);
  EXPECT_EQ(Data("KEK"), keks);
  EXPECT_EQ(GlobalByte(u"SetupMode"), Bytes{0});

  // User mode: the test KEK (behind the Microsoft ones) signs a db append,
  // and the PK signs the KEK list again with a later time.
  const Bytes appended = W().CertList(Db());
  ASSERT_EQ(SetAuth("db", W().Auth("db", appended, &Kek(), "2025-01-02 10:00:00", true), true), EFI_SUCCESS);
  Bytes db = msDb;
  db.insert(db.end(), appended.begin(), appended.end());
  EXPECT_EQ(Data("db"), db);
  ASSERT_EQ(SetAuth("KEK", W().Auth("KEK", keks, &Pk(), "2025-01-03 10:00:00")), EFI_SUCCESS);
  // Appending Microsoft's own db lists again adds nothing.
  ASSERT_EQ(SetAuth("db", W().Auth("db", msDb, &Kek(), "2025-01-01 00:00:00", true), true), EFI_SUCCESS);
  EXPECT_EQ(Data("db"), db);
}

TEST_F(SecureBootRealLists, LargeDbx_TakesAHundredSignedSingleHashAppendsAcrossCompactions) {
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  std::vector<Bytes> hashes;
  for (int i = 0; i < 682; ++i) {
    Bytes h(32);
    for (int j = 0; j < 32; ++j) h[j] = static_cast<std::uint8_t>(i * 7 + j * 13 + (i >> 8));
    h[0] = static_cast<std::uint8_t>(i);
    h[1] = static_cast<std::uint8_t>(i >> 8);
    hashes.push_back(h);
  }
  const Bytes dbx = sbkeys::Sha256List(hashes);
  ASSERT_GE(dbx.size(), 32000u);
  ASSERT_EQ(SetAuth("dbx", W().Auth("dbx", dbx, &Kek(), "2025-01-01 09:00:00")), EFI_SUCCESS);
  EnrolKeys();

  platform.Flash().ResetCounters();
  for (int i = 0; i < 100; ++i) {
    Bytes h(32, 0xEE);
    h[0] = static_cast<std::uint8_t>(i);
    hashes.push_back(h);
    char time[32];
    std::snprintf(time, sizeof time, "2025-02-01 %02d:%02d:00", i / 60, i % 60);
    ASSERT_EQ(SetAuth("dbx", W().Auth("dbx", sbkeys::Sha256List({h}), &Kek(), time, true), true), EFI_SUCCESS)
        << "append " << i;
  }
  EXPECT_GT(platform.Flash().Counters().TotalErases(), 0u) << "the appends should have compacted the store";

  // An append of a hash the dbx holds, with an older time: nothing to write.
  const std::uint64_t programmed = platform.Flash().Counters().BytesProgrammed;
  ASSERT_EQ(SetAuth("dbx", W().Auth("dbx", sbkeys::Sha256List({hashes[50]}), &Kek(), "2025-01-01 00:00:00", true),
                    true),
            EFI_SUCCESS);
  EXPECT_EQ(platform.Flash().Counters().BytesProgrammed, programmed);

  ASSERT_EQ(Boot(), EFI_SUCCESS);
  const Bytes stored = Data("dbx");
  std::multiset<Bytes> seen;
  for (std::size_t at = 0; at + 28 <= stored.size();) {
    const std::uint32_t listSize = ReadU32(stored.data() + at + 16);
    ASSERT_GE(listSize, 28u + 48u);
    for (std::size_t e = at + 28; e + 48 <= at + listSize; e += 48) seen.emplace(stored.begin() + e + 16, stored.begin() + e + 48);
    at += listSize;
  }
  EXPECT_EQ(seen.size(), hashes.size());
  for (const Bytes& h : hashes) EXPECT_EQ(seen.count(h), 1u);
}

}  // namespace

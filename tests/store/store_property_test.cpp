// Random stores (fixed seeds, printed on failure) answer every lookup the same
// with the name index fully stocked, with its pool exhausted and with it off,
// and as a plain model of the stores predicts.
//
// Each seed builds a StoreTable of up to five stores: defaults images that
// repeat names of the main store and of each other, the main store behind a
// header, and the volatile store. Names share long prefixes, use one-byte
// characters 128..255 and UCS-2 characters above 255, start with digits and
// punctuation; variables have chains (some with a torn last link), deleted
// older versions, trailers and checksums; torn records and records with a
// wrong checksum lie between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "core/phases.h"
#include "support/scoped_phase.h"
#include "services/get_variable.h"
#include "store/store_test_support.h"
#include "store/locate_variable.h"

namespace {

using sim::NvarRecord;
using sim::StoreImageBuilder;
using sim::Tear;
using Bytes = std::vector<std::uint8_t>;

// The first kUsedGuids entries are drawn for records; RunSeed asks for known names under number 3
// to see that a matching name alone is not enough.
const EFI_GUID kGuids[4] = {
    MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C"), MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"),
    MakeGuid("0053D9D6-2659-4599-A26B-EF4536E631A9"),
    MakeGuid("11111111-2222-3333-4444-555555555555"),  // used by no record
};
constexpr int kUsedGuids = 3;

using Key = std::pair<std::u16string, int>;  // name, GUID number

// What a read should give: Data follows the newest intact link of the chain, while the other two
// fields are fixed by the head record.
struct Expected {
  Bytes Data;
  UINT32 Attributes = 0;
  bool Runtime = false;
};

// Escapes everything outside printable ASCII so that failure messages show names with high or
// UCS-2 characters unambiguously.
std::string Printable(const std::u16string& name) {
  std::ostringstream out;
  for (char16_t c : name) {
    if (c >= 0x20 && c < 0x7F)
      out << static_cast<char>(c);
    else
      out << "\\u" << std::hex << static_cast<int>(c) << std::dec;
  }
  return out.str();
}

// Builds the store images and, alongside, the model of what they hold. All random choices come
// from rng_, so a seed reproduces its stores; adding or moving a single draw changes everything
// generated after it.
class RandomStores {
 public:
  explicit RandomStores(std::uint64_t seed) : rng_(seed) {}

  struct Store {
    UINT8 Flags = 0;
    UINT32 HeaderSize = 0;
    // Compose keeps pointers to these values while it adds more keys. That works because inserting
    // into a std::map does not move existing entries.
    std::map<Key, Expected> Variables;
    std::vector<Key> Keys;  // the variables this store is to hold
    Bytes Image;
  };

  std::vector<Store> Stores;
  std::vector<Key> Absent;  // keys of noise records only

  void Generate(int variables) {
    std::set<std::u16string> names;
    while (static_cast<int>(names.size()) < variables) names.insert(RandomName());
    std::vector<Key> pool;
    for (const auto& n : names) {
      pool.push_back({n, Pick(kUsedGuids)});
      // The same name under the next GUID, 2 wrapping to 0, gives two distinct variables that
      // differ by GUID alone.
      if (Chance(10)) pool.push_back({n, (pool.back().second + 1) % kUsedGuids});
    }
    // The set hands the names out sorted; shuffling keeps that order out of the stores.
    std::shuffle(pool.begin(), pool.end(), rng_);

    const bool mfg = Chance(40), stdDefaults = Chance(70), stdFirst = stdDefaults && Chance(50);
    std::vector<Key> mainKeys, volatileKeys, stdKeys, mfgKeys;
    for (const Key& k : pool) {
      // One draw decides all stores together, so overlaps are planned. Below 15 a key can be in
      // the main store and both defaults stores, from 15 to 29 in main and standard defaults. From
      // 90 to 94 and from 97 up it can be in a defaults store with no main copy behind it.
      int r = Pick(100);
      if (r < 65)
        mainKeys.push_back(k);
      else if (r < 85 || Chance(5))
        volatileKeys.push_back(k);
      if (Chance(3)) volatileKeys.push_back(k);  // also volatile: a different variable for the index
      if (stdDefaults && (r < 30 || (r >= 90 && r < 95))) stdKeys.push_back(k);
      if (mfg && (r < 15 || r >= 97)) mfgKeys.push_back(k);
    }
    // The main store is marked as repeating names only if a defaults store stands before it in the
    // table; standard defaults placed after it do not set the flag.
    const UINT8 repeat = (mfg || stdFirst) ? StoreMayRepeat : 0;
    // The order of the AddStore calls is the table order, and with it the precedence that Find
    // models.
    if (mfg) AddStore(storetest::kDefaultsFlags, mfgKeys, 0);
    if (stdFirst) AddStore(storetest::kDefaultsFlags, stdKeys, 0);
    AddStore(StoreNonVolatile | repeat, mainKeys, Chance(50) ? 72 : 0);
    if (stdDefaults && !stdFirst) AddStore(storetest::kDefaultsFlags, stdKeys, 0);
    AddStore(0, volatileKeys, 0);
    for (Store& s : Stores) Compose(s);
  }

  // The visible variable of a key, as a model of the table predicts.
  const Expected* Find(const Key& key, int* storeIndex) const {
    // The first store in table order wins, so a key in a leading defaults store hides its copy in
    // the main store. If nothing matches, storeIndex is left as it was.
    for (std::size_t i = 0; i < Stores.size(); ++i) {
      auto it = Stores[i].Variables.find(key);
      if (it != Stores[i].Variables.end()) {
        *storeIndex = static_cast<int>(i);
        return &it->second;
      }
    }
    return nullptr;
  }

 private:
  bool Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  // Gives 0 to n - 1, so n must be positive; a zero would divide by zero.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }
  char16_t Letter() { return static_cast<char16_t>((Chance(50) ? u'a' : u'A') + Pick(26)); }

  // Never returns an empty name: each case adds at least one character or starts from a fixed
  // stem. RunSeed relies on this when it changes the middle character.
  std::u16string RandomName() {
    std::u16string n;
    switch (Pick(7)) {
      case 0:  // long shared prefixes
        // The two stems agree in their first 14 characters, so a comparison that stops early would
        // mix them up.
        n = Chance(50) ? u"BootOptionEntry" : u"BootOptionEntries";
        for (int i = Pick(4); i >= 0; --i) n += static_cast<char16_t>(u'0' + Pick(10));
        break;
      case 1:  // one to three characters
        for (int i = Pick(3); i >= 0; --i) n += Letter();
        break;
      case 2:  // eight shared characters, then at most one more
        n = Chance(50) ? u"SetupVar" : u"setupvar";
        if (Chance(70)) n += Letter();
        break;
      case 3:  // one-byte characters 128..255
        if (Chance(50)) n += static_cast<char16_t>(0x80 + Pick(128));
        for (int i = 1 + Pick(9); i > 0; --i) n += Chance(50) ? static_cast<char16_t>(0x80 + Pick(128)) : Letter();
        break;
      case 4:  // UCS-2 characters above 255
        n += Letter();
        for (int i = 1 + Pick(9); i > 0; --i) n += Chance(40) ? static_cast<char16_t>(0x100 + Pick(0x700)) : Letter();
        break;
      case 5: {  // digits and punctuation first
        static const char16_t kFirst[] = u"0123456789_-#@[`{";
        // 17 is the number of listed characters without the terminating zero, which would end the
        // name at once.
        n += kFirst[Pick(17)];
        for (int i = Pick(10); i > 0; --i) n += Letter();
        break;
      }
      default:
        for (int i = 1 + Pick(20); i > 0; --i) n += Letter();
        break;
    }
    return n;
  }

  void AddStore(UINT8 flags, std::vector<Key> keys, UINT32 headerSize) {
    // One live record per variable and store.
    std::sort(keys.begin(), keys.end());
    // Generate can put a key into volatileKeys twice. std::unique drops only neighbours, hence the
    // sort before it; the shuffle below removes the sorted order again.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Store s;
    s.Flags = flags;
    s.HeaderSize = headerSize;
    s.Keys = std::move(keys);
    std::shuffle(s.Keys.begin(), s.Keys.end(), rng_);
    Stores.push_back(std::move(s));
  }

  Bytes RandomData(int least = 0) {
    // Sizes run from least to 12 inclusive, so all data fits the 64-byte buffer in BufferSize,
    // while many sizes exceed the 3-byte one.
    Bytes d(static_cast<std::size_t>(least + Pick(13 - least)));
    for (auto& b : d) b = static_cast<std::uint8_t>(rng_());
    return d;
  }

  // Composes a live head record with a random choice of GUID form, name form, data, flags and
  // trailer. slot translates the GUID number into its place in this store's GUID table.
  NvarRecord HeadFor(const Key& key, const int (&slot)[kUsedGuids], bool defaults) {
    const bool oneByteOk = std::all_of(key.first.begin(), key.first.end(), [](char16_t c) { return c <= 0xFF; });
    NvarRecord r = Chance(40) ? NvarRecord::Head(key.first, kGuids[key.second])
                              : NvarRecord::Head(key.first, static_cast<std::uint8_t>(slot[key.second]));
    // A name with a character above 0xFF must be UCS-2; one that would fit in one byte is still
    // stored as UCS-2 a quarter of the time, so both forms of plain names get looked up.
    r.Form(oneByteOk && !Chance(25) ? sim::NameForm::OneByte : sim::NameForm::Ucs2);
    r.Data(RandomData()).Runtime(Chance(50)).HardwareError(Chance(5));
    if (Chance(10)) {
      std::array<std::uint8_t, 32> hash{};
      hash[0] = static_cast<std::uint8_t>(rng_());
      r.AuthHeadTrailer(Chance(50) ? 0x20 : 0x10, rng_(), hash);
    }
    if (Chance(defaults ? 30 : 5)) r.Checksum();
    return r;
  }

  // A chain that may still grow. Last is the offset of the record the next link hangs on, and
  // Target is the model entry to update, or null for the chain of a deleted version.
  struct OpenChain {
    std::size_t Last;
    Expected* Target;
    int LinksLeft;
    bool Authenticated;
  };

  void Noise(StoreImageBuilder& image, const int (&slot)[kUsedGuids]) {
    Key key{u"Noise" + std::u16string(1, Letter()) + std::u16string(1, Letter()), Pick(kUsedGuids)};
    NvarRecord r = NvarRecord::Head(key.first, static_cast<std::uint8_t>(slot[key.second])).Data(RandomData());
    Absent.push_back(key);
    switch (Pick(4)) {
      case 0:
        image.Append(r, Tear::AfterSize());
        break;
      case 1:
        image.Append(r, Tear::SignatureErased());
        break;
      case 2:
        // Writes between 6 bytes and one byte less than the whole record, so the size field is
        // there but the record is never complete.
        image.Append(r, Tear::Prefix(6 + static_cast<std::size_t>(Pick(static_cast<int>(r.Length()) - 6))));
        break;
      default:
        image.Append(r.Checksum(false));  // live with a wrong sum: not valid
        break;
    }
  }

  void Compose(Store& s) {
    const bool defaults = (s.Flags & StoreDefaults) != 0;
    // Allows 780 bytes a key plus slack. A key needs at most two heads, five links and one noise
    // record, which stays well below that. Raising name, data or link limits means checking this
    // again.
    StoreImageBuilder image(512 + s.HeaderSize + 260 * (s.Keys.size() * 3 + 8));
    if (s.HeaderSize != 0) image.Header(Bytes(s.HeaderSize, 0x5A));
    int slot[kUsedGuids] = {0, 1, 2};
    // Each store gets its own order of GUID slots, so an index from one store points to a
    // different GUID in another.
    std::shuffle(std::begin(slot), std::end(slot), rng_);
    for (int g = 0; g < kUsedGuids; ++g) image.PutGuid(static_cast<std::uint8_t>(slot[g]), kGuids[g]);

    std::vector<OpenChain> open;
    // Appends one link to a randomly chosen open chain. Links of different variables therefore
    // interleave, and a chain's records rarely lie side by side.
    auto extendOne = [&]() {
      if (open.empty()) return;
      std::size_t i = static_cast<std::size_t>(Pick(static_cast<int>(open.size())));
      OpenChain& c = open[i];
      // A record is at least 11 bytes: a link carries at least one data byte.
      NvarRecord link = NvarRecord::Link().Data(RandomData(1));
      if (c.Authenticated) link.AuthLinkTrailer(rng_());
      if (Chance(defaults ? 30 : 5)) link.Checksum();
      if (Chance(10)) {  // torn last link: the previous data stays current
        // Neither Last nor the model changes here, and the chain is closed so that no later link
        // can follow the torn one.
        image.AppendLink(c.Last, link, Tear::SignatureErased());
        c.LinksLeft = 0;
      } else {
        c.Last = image.AppendLink(c.Last, link);
        // A link replaces the whole data of its variable; it does not add to it.
        if (c.Target != nullptr) c.Target->Data = LinkData(link);
        --c.LinksLeft;
      }
      // This must stay the last step, because c refers into open and the erase invalidates it.
      if (c.LinksLeft <= 0) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    };

    bool first = true;
    for (const Key& key : s.Keys) {
      if (!first && Chance(4)) Noise(image, slot);
      if (Chance(15)) {  // an older, deleted version, perhaps with a chain
        NvarRecord old = HeadFor(key, slot, defaults).Deleted();
        std::size_t at = image.Append(old);
        // The links may be written after the live head of the same key. The null Target keeps
        // their data out of the model, as a lookup must not return them.
        if (Chance(50)) open.push_back({at, nullptr, 1 + Pick(2), false});
      }
      first = false;
      NvarRecord head = HeadFor(key, slot, defaults);
      std::size_t at = image.Append(head);
      Expected& e = s.Variables[key];
      e.Data = HeadData(head);
      e.Runtime = (head.Flags() & sim::nvar::kRuntimeAccess) != 0;
      const Bytes bytes = head.Bytes();
      // UEFI attribute bits: 0x2 boot service access is always expected, 0x4 is runtime, 0x1
      // non-volatile and 0x8 hardware error record. A runtime variable in the main store without
      // the error flag gives 0x7.
      e.Attributes = 0x2 | (e.Runtime ? 0x4 : 0) | ((s.Flags & StoreNonVolatile) ? 0x1 : 0) |
                     ((head.Flags() & sim::nvar::kHardwareErrorRecord) ? 0x8 : 0);
      const bool auth = (head.Flags() & sim::nvar::kAuthenticated) != 0;
      // The index is the first trailer byte, the flags; its bits 0x10 and 0x20 appear unchanged in
      // the attributes. They come from the head even when links follow.
      if (auth) e.Attributes |= bytes[bytes.size() - TrailerOf(bytes)] & 0x30;
      if (Chance(35)) open.push_back({at, &e, 1 + Pick(3), auth});
      // Adding links between heads spreads the chains over the store. The loop after this one
      // finishes the rest and must end, since each call uses up a link or closes the chain.
      if (Chance(50)) extendOne();
    }
    while (!open.empty()) extendOne();
    if (!defaults && Chance(50)) Noise(image, slot);  // a torn tail
    s.Image = image.Image();
  }

  // The data bytes of a composed record: behind header, GUID field and name,
  // before the trailer.
  static Bytes HeadData(const NvarRecord& r) {
    Bytes b = r.Bytes();
    // Data starts behind the 10 header bytes, 16 GUID bytes or 1 index byte, and the name with its
    // terminator. The name \"Ab\" in one-byte form with an index gives 10 + 1 + 3 = 14.
    std::size_t start = 10 + ((r.Flags() & sim::nvar::kInlineGuid) ? 16 : 1) + r.NameSize();
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(start), b.end() - static_cast<std::ptrdiff_t>(TrailerOf(b)));
  }
  static Bytes LinkData(const NvarRecord& r) {
    Bytes b = r.Bytes();
    // A link has neither GUID nor name, so its data starts right after the header.
    return Bytes(b.begin() + 10, b.end() - static_cast<std::ptrdiff_t>(TrailerOf(b)));
  }
  static std::size_t TrailerOf(const Bytes& b) {
    if ((b[9] & sim::nvar::kHasTrailer) == 0) return 0;
    // The trailer's size is its last two bytes, low byte first, and counts the whole trailer
    // including itself.
    return static_cast<std::size_t>(b[b.size() - 2] | (b[b.size() - 1] << 8));
  }

  std::mt19937_64 rng_;
};

// Everything one lookup and one read return. The comparison covers the pointers too, so the index
// must lead to the same records in the same stores, not just to equal data.
struct Answer {
  bool Found = false;
  UINTN NameSize = 0;
  UINT8 *Record = nullptr, *ChainEnd = nullptr, *CurrentRecord = nullptr, *CurrentChainEnd = nullptr;
  VariableStore *Store = nullptr, *CurrentStore = nullptr;
  EFI_STATUS ReadStatus = 0;
  UINTN ReadSize = 0;
  UINT32 Attributes = 0;
  Bytes Data;
  bool operator==(const Answer&) const = default;
};

std::string Describe(const Answer& a) {
  std::ostringstream out;
  // The casts to void* make the stream print addresses; a UINT8 pointer would be printed as a
  // string. Data is not included, so two equal descriptions mean that the bytes differ.
  out << "found=" << a.Found << " nameSize=" << a.NameSize << " record=" << static_cast<void*>(a.Record)
      << " chainEnd=" << static_cast<void*>(a.ChainEnd) << " store=" << a.Store
      << " current=" << static_cast<void*>(a.CurrentRecord) << " currentEnd=" << static_cast<void*>(a.CurrentChainEnd)
      << " currentStore=" << a.CurrentStore << " read=" << std::hex << a.ReadStatus
      << std::dec << " size=" << a.ReadSize << " attributes=" << a.Attributes;
  return out.str();
}

// Reads with a buffer of bufferSize bytes (none for 0).
Answer Ask(const Key& key, UINTN bufferSize) {
  Answer a;
  std::u16string name = key.first;
  EFI_GUID guid = kGuids[key.second];
  a.Found = LocateVariable(name.c_str(), &guid, &a.NameSize, &a.Record, &a.ChainEnd, &a.Store, &a.CurrentRecord,
                           &a.CurrentChainEnd, &a.CurrentStore);
  a.ReadSize = bufferSize;
  // The 0xCC fill lets RunSeed see whether a failed read wrote to the buffer. Only a successful
  // read cuts the data to its size.
  a.Data.assign(bufferSize, 0xCC);
  a.ReadStatus = GetVariableCore(name.data(), &guid, &a.Attributes, &a.ReadSize, bufferSize ? a.Data.data() : nullptr);
  if (a.ReadStatus == EFI_SUCCESS) a.Data.resize(a.ReadSize);
  return a;
}

// No buffer, a buffer too small for most data, and one large enough for all.
UINTN BufferSize(std::size_t query) {
  constexpr UINTN kSizes[] = {0, 3, 64};
  // The size depends on the query's position alone, so a query gets the same buffer in each index
  // mode and the answers can be compared.
  return kSizes[query % 3];
}

enum class IndexMode { Stocked, Exhausted, Off };
const char* ModeName(IndexMode m) {
  return m == IndexMode::Stocked ? "index stocked" : m == IndexMode::Exhausted ? "index exhausted" : "index off";
}

void RunSeed(std::uint64_t seed, int variables, std::size_t maxQueries, std::size_t* liveRecords = nullptr) {
  SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(variables) + " names");
  // Done here as well as at the end, because a failing ASSERT leaves the function early and skips
  // the last reset.
  ResetDriverState();
  RandomStores model(seed);
  model.Generate(variables);
  const bool atRuntime = seed % 3 == 0;

  storetest::StoreImages images;
  std::size_t records = 0;
  for (const auto& s : model.Stores) {
    images.Add(s.Image, s.Flags, s.HeaderSize);
    records += s.Variables.size();
  }
  if (liveRecords != nullptr) *liveRecords = records;

  std::vector<Key> queries;
  for (const auto& s : model.Stores)
    for (const auto& [key, e] : s.Variables) {
      queries.push_back(key);
      // Besides the real key come near misses: another GUID, one character more, one less, and a
      // middle character raised by 0x100, such as 0x41 to 0x141 with the same low byte. A near
      // miss may happen to exist, so the model decides what is expected.
      queries.push_back({key.first, 3});
      queries.push_back({key.first + u"x", key.second});
      if (key.first.size() > 1) queries.push_back({key.first.substr(0, key.first.size() - 1), key.second});
      std::u16string high = key.first;
      high[high.size() / 2] = static_cast<char16_t>(high[high.size() / 2] + 0x100);
      queries.push_back({high, key.second});
    }
  queries.insert(queries.end(), model.Absent.begin(), model.Absent.end());
  // A generator of its own, so changes to the query selection do not alter the stores of a seed.
  std::mt19937_64 pick(seed ^ 0x5EED);
  std::shuffle(queries.begin(), queries.end(), pick);
  if (queries.size() > maxQueries) queries.resize(maxQueries);
  // A second pass over some queries reads through the cached chain ends.
  const std::vector<Key> again(queries.begin(), queries.begin() + static_cast<std::ptrdiff_t>(queries.size() / 4));
  queries.insert(queries.end(), again.begin(), again.end());

  std::vector<Answer> reference;
  // Off must come first: its answers are checked against the model and then serve as reference for
  // the other two modes.
  for (IndexMode mode : {IndexMode::Off, IndexMode::Stocked, IndexMode::Exhausted}) {
    SCOPED_TRACE(ModeName(mode));
    ResetNameIndex();
    const ScopedPhase phase(&PhaseFlags::AtRuntime, atRuntime);
    if (mode == IndexMode::Stocked) images.EnableIndex(records + 64);
    if (mode == IndexMode::Exhausted)
      records > NodesPerPool ? images.EnableIndexBytes(NameIndexPoolSize) : images.EnableIndex(records / 3);
    if (mode == IndexMode::Off) SwitchOffNameIndex();
    // The rebuild comes after the pool has been set up or the index switched off, since it works
    // with that state.
    RebuildNameIndex();
    if (mode == IndexMode::Exhausted) {
      UINT64 counted = 0;
      for (const IndexBucket& b : gNameIndex.Index.Buckets) counted += b.Count;
      // Proves that the mode did its job: the buckets count more records than there are nodes in
      // use, so some records have no node.
      EXPECT_LT(gNameIndex.Index.NodePoolUsed / sizeof(IndexNode), counted);
    }

    std::vector<Answer> answers;
    for (std::size_t i = 0; i < queries.size(); ++i) answers.push_back(Ask(queries[i], BufferSize(i)));
    if (mode == IndexMode::Off) {
      reference = answers;
      for (std::size_t i = 0; i < queries.size(); ++i) {
        int storeIndex = -1;
        const Expected* e = model.Find(queries[i], &storeIndex);
        const Answer& a = answers[i];
        const std::string what = Printable(queries[i].first) + " guid " + std::to_string(queries[i].second);
        ASSERT_EQ(a.Found, e != nullptr) << what;
        if (e == nullptr) continue;
        // The model's index is used directly in the store table, which requires the images to be
        // added above in model order.
        ASSERT_EQ(a.Store, &gStores.StoreTable[storeIndex]) << what;
        // At runtime a variable without runtime access is still located, but reading it must
        // report that it was not found.
        if (atRuntime && !e->Runtime) {
          ASSERT_EQ(a.ReadStatus, EFI_NOT_FOUND) << what;
          continue;
        }
        // An empty variable fits even a size of 0, so success is expected there with a null
        // buffer.
        const bool fits = BufferSize(i) >= e->Data.size();
        ASSERT_EQ(a.ReadStatus, fits ? EFI_SUCCESS : EFI_BUFFER_TOO_SMALL) << what;
        ASSERT_EQ(a.ReadSize, e->Data.size()) << what;
        // A buffer that is too small must come back untouched, though the size and attributes are
        // still reported.
        ASSERT_EQ(a.Data, fits ? e->Data : Bytes(BufferSize(i), 0xCC)) << what;
        ASSERT_EQ(a.Attributes, e->Attributes) << what;
      }
      continue;
    }
    for (std::size_t i = 0; i < queries.size(); ++i)
      ASSERT_EQ(answers[i], reference[i]) << Printable(queries[i].first) << " guid " << queries[i].second
                                          << "\n  with index: " << Describe(answers[i])
                                          << "\n  without:    " << Describe(reference[i]);
  }
  ResetDriverState();
}

TEST(StoreLookupProperty, RandomStores_SameAnswersWithIndexStockedExhaustedAndOff) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    // The name count varies from seed to seed: seed 1 gives 12 + 37 = 49, seed 6 gives 12 + 22 =
    // 34.
    RunSeed(seed, 12 + static_cast<int>(seed * 37 % 200), 300);
    // An ASSERT in RunSeed returns only from RunSeed, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(StoreLookupProperty, LargeRandomStores_SameAnswersBeyondThePoolSize) {
  // More live records than the 64 KiB pool has nodes.
  std::size_t records = 0;
  RunSeed(1001, 1500, 200, &records);
  // Guards the purpose of the test: if the generator came to yield fewer live records, the case
  // beyond the pool size would no longer be covered.
  EXPECT_GT(records, NodesPerPool);
}

}  // namespace

// Name enumeration over StoreTable: order, repeats in defaults images, the
// caller's buffer rules, the shortcuts (EnumCursor, EnumStoreIndex) and what
// happens when they no longer fit, the runtime filter, one-byte names, the
// hook list, the one-store walk, and a seeded comparison with a model computed
// from the images' composition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "startup/driver_state.h"
#include "core/phases.h"
#include "support/scoped_phase.h"
#include "services/get_next_variable_name.h"
#include "flash/flash_interface.h"
#include "flash/scratch_pool.h"
#include "entries/get_variable_entries.h"
#include "services/get_variable.h"
#include "sim/flash/store_image_builder.h"
#include "store/locate_variable.h"
#include "store/name_index.h"
#include "store/nvar_record.h"
#include "store/record_commit.h"
#include "store/store_descriptor.h"
#include "store/store_table.h"

namespace {

constexpr EFI_GUID kGuidA = MakeGuid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
constexpr EFI_GUID kGuidB = MakeGuid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9");
constexpr EFI_GUID kGuidC = MakeGuid("0053D9D6-2659-4599-A26B-EF4536E631A9");
constexpr EFI_GUID kGuidD = MakeGuid("A1B2C3D4-0102-0304-0506-0708090A0B0C");

constexpr UINT8 kDefaults = StoreNonVolatile | StoreDefaults | StoreMayRepeat;
constexpr UINT8 kMainBeforeDefaults = StoreNonVolatile;
constexpr UINT8 kMainAfterDefaults = StoreNonVolatile | StoreMayRepeat;
constexpr UINT8 kVolatile = 0;

constexpr std::size_t kImageSize = 4096;

std::vector<std::uint8_t> Text(const std::string& s) { return {s.begin(), s.end()}; }

std::string Show(const std::u16string& s) {
  std::ostringstream out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out << static_cast<char>(c);
    } else {
      out << "\\u" << std::hex << static_cast<unsigned>(c) << std::dec;
    }
  }
  return out.str();
}

std::string Show(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1]);
  return text;
}

struct Named {
  std::u16string Name;
  EFI_GUID Guid;
  bool operator==(const Named& other) const { return Name == other.Name && Guid == other.Guid; }
};
void PrintTo(const Named& n, std::ostream* os) { *os << '"' << Show(n.Name) << "\" " << Show(n.Guid); }

// What one call of the service left behind.
struct Call {
  EFI_STATUS Status;
  UINTN Size;                     // *VariableNameSize afterwards
  std::u16string Name;            // the buffer read up to its terminator
  EFI_GUID Guid;                  // *VendorGuid afterwards
  std::vector<std::uint8_t> Before;  // the name buffer as passed in
  std::vector<std::uint8_t> After;   // and as returned
};

// A caller's name buffer of exactly the size it declares, one byte off
// alignment, filled behind the name with a pattern; the GUID sits unaligned
// too. Under the sanitizer build a read past the declared size faults.
// With a position, the walk across the store table starts from it (as the
// service's own position would have it) instead of the service's.
Call CallNext(const std::u16string& name, const EFI_GUID& guid, UINTN bufferBytes,
              bool terminate = true, UINT32* position = nullptr) {
  std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[bufferBytes + 1]);
  std::uint8_t* bytes = storage.get() + 1;
  std::memset(bytes, 0xA5, bufferBytes);
  std::u16string text = name;
  if (terminate) text.push_back(0);
  std::memcpy(bytes, text.data(), std::min<std::size_t>(bufferBytes, text.size() * 2));
  std::uint8_t guidStorage[sizeof(EFI_GUID) + 1];
  std::memcpy(guidStorage + 1, &guid, sizeof guid);

  Call call{};
  call.Before.assign(bytes, bytes + bufferBytes);
  call.Size = bufferBytes;
  auto* guidOut = reinterpret_cast<EFI_GUID*>(guidStorage + 1);
  call.Status = position == nullptr
                    ? GetNextVariableNameService(&call.Size, reinterpret_cast<CHAR16*>(bytes), guidOut)
                    : NextNameAcrossStores(&call.Size, reinterpret_cast<CHAR16*>(bytes), guidOut,
                                           gStores.StoreCount, gStores.StoreTable, position, false);
  call.After.assign(bytes, bytes + bufferBytes);
  for (UINTN i = 0; i + 1 < bufferBytes; i += 2) {
    char16_t c;
    std::memcpy(&c, bytes + i, 2);
    if (c == 0) break;
    call.Name.push_back(c);
  }
  std::memcpy(&call.Guid, guidStorage + 1, sizeof call.Guid);
  return call;
}

// A full walk from the empty name; it must end with EFI_NOT_FOUND and the
// empty name, and each size must be that of the name returned.
std::vector<Named> EnumerateAll(UINTN bufferBytes = 512) {
  std::vector<Named> seen;
  Named current{u"", {}};
  for (int guard = 0; guard < 100000; ++guard) {
    Call call = CallNext(current.Name, current.Guid, bufferBytes);
    if (call.Status != EFI_SUCCESS) {
      EXPECT_EQ(call.Status, EFI_NOT_FOUND) << "after " << Show(current.Name);
      EXPECT_EQ(call.Name, u"") << "the walk ends on the empty name";
      return seen;
    }
    EXPECT_EQ(call.Size, 2 * (call.Name.size() + 1)) << Show(call.Name);
    current = {call.Name, call.Guid};
    seen.push_back(current);
  }
  ADD_FAILURE() << "the walk does not end";
  return seen;
}

class GetNextVariableNameTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverState(); }
  void TearDown() override { ResetDriverState(); }

  // Opens a copy of the image as the next StoreTable entry, as start-up
  // opens stores: InitStoreDescriptor, and ScanStoreEnd for writable ones.
  // The memory interface lets the write path delete in it.
  VariableStore* AddStore(const sim::StoreImageBuilder& builder, UINT8 flags) {
    images_.push_back(builder.Image());
    VariableStore added{};
    added.Begin = images_.back().data();
    added.Size = images_.back().size();
    added.StoreFlags = flags;
    added.Interface = &MemoryInterface;
    VariableStore* store = nullptr;
    EXPECT_EQ(::AddStore(added, &store), EFI_SUCCESS) << "the store table is full";
    if (store == nullptr) return nullptr;
    InitStoreDescriptor(store);
    if ((flags & StoreDefaults) == 0) ScanStoreEnd(store);
    return store;
  }
  // Deletes the variable a lookup finds, as the write path does: one
  // program of its head's Flags byte with Live cleared.
  static void Delete(const std::u16string& name, const EFI_GUID& guid) {
    UINT8* record = nullptr;
    VariableStore* store = nullptr;
    ASSERT_TRUE(LocateVariable(name.c_str(), &guid, nullptr, &record, nullptr, &store, nullptr, nullptr, nullptr))
        << Show(name);
    ASSERT_EQ(CommitDeletion(store, record), EFI_SUCCESS) << Show(name);
  }
  // A store holding one live record per name, all with guid.
  VariableStore* AddNames(std::initializer_list<std::u16string> names, UINT8 flags, EFI_GUID guid = kGuidA) {
    sim::StoreImageBuilder image(kImageSize);
    for (const std::u16string& name : names) image.Append(sim::NvarRecord::Head(name, guid).Data(Text("d")));
    return AddStore(image, flags);
  }

  std::deque<std::vector<std::uint8_t>> images_;
};

// --- Order --------------------------------------------------------------------

TEST_F(GetNextVariableNameTest, EmptyName_WalksStoreTableInOrder_EndsWithNotFoundAndEmptyName) {
  // Store 0: leading deleted record, a chain whose links follow, a torn
  // record and GUIDs in both forms. Store 1: empty. Store 2: two names.
  sim::StoreImageBuilder first(kImageSize);
  first.PutGuid(0, kGuidB).PutGuid(1, kGuidC);
  first.Append(sim::NvarRecord::Head(u"Old", kGuidA).Data(Text("x")).Deleted());
  std::size_t boot = first.Append(sim::NvarRecord::Head(u"BootOrder", kGuidA).Data(Text("1")));
  first.Append(sim::NvarRecord::Head(u"Lang", std::uint8_t{1}).Data(Text("en")));
  first.AppendLink(boot, sim::NvarRecord::Link().Data(Text("2")));
  first.Append(sim::NvarRecord::Head(u"Torn", kGuidA).Data(Text("t")), sim::Tear::SignatureErased());
  first.Append(sim::NvarRecord::Head(u"Timeout", std::uint8_t{0}).Data(Text("5")));
  AddStore(first, kMainBeforeDefaults);
  AddStore(sim::StoreImageBuilder(kImageSize), kVolatile);
  AddNames({u"ConIn", u"ConOut"}, kVolatile, kGuidD);

  std::vector<Named> expected = {{u"BootOrder", kGuidA}, {u"Lang", kGuidC}, {u"Timeout", kGuidB},
                                 {u"ConIn", kGuidD},     {u"ConOut", kGuidD}};
  EXPECT_EQ(EnumerateAll(), expected);
  EXPECT_EQ(gStores.EnumStoreIndex, 0u);
}

struct RepeatCase {
  const char* Title;
  // Per store: flags and (name, guid, live) in physical order.
  std::vector<std::pair<UINT8, std::vector<std::tuple<std::u16string, EFI_GUID, bool>>>> Stores;
  std::vector<Named> Expected;
};
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.Title; }

class NextNameRepeatTest : public GetNextVariableNameTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(NextNameRepeatTest, SharedNames_ReturnedOnceFromEarliestStore) {
  for (const auto& [flags, records] : GetParam().Stores) {
    sim::StoreImageBuilder image(kImageSize);
    for (const auto& [name, guid, live] : records)
      image.Append(sim::NvarRecord::Head(name, guid).Data(Text("v")).Deleted(!live));
    AddStore(image, flags);
  }
  EXPECT_EQ(EnumerateAll(), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Stores, NextNameRepeatTest,
    ::testing::Values(
        RepeatCase{"StdDefaultsBehindMain",
                   {{kMainBeforeDefaults, {{u"A", kGuidA, true}, {u"B", kGuidA, true}, {u"C", kGuidA, true}}},
                    // B and A repeat the main store; B under another GUID does not.
                    {kDefaults,
                     {{u"B", kGuidA, true}, {u"D", kGuidA, true}, {u"A", kGuidA, true}, {u"B", kGuidB, true}}},
                    {kVolatile, {{u"V", kGuidA, true}}}},
                   {{u"A", kGuidA}, {u"B", kGuidA}, {u"C", kGuidA}, {u"D", kGuidA}, {u"B", kGuidB}, {u"V", kGuidA}}},
        RepeatCase{"DeletedInMainStore_DefaultVisibleAgain",
                   {{kMainBeforeDefaults, {{u"Gone", kGuidA, false}, {u"Kept", kGuidA, true}}},
                    {kDefaults, {{u"Kept", kGuidA, true}, {u"Gone", kGuidA, true}}}},
                   {{u"Kept", kGuidA}, {u"Gone", kGuidA}}},
        RepeatCase{"MfgStdMainVolatile",
                   {{kDefaults, {{u"X", kGuidA, true}, {u"Y", kGuidA, true}}},
                    {kDefaults, {{u"Y", kGuidA, true}, {u"Z", kGuidA, true}, {u"X", kGuidA, true}}},
                    // Starts and ends with repeats: the store is entered and left by skipping.
                    {kMainAfterDefaults, {{u"X", kGuidA, true}, {u"W", kGuidA, true}, {u"Z", kGuidA, true}}},
                    // Other volatility: never a repeat of a non-volatile store.
                    {kVolatile, {{u"X", kGuidA, true}}}},
                   {{u"X", kGuidA}, {u"Y", kGuidA}, {u"Z", kGuidA}, {u"W", kGuidA}, {u"X", kGuidA}}},
        RepeatCase{"DefaultsImageOnlyRepeats",
                   {{kMainAfterDefaults, {{u"P", kGuidA, true}}},
                    {kDefaults, {{u"P", kGuidA, true}}},
                    {kVolatile, {{u"Q", kGuidA, true}}}},
                   {{u"P", kGuidA}, {u"Q", kGuidA}}}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.Title); });

// --- Two live records of one name in one store ------------------------------------

// How the driver came to hold the damaged store.
enum class Holding {
  NoIndexNoScratch,  // SMRAM too short for the index and the scratch pool
  NoIndexScratch,    // no index (switched off, or never allocated)
  IndexBuilt,        // the index rebuilt over the store
  AdoptedAtRuntime,  // a clean store walked once, the index switched off, then
                     // an image of the same length adopted over it
};

struct DuplicateCase {
  const char* Title;
  Holding How;
  bool SecondUcs2;  // the later record stores the name in the other form
};
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.Title; }

class NextNameDuplicateTest : public GetNextVariableNameTest, public ::testing::WithParamInterface<DuplicateCase> {
 protected:
  static sim::StoreImageBuilder Image(bool damaged, bool secondUcs2) {
    sim::StoreImageBuilder image(kImageSize);
    image.Append(sim::NvarRecord::Head(u"Dup", kGuidA).OneByte().Data(Text("first")));
    image.Append(sim::NvarRecord::Head(u"Mid", kGuidA).OneByte().Data(Text("mid")));
    // The clean image holds another name of the same length in the same form,
    // so both images end at the same byte.
    sim::NvarRecord last = sim::NvarRecord::Head(damaged ? u"Dup" : u"Eee", kGuidA).Data(Text("later"));
    image.Append(secondUcs2 ? last.Ucs2() : last.OneByte());
    return image;
  }
  void UseScratch() {
    scratch_.assign(3 * kImageSize / sizeof(std::uint64_t), 0);
    SetScratchPool(reinterpret_cast<UINT8*>(scratch_.data()), static_cast<UINT32>(3 * kImageSize));
  }
  void UseIndex() {
    nodes_.assign(NameIndexPoolSize / sizeof(std::uint64_t), 0);
    SetNameIndexPool(reinterpret_cast<UINT8*>(nodes_.data()), NameIndexPoolSize);
    RebuildNameIndex();
  }
  std::vector<std::uint8_t> Read(const char16_t* name) {
    std::u16string n = name;
    EFI_GUID g = kGuidA;
    std::vector<std::uint8_t> data(64);
    UINTN size = data.size();
    EXPECT_EQ(GetVariableCore(n.data(), &g, nullptr, &size, data.data()), EFI_SUCCESS) << Show(n);
    data.resize(size);
    return data;
  }
  std::vector<std::uint64_t> scratch_;
  std::vector<std::uint64_t> nodes_;
};

// Lookups stop at the first live record of a name; enumeration lists the
// name once, with that record, however the store is held.
TEST_P(NextNameDuplicateTest, SecondLiveRecordOfAName_ListedOnceAndReadsTheFirst) {
  const DuplicateCase& c = GetParam();
  if (c.How != Holding::NoIndexNoScratch) UseScratch();
  VariableStore* main = AddStore(Image(c.How != Holding::AdoptedAtRuntime, c.SecondUcs2), kMainBeforeDefaults);
  AddNames({u"Vol"}, kVolatile);
  if (c.How == Holding::IndexBuilt || c.How == Holding::AdoptedAtRuntime) UseIndex();
  if (c.How == Holding::AdoptedAtRuntime) {
    const std::vector<Named> clean = {{u"Dup", kGuidA}, {u"Mid", kGuidA}, {u"Eee", kGuidA}, {u"Vol", kGuidA}};
    ASSERT_EQ(EnumerateAll(), clean);
    SwitchOffNameIndex();
    const std::vector<std::uint8_t> adopted = Image(true, c.SecondUcs2).Image();
    UINT8* const usedEnd = main->UsedEnd;
    std::memcpy(main->Begin, adopted.data(), adopted.size());
    InitStoreDescriptor(main);
    ScanStoreEnd(main);
    RebuildNameIndex();
    ASSERT_EQ(main->UsedEnd, usedEnd) << "the images must end at the same byte";
  }

  const std::vector<Named> expected = {{u"Dup", kGuidA}, {u"Mid", kGuidA}, {u"Vol", kGuidA}};
  EXPECT_EQ(EnumerateAll(), expected);
  EXPECT_EQ(Read(u"Dup"), Text("first"));
  EXPECT_EQ(EnumerateAll(), expected) << "a second walk, over what the first one left";
}

INSTANTIATE_TEST_SUITE_P(
    Holdings, NextNameDuplicateTest,
    ::testing::Values(DuplicateCase{"NoIndexNoScratch", Holding::NoIndexNoScratch, false},
                      DuplicateCase{"NoIndex", Holding::NoIndexScratch, false},
                      DuplicateCase{"Index", Holding::IndexBuilt, false},
                      DuplicateCase{"AdoptedAtRuntime", Holding::AdoptedAtRuntime, false},
                      DuplicateCase{"NoIndexNoScratch_OtherForm", Holding::NoIndexNoScratch, true},
                      DuplicateCase{"NoIndex_OtherForm", Holding::NoIndexScratch, true},
                      DuplicateCase{"Index_OtherForm", Holding::IndexBuilt, true},
                      DuplicateCase{"AdoptedAtRuntime_OtherForm", Holding::AdoptedAtRuntime, true}),
    [](const ::testing::TestParamInfo<DuplicateCase>& info) { return std::string(info.param.Title); });

// A deleted first record uncovers the second: it is then the one lookups
// find, and the one enumeration lists.
TEST_F(GetNextVariableNameTest, FirstOfTwoLiveRecordsDeleted_SecondListedOnce) {
  std::vector<std::uint64_t> scratch(3 * kImageSize / sizeof(std::uint64_t));
  SetScratchPool(reinterpret_cast<UINT8*>(scratch.data()), static_cast<UINT32>(3 * kImageSize));
  sim::StoreImageBuilder image(kImageSize);
  image.Append(sim::NvarRecord::Head(u"Dup", kGuidA).Data(Text("first")));
  image.Append(sim::NvarRecord::Head(u"Dup", kGuidA).Data(Text("second")));
  AddStore(image, kVolatile);
  const std::vector<Named> once = {{u"Dup", kGuidA}};
  ASSERT_EQ(EnumerateAll(), once);

  Delete(u"Dup", kGuidA);  // the first record, the one lookups find
  EXPECT_EQ(EnumerateAll(), once);
  CHAR16 name[] = u"Dup";
  EFI_GUID guid = kGuidA;
  std::vector<std::uint8_t> data(16);
  UINTN size = data.size();
  ASSERT_EQ(GetVariableCore(name, &guid, nullptr, &size, data.data()), EFI_SUCCESS);
  data.resize(size);
  EXPECT_EQ(data, Text("second"));
}

struct UnreadableCase {
  const char* Title;
  bool BadGuid;  // else the name lacks its terminator
};
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.Title; }

class NextNameUnreadableTest : public GetNextVariableNameTest,
                             public ::testing::WithParamInterface<UnreadableCase> {};

// A record whose name cannot be handed out is stepped over; in a defaults
// image the record behind it is still tested for being a repeat.
TEST_P(NextNameUnreadableTest, UnreadableRecordInDefaultsImage_SkippedAndNextStillTestedForRepeat) {
  AddNames({u"X"}, kMainBeforeDefaults);
  sim::StoreImageBuilder image(512);  // GuidTable slot 100 would lie below the image
  if (GetParam().BadGuid) {
    image.Append(sim::NvarRecord::Head(u"Bad", std::uint8_t{100}).Data(Text("v")));
  } else {
    image.Append(sim::NvarRecord::Head(u"", kGuidA).RawName({'B', 'a', 'd'}));  // runs to the record end
  }
  image.Append(sim::NvarRecord::Head(u"X", kGuidA).Data(Text("v")));
  image.Append(sim::NvarRecord::Head(u"Y", kGuidA).Data(Text("v")));
  AddStore(image, kDefaults);

  std::vector<Named> expected = {{u"X", kGuidA}, {u"Y", kGuidA}};
  EXPECT_EQ(EnumerateAll(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextNameUnreadableTest,
                         ::testing::Values(UnreadableCase{"UnterminatedName", false},
                                           UnreadableCase{"GuidSlotOutsideImage", true}),
                         [](const ::testing::TestParamInfo<UnreadableCase>& info) {
                           return std::string(info.param.Title);
                         });

// --- The caller's buffer --------------------------------------------------------

struct SmallBufferCase {
  const char* Title;
  std::vector<std::vector<std::u16string>> Stores;  // names per store
  bool OneByte;                                      // store the names one byte per character
  std::u16string Previous;
  std::u16string Next;
  UINT32 AnsweringStore;
};
void PrintTo(const SmallBufferCase& c, std::ostream* os) { *os << c.Title; }

class NextNameSmallBufferTest : public GetNextVariableNameTest, public ::testing::WithParamInterface<SmallBufferCase> {};

TEST_P(NextNameSmallBufferTest, OneCharacterShort_TooSmallWithNeededSize_RetryReturnsName) {
  const SmallBufferCase& c = GetParam();
  for (const auto& names : c.Stores) {
    sim::StoreImageBuilder image(kImageSize);
    for (const auto& name : names) {
      sim::NvarRecord record = sim::NvarRecord::Head(name, kGuidB).Data(Text("v"));
      image.Append(c.OneByte ? record.OneByte() : record.Ucs2());
    }
    AddStore(image, kVolatile);
  }
  const UINTN needed = 2 * (c.Next.size() + 1);
  ASSERT_GE(needed - 2, 2 * (c.Previous.size() + 1)) << "the name passed in must fit the short buffer";

  Call shortCall = CallNext(c.Previous, kGuidB, needed - 2);
  EXPECT_EQ(shortCall.Status, EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortCall.Size, needed);
  EXPECT_EQ(shortCall.After, shortCall.Before) << "the name buffer is unchanged";
  EXPECT_EQ(shortCall.Guid, kGuidB);
  EXPECT_EQ(gStores.EnumStoreIndex, c.AnsweringStore);

  Call retry = CallNext(c.Previous, kGuidB, shortCall.Size);
  EXPECT_EQ(retry.Status, EFI_SUCCESS);
  EXPECT_EQ(retry.Name, c.Next);
  EXPECT_EQ(retry.Size, needed);
  EXPECT_EQ(retry.Guid, kGuidB);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextNameSmallBufferTest,
    ::testing::Values(SmallBufferCase{"WithinStore", {{u"Alpha", u"Boot0001"}}, false, u"Alpha", u"Boot0001", 0},
                      SmallBufferCase{"FromEmptyName", {{u"Boot0001"}}, false, u"", u"Boot0001", 0},
                      SmallBufferCase{"FirstNameOfNextStore", {{u"A"}, {u"Boot0001"}}, false, u"A", u"Boot0001", 1},
                      SmallBufferCase{"OneByteName", {{u"A", u"Lang"}}, true, u"A", u"Lang", 0}),
    [](const ::testing::TestParamInfo<SmallBufferCase>& info) { return std::string(info.param.Title); });

struct ArgumentCase {
  const char* Title;
  std::u16string Name;
  bool Terminated;
  UINTN BufferBytes;
  EFI_STATUS Expected;
};
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.Title; }

class NextNameSizeTest : public GetNextVariableNameTest, public ::testing::WithParamInterface<ArgumentCase> {};

// The buffer is exactly BufferBytes long, so a read beyond the declared size
// is an overflow under the sanitizer build.
TEST_P(NextNameSizeTest, NameMustBeTerminatedWithinDeclaredSize) {
  AddNames({u"Boot", u"Next"}, kVolatile);
  const ArgumentCase& c = GetParam();
  Call call = CallNext(c.Name, kGuidA, c.BufferBytes, c.Terminated);
  EXPECT_EQ(call.Status, c.Expected);
  if (c.Expected == EFI_INVALID_PARAMETER) {
    EXPECT_EQ(call.After, call.Before);
    EXPECT_EQ(call.Size, c.BufferBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextNameSizeTest,
    ::testing::Values(ArgumentCase{"FourCharactersInEightBytes", u"Boot", true, 8, EFI_INVALID_PARAMETER},
                      ArgumentCase{"FourCharactersInNineBytes", u"Boot", true, 9, EFI_INVALID_PARAMETER},
                      ArgumentCase{"FourCharactersInTenBytes", u"Boot", true, 10, EFI_SUCCESS},
                      ArgumentCase{"UnterminatedFillsBuffer", u"BootBoot", false, 16, EFI_INVALID_PARAMETER},
                      ArgumentCase{"EmptyNameInOneByte", u"", true, 1, EFI_INVALID_PARAMETER},
                      ArgumentCase{"SizeZero", u"", true, 0, EFI_INVALID_PARAMETER},
                      ArgumentCase{"EmptyNameInTwoBytes", u"", true, 2, EFI_BUFFER_TOO_SMALL}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.Title); });

TEST_F(GetNextVariableNameTest, MissingArgument_InvalidParameter) {
  AddNames({u"Boot"}, kVolatile);
  CHAR16 name[8] = u"";
  UINTN size = sizeof name;
  EFI_GUID guid{};
  EXPECT_EQ(GetNextVariableNameService(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableNameService(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetNextVariableNameService(&size, name, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, sizeof name);
  EXPECT_EQ(name[0], u'\0');
}

// --- Shortcuts ------------------------------------------------------------------

struct DeleteCase {
  const char* Title;
  std::vector<std::vector<std::u16string>> Stores;
  std::u16string Deleted;  // returned, then deleted in its store
  UINT32 DeletedStore;
  std::u16string Next;
};
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.Title; }

class NextNameDeleteTest : public GetNextVariableNameTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(NextNameDeleteTest, VariableDeletedAfterReturn_WalkContinues) {
  const DeleteCase& c = GetParam();
  for (const auto& names : c.Stores) {
    sim::StoreImageBuilder image(kImageSize);
    for (const auto& name : names) image.Append(sim::NvarRecord::Head(name, kGuidA).Data(Text("v")));
    AddStore(image, kVolatile);
  }
  // Walk up to the name.
  Named current{u"", {}};
  while (current.Name != c.Deleted) {
    Call call = CallNext(current.Name, current.Guid, 64);
    ASSERT_EQ(call.Status, EFI_SUCCESS);
    current = {call.Name, call.Guid};
  }
  ASSERT_EQ(gStores.EnumStoreIndex, c.DeletedStore);
  Delete(c.Deleted, kGuidA);

  Call call = CallNext(c.Deleted, kGuidA, 64);
  EXPECT_EQ(call.Status, EFI_SUCCESS);
  EXPECT_EQ(call.Name, c.Next);

  // Without the cursor a deleted name is in no store: a walk that ran to its
  // end leaves no cursor behind.
  EnumerateAll();
  UINT32 position = c.DeletedStore;
  EXPECT_EQ(CallNext(c.Deleted, kGuidA, 64, true, &position).Status, EFI_INVALID_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextNameDeleteTest,
    ::testing::Values(DeleteCase{"MiddleOfStore", {{u"A", u"B", u"C"}}, u"B", 0, u"C"},
                      DeleteCase{"LastOfStore", {{u"A", u"B"}, {u"C"}}, u"B", 0, u"C"},
                      DeleteCase{"InLaterStore", {{u"A"}, {u"B", u"C"}}, u"B", 1, u"C"}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.Title); });

class NextNameInNoStoreTest : public GetNextVariableNameTest, public ::testing::WithParamInterface<Named> {};

TEST_P(NextNameInNoStoreTest, NameInNoStore_InvalidParameterAndPositionZero) {
  AddNames({u"A", u"B"}, kMainBeforeDefaults);
  AddNames({u"C"}, kDefaults);
  AddNames({u"D", u"E"}, kVolatile);
  // Walk into the last store so the position points there.
  Named current{u"", {}};
  while (current.Name != u"D") {
    Call call = CallNext(current.Name, current.Guid, 64);
    ASSERT_EQ(call.Status, EFI_SUCCESS);
    current = {call.Name, call.Guid};
  }
  ASSERT_EQ(gStores.EnumStoreIndex, 2u);

  Call call = CallNext(GetParam().Name, GetParam().Guid, 64);
  EXPECT_EQ(call.Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(gStores.EnumStoreIndex, 0u);
  EXPECT_EQ(call.After, call.Before);
}

INSTANTIATE_TEST_SUITE_P(Cases, NextNameInNoStoreTest,
                         ::testing::Values(Named{u"Nowhere", kGuidA}, Named{u"A", kGuidB}, Named{u"AB", kGuidA}));

TEST_F(GetNextVariableNameTest, PositionOnOtherStore_NameFromEarlierStore_FoundByRestart) {
  AddNames({u"A", u"B"}, kMainBeforeDefaults);
  AddNames({u"C"}, kVolatile);
  AddNames({u"D"}, kVolatile);
  // (position left by another caller, name passed in, name expected, answering store)
  for (const auto& [position, previous, next, store] :
       {std::tuple{2u, u"A", u"B", 0u}, std::tuple{2u, u"B", u"C", 1u}, std::tuple{2u, u"C", u"D", 2u},
        std::tuple{1u, u"A", u"B", 0u}, std::tuple{9u, u"A", u"B", 0u}}) {
    EnumerateAll();  // another caller's walk ran to its end: no cursor is left
    UINT32 at = position;
    Call call = CallNext(previous, kGuidA, 64, true, &at);
    EXPECT_EQ(call.Status, EFI_SUCCESS) << Show(previous) << " with position " << position;
    EXPECT_EQ(call.Name, next);
    EXPECT_EQ(at, store) << Show(previous) << " with position " << position;
  }
}

TEST_F(GetNextVariableNameTest, LiveRecordWithEmptyName_SkippedSoTheWalkEnds) {
  // An empty name starts a walk: handing it out would restart the walk for
  // ever (and with it every compaction that enumerates the store).
  sim::StoreImageBuilder image(kImageSize);
  image.Append(sim::NvarRecord::Head(u"A", kGuidA).Data(Text("a")));
  image.Append(sim::NvarRecord::Head(u"", kGuidA).Ucs2().Data(Text("e")));
  image.Append(sim::NvarRecord::Head(u"", kGuidA).OneByte().Data(Text("e")));
  image.Append(sim::NvarRecord::Head(u"B", kGuidA).Data(Text("b")));
  AddStore(image, kMainBeforeDefaults);
  std::vector<std::u16string> names;
  for (const Named& n : EnumerateAll()) names.push_back(n.Name);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"B"}));
}

TEST_F(GetNextVariableNameTest, PositionOnDefaultsImageRepeatingTheName_RestUnskipped) {
  // Another caller's walk left the position on the defaults image behind the
  // main store; the name passed in is one the image repeats. Its successor
  // is in the main store, not in the image.
  AddNames({u"A", u"B", u"C"}, kMainBeforeDefaults);
  AddNames({u"A", u"Z"}, kDefaults);
  EnumerateAll();
  UINT32 position = 1;
  Call call = CallNext(u"A", kGuidA, 64, true, &position);
  EXPECT_EQ(call.Status, EFI_SUCCESS);
  EXPECT_EQ(call.Name, u"B");
  EXPECT_EQ(position, 0u);
}

TEST_F(GetNextVariableNameTest, EmptyNameAfterPartialWalk_StartsAgainAtFirstStore) {
  AddNames({u"A"}, kMainBeforeDefaults);
  AddNames({u"B", u"C"}, kVolatile);
  ASSERT_EQ(CallNext(u"A", kGuidA, 64).Name, u"B");
  ASSERT_EQ(gStores.EnumStoreIndex, 1u);
  Call call = CallNext(u"", {}, 64);
  EXPECT_EQ(call.Status, EFI_SUCCESS);
  EXPECT_EQ(call.Name, u"A");
  EXPECT_EQ(gStores.EnumStoreIndex, 0u);
}

// --- Runtime filter -------------------------------------------------------------

TEST_F(GetNextVariableNameTest, AtRuntimeWithEnforcement_NonRuntimeVariablesHidden) {
  sim::StoreImageBuilder main(kImageSize);
  main.Append(sim::NvarRecord::Head(u"A", kGuidA).Data(Text("v")).Runtime());
  main.Append(sim::NvarRecord::Head(u"B", kGuidA).Data(Text("v")));
  main.Append(sim::NvarRecord::Head(u"C", kGuidA).Data(Text("v")).Runtime());
  main.Append(sim::NvarRecord::Head(u"Boot", kGuidA).Data(Text("v")));
  AddStore(main, kMainBeforeDefaults);
  sim::StoreImageBuilder image(kImageSize);
  image.Append(sim::NvarRecord::Head(u"B", kGuidA).Data(Text("v")).Runtime());  // hidden copy in main
  image.Append(sim::NvarRecord::Head(u"D", kGuidA).Data(Text("v")).Runtime());
  image.Append(sim::NvarRecord::Head(u"E", kGuidA).Data(Text("v")));
  AddStore(image, kDefaults);

  const std::vector<Named> all = {{u"A", kGuidA}, {u"B", kGuidA}, {u"C", kGuidA}, {u"Boot", kGuidA},
                                  {u"D", kGuidA}, {u"E", kGuidA}};
  EXPECT_EQ(EnumerateAll(), all) << "before runtime";

  const ScopedPhase atRuntime(&PhaseFlags::AtRuntime, true);
  // B is the main store's variable; its runtime copy in the image is a repeat.
  const std::vector<Named> runtime = {{u"A", kGuidA}, {u"C", kGuidA}, {u"D", kGuidA}};
  EXPECT_EQ(EnumerateAll(), runtime);
  EXPECT_EQ(CallNext(u"Boot", kGuidA, 64).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(CallNext(u"E", kGuidA, 64).Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(gStores.EnumStoreIndex, 0u);

  ASSERT_EQ(SetEnforceRuntimeAccess(1), EFI_SUCCESS);
  EXPECT_EQ(EnumerateAll(), all) << "filter lifted";
}

// --- One-byte names -------------------------------------------------------------

struct FormCase {
  const char* Title;
  std::u16string Name;
  sim::NameForm Form;
  UINT8 ExpectedFlag;
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.Title; }

class NextNameFormTest : public GetNextVariableNameTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(NextNameFormTest, StoredForm_ReturnedAsUcs2WithSizeOfCharactersPlusOne) {
  const FormCase& c = GetParam();
  sim::StoreImageBuilder image(kImageSize);
  std::size_t at = image.Append(sim::NvarRecord::Head(c.Name, kGuidC).Form(c.Form).Data(Text("v")));
  VariableStore* store = AddStore(image, kVolatile);
  ASSERT_EQ(RecordFlags(store->Begin + at) & OneByteName, c.ExpectedFlag);

  Call call = CallNext(u"", {}, 64);
  EXPECT_EQ(call.Status, EFI_SUCCESS);
  EXPECT_EQ(call.Name, c.Name);
  EXPECT_EQ(call.Size, 2 * (c.Name.size() + 1));
  EXPECT_EQ(call.Guid, kGuidC);
  // The terminator is written as a whole UCS-2 unit.
  EXPECT_EQ(call.After[call.Size - 2], 0);
  EXPECT_EQ(call.After[call.Size - 1], 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NextNameFormTest,
    ::testing::Values(FormCase{"OneByteAscii", u"Lang", sim::NameForm::OneByte, OneByteName},
                      FormCase{"OneByteSingleCharacter", u"X", sim::NameForm::OneByte, OneByteName},
                      FormCase{"OneByteAbove127", u"Caf\u00e9\u00ff", sim::NameForm::OneByte, OneByteName},
                      FormCase{"Ucs2Ascii", u"Lang", sim::NameForm::Ucs2, 0},
                      FormCase{"Ucs2Above255", u"\u03a9\u4e2d", sim::NameForm::Ucs2, 0}),
    [](const ::testing::TestParamInfo<FormCase>& info) { return std::string(info.param.Title); });

// --- Hooks ----------------------------------------------------------------------

struct HookLog {
  std::vector<std::u16string> Seen;  // the name each hook was called with
};
HookLog gHookLog;

std::u16string ReadName(const CHAR16* name) {
  std::u16string out;
  for (const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(name);; p += 2) {
    char16_t c;
    std::memcpy(&c, p, 2);
    if (c == 0) return out;
    out.push_back(c);
  }
}
void Log(const CHAR16* name) { gHookLog.Seen.push_back(ReadName(name)); }

EFI_STATUS EFIAPI PassHook(UINTN*, CHAR16* name, EFI_GUID*) {
  Log(name);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ExhaustedHook(UINTN*, CHAR16* name, EFI_GUID*) {
  Log(name);
  return EFI_NOT_FOUND;
}
// Spoils the name's first character before refusing.
EFI_STATUS EFIAPI RefusingHook(UINTN*, CHAR16* name, EFI_GUID*) {
  Log(name);
  const char16_t z = u'Z';
  std::memcpy(name, &z, 2);
  return EFI_ACCESS_DENIED;
}
EFI_STATUS EFIAPI AnsweringHook(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  Log(name);
  const std::u16string answer = u"Hooked";
  std::memcpy(name, answer.c_str(), (answer.size() + 1) * 2);
  *size = (answer.size() + 1) * 2;
  std::memcpy(guid, &kGuidD, sizeof kGuidD);
  return EFI_SUCCESS;
}

struct HookCase {
  const char* Title;
  std::vector<NEXT_NAME_HOOK> Hooks;
  std::u16string Name;  // passed in
  EFI_STATUS Status;
  std::u16string Result;  // the name buffer afterwards
  std::vector<std::u16string> Seen;
};
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.Title; }

class NextNameHookTest : public GetNextVariableNameTest, public ::testing::WithParamInterface<HookCase> {
 protected:
  void SetUp() override {
    GetNextVariableNameTest::SetUp();
    gHookLog = {};
  }
};

TEST_P(NextNameHookTest, HookList_CalledInOrder_AnswerDecides) {
  AddNames({u"A", u"B", u"C"}, kVolatile);
  const HookCase& c = GetParam();
  ASSERT_LT(c.Hooks.size(), NextNameHookSlots);
  for (std::size_t i = 0; i < c.Hooks.size(); ++i) ASSERT_EQ(SetNextNameHook(i, c.Hooks[i]), EFI_SUCCESS);

  Call call = CallNext(c.Name, kGuidA, 64);
  EXPECT_EQ(call.Status, c.Status);
  EXPECT_EQ(call.Name, c.Result);
  EXPECT_EQ(gHookLog.Seen, c.Seen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextNameHookTest,
    ::testing::Values(
        HookCase{"EmptyList_StoresAnswer", {}, u"A", EFI_SUCCESS, u"B", {}},
        HookCase{"Passing_StoresAnswer", {PassHook, PassHook}, u"A", EFI_SUCCESS, u"B", {u"A", u"A"}},
        // No further names from the hook: the stores start from their first.
        HookCase{"Exhausted_StoresStartOver", {ExhaustedHook}, u"B", EFI_SUCCESS, u"A", {u"B"}},
        HookCase{"Exhausted_NextHookSeesEmptyName", {ExhaustedHook, PassHook}, u"B", EFI_SUCCESS, u"A", {u"B", u""}},
        // An error is final, with the name's first character put back.
        HookCase{"Refusing_ErrorAndNameRestored", {RefusingHook, PassHook}, u"B", EFI_ACCESS_DENIED, u"B", {u"B"}},
        HookCase{"ExhaustedThenRefusing_CallersNameRestored",
                 {ExhaustedHook, RefusingHook}, u"B", EFI_ACCESS_DENIED, u"B", {u"B", u""}},
        HookCase{"Answering_IsFinal", {PassHook, AnsweringHook, PassHook}, u"A", EFI_SUCCESS, u"Hooked",
                 {u"A", u"A"}}),
    [](const ::testing::TestParamInfo<HookCase>& info) { return std::string(info.param.Title); });

TEST_F(GetNextVariableNameTest, HookNotCalled_WhenNameUnterminated) {
  AddNames({u"A"}, kVolatile);
  gHookLog = {};
  ASSERT_EQ(SetNextNameHook(0, PassHook), EFI_SUCCESS);
  EXPECT_EQ(CallNext(u"AAAA", kGuidA, 8, false).Status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gHookLog.Seen.empty());
}

TEST_F(GetNextVariableNameTest, AnsweringHook_StoreShortcutsUntouched) {
  AddNames({u"A", u"B"}, kVolatile);
  AddNames({u"C"}, kVolatile);
  Call toC = CallNext(u"B", kGuidA, 64);
  ASSERT_EQ(toC.Name, u"C");
  UINT8* cursor = gStores.StoreTable[1].EnumCursor;
  ASSERT_EQ(SetNextNameHook(0, AnsweringHook), EFI_SUCCESS);
  EXPECT_EQ(CallNext(u"C", kGuidA, 64).Name, u"Hooked");
  EXPECT_EQ(gStores.EnumStoreIndex, 1u);
  EXPECT_EQ(gStores.StoreTable[1].EnumCursor, cursor);
}

// --- One store ------------------------------------------------------------------

TEST_F(GetNextVariableNameTest, NextNameInStore_EveryLiveVariableOfOneStore) {
  AddNames({u"X"}, kMainBeforeDefaults);
  sim::StoreImageBuilder image(kImageSize);
  image.PutGuid(0, kGuidC);
  image.Append(sim::NvarRecord::Head(u"X", kGuidA).Data(Text("v")).Runtime());  // repeat of store 0
  image.Append(sim::NvarRecord::Head(u"Gone", kGuidA).Data(Text("v")).Deleted());
  image.Append(sim::NvarRecord::Head(u"Y", std::uint8_t{0}).Data(Text("v")));  // not runtime
  image.Append(sim::NvarRecord::Head(u"Z", kGuidB).OneByte().Data(Text("v")).Runtime());
  VariableStore* store = AddStore(image, kDefaults);
  const ScopedPhase atRuntime(&PhaseFlags::AtRuntime, true);  // no filter in the one-store walk

  std::vector<Named> seen;
  CHAR16 name[16] = u"";
  EFI_GUID guid{};
  for (;;) {
    UINTN size = sizeof name;
    EFI_STATUS status = NextNameInStore(&size, name, &guid, store);
    if (status != EFI_SUCCESS) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
      break;
    }
    seen.push_back({ReadName(name), guid});
    EXPECT_EQ(size, 2 * (seen.back().Name.size() + 1));
    ASSERT_LT(seen.size(), 10u);
  }
  const std::vector<Named> expected = {{u"X", kGuidA}, {u"Y", kGuidC}, {u"Z", kGuidB}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(gStores.EnumStoreIndex, 0u) << "the table's position is not the one-store walk's";

  UINTN size = sizeof name;
  CHAR16 nowhere[] = u"Nowhere";
  EXPECT_EQ(NextNameInStore(&size, nowhere, &guid, store), EFI_INVALID_PARAMETER);
  EXPECT_EQ(NextNameInStore(&size, nullptr, &guid, store), EFI_INVALID_PARAMETER);
  CHAR16 x[] = u"X";
  size = 2;  // "Y" needs 4
  EXPECT_EQ(NextNameInStore(&size, x, &guid, store), EFI_INVALID_PARAMETER)
      << "guid holds Z's GUID, so X is not found under it";
  guid = kGuidA;
  EXPECT_EQ(NextNameInStore(&size, x, &guid, store), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ReadName(x), u"X");
}

// --- Seeded model comparison ----------------------------------------------------

// Random stores composed from a shared pool of variables, so that the
// defaults images and the main store repeat each other; with deleted
// records, chains, torn records, wrong checksums and both GUID and name forms.
// The expectation is computed from the composition alone.
class NextNameModelTest : public GetNextVariableNameTest {
 protected:
  struct PoolVariable {
    std::u16string Name;
    EFI_GUID Guid;
  };
  struct ModelHead {
    std::u16string Name;
    EFI_GUID Guid;
    bool OneByte;
    bool Runtime;
  };
  struct ModelStore {
    UINT8 Flags;
    std::vector<ModelHead> Live;  // live heads, physical order
  };

  static constexpr std::uint32_t kSeed = 20240611;
  static constexpr std::size_t kStoreSize = 64 * 1024;

  void SetUp() override {
    GetNextVariableNameTest::SetUp();
    rng_.seed(kSeed);
    guids_ = {kGuidA, kGuidB, kGuidC, kGuidD, MakeGuid("11111111-2222-3333-4444-555555555555"),
              MakeGuid("99999999-8888-7777-6666-555555555555")};
    std::set<std::pair<std::u16string, int>> taken;
    while (pool_.size() < 160) {
      std::u16string name = RandomName();
      int g = Pick(0, static_cast<int>(guids_.size()) - 1);
      if (!taken.insert({name, g}).second) continue;
      pool_.push_back({name, guids_[g]});
    }
    // Manufacturing and standard defaults, the main store after them, volatile.
    Compose(kDefaults, 40);
    Compose(kDefaults, 70);
    Compose(kMainAfterDefaults, 120);
    Compose(kVolatile, 60);
  }

  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool Chance(int percent) { return Pick(1, 100) <= percent; }

  std::u16string RandomName() {
    // Short names over a small alphabet collide often; a few characters
    // need the UCS-2 form, and a few one-byte ones lie above 127.
    static const std::u16string alphabet = u"ABCDabcd0123_\u00e9\u00fc\u03a9\u4e2d";
    std::u16string name;
    int length = Pick(1, 9);
    for (int i = 0; i < length; ++i) {
      int k = Pick(0, static_cast<int>(alphabet.size()) - 1);
      if (k >= static_cast<int>(alphabet.size()) - 2 && !Chance(20)) k = Pick(0, 12);
      name.push_back(alphabet[k]);
    }
    return name;
  }

  static bool FitsOneByte(const std::u16string& name) {
    return std::all_of(name.begin(), name.end(), [](char16_t c) { return c <= 0xFF; });
  }

  void Compose(UINT8 flags, std::size_t count) {
    sim::StoreImageBuilder image(kStoreSize);
    for (std::uint8_t slot = 0; slot < 4; ++slot) image.PutGuid(slot, guids_[slot]);
    std::vector<std::size_t> order(pool_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng_);
    order.resize(count);

    ModelStore model{flags, {}};
    std::vector<std::size_t> chainEnds;  // last link of each head written so far
    auto head = [&](const PoolVariable& v, bool oneByte, bool runtime) {
      int slot = -1;
      for (int s = 0; s < 4; ++s)
        if (guids_[s] == v.Guid) slot = s;
      sim::NvarRecord record = slot >= 0 && Chance(50) ? sim::NvarRecord::Head(v.Name, std::uint8_t(slot))
                                                        : sim::NvarRecord::Head(v.Name, v.Guid);
      record.Form(oneByte ? sim::NameForm::OneByte : sim::NameForm::Ucs2).Data(Text(std::string(Pick(0, 6), 'd')));
      record.Runtime(runtime);
      return record;
    };

    bool first = true;
    for (std::size_t index : order) {
      const PoolVariable& v = pool_[index];
      const bool oneByte = FitsOneByte(v.Name) && !Chance(15);
      const bool runtime = Chance(50);
      if (!first && Chance(15))  // torn in the middle: stepped over
        image.Append(head(v, oneByte, runtime), sim::Tear::SignatureErased());
      if (!first && (flags & StoreDefaults) != 0 && Chance(5)) {
        // Checksummed by its producer, but with a wrong sum: not valid.
        image.Append(head(v, oneByte, runtime).Checksum(false));
      }
      if (Chance(20)) {  // an old, deleted copy first
        chainEnds.push_back(image.Append(head(v, oneByte, !runtime).Deleted()));
      }
      if (Chance(10)) {  // deleted and gone for good
        chainEnds.push_back(image.Append(head(v, oneByte, runtime).Deleted()));
        first = false;
        continue;
      }
      sim::NvarRecord record = head(v, oneByte, runtime);
      if ((flags & StoreDefaults) != 0 && Chance(30)) record.Checksum(true);
      chainEnds.push_back(image.Append(record));
      model.Live.push_back({v.Name, v.Guid, oneByte, runtime});
      first = false;
      if (Chance(30)) {  // extend an earlier chain
        std::size_t& end = chainEnds[Pick(0, static_cast<int>(chainEnds.size()) - 1)];
        // A link holds at least one byte: 10 bytes would be below the smallest record.
        end = image.AppendLink(end, sim::NvarRecord::Link().Data(Text(std::string(Pick(1, 4), 'n'))));
      }
    }
    AddStore(image, flags);
    model_.push_back(model);
  }

  // The walk the stores must give: StoreTable order, physical order, runtime
  // filter, and in a StoreMayRepeat store no variable that an earlier store
  // holds live (same volatility, GUID and name, in either name form).
  std::vector<Named> Expected(bool runtimeOnly) const {
    std::vector<Named> out;
    for (std::size_t s = 0; s < model_.size(); ++s) {
      for (const ModelHead& h : model_[s].Live) {
        if (runtimeOnly && !h.Runtime) continue;
        bool repeat = false;
        if ((model_[s].Flags & StoreMayRepeat) != 0) {
          for (std::size_t t = 0; t < s && !repeat; ++t) {
            if (((model_[t].Flags ^ model_[s].Flags) & StoreNonVolatile) != 0) continue;
            for (const ModelHead& g : model_[t].Live)
              if (g.Guid == h.Guid && g.Name == h.Name) repeat = true;
          }
        }
        if (!repeat) out.push_back({h.Name, h.Guid});
      }
    }
    return out;
  }

  // A walk that sometimes offers a buffer too small for the expected next
  // name first. Disturbed, it keeps its own position in the store table and
  // another caller asks the service about some other name in between now and
  // then, which moves the stores' cursors off this walk.
  std::vector<Named> Walk(const std::vector<Named>& expected, bool disturbCursors) {
    std::vector<Named> seen;
    Named current{u"", {}};
    UINT32 ownPosition = 0;
    UINT32* position = disturbCursors ? &ownPosition : nullptr;
    for (std::size_t step = 0; step <= expected.size() + 1; ++step) {
      if (disturbCursors && expected.size() > 1 && Chance(50)) {
        const std::size_t other = Pick(0, static_cast<int>(expected.size()) - 2);
        const Call between = CallNext(expected[other].Name, expected[other].Guid, 64);
        EXPECT_EQ(between.Status, EFI_SUCCESS) << "another caller after " << Show(expected[other].Name);
        // A name held by stores of both volatilities is answered from the first.
        if (std::count(expected.begin(), expected.end(), expected[other]) == 1) {
          EXPECT_EQ(between.Name, expected[other + 1].Name) << "another caller after " << Show(expected[other].Name);
        }
      }
      if (step < expected.size() && Chance(25)) {
        const UINTN needed = 2 * (expected[step].Name.size() + 1);
        const UINTN passedIn = 2 * (current.Name.size() + 1);
        if (needed - 2 >= passedIn) {
          Call shortCall = CallNext(current.Name, current.Guid, needed - 2, true, position);
          EXPECT_EQ(shortCall.Status, EFI_BUFFER_TOO_SMALL) << "before " << Show(expected[step].Name);
          EXPECT_EQ(shortCall.Size, needed);
          EXPECT_EQ(shortCall.After, shortCall.Before);
        }
      }
      Call call = CallNext(current.Name, current.Guid, 64, true, position);
      if (call.Status == EFI_NOT_FOUND) {
        EXPECT_EQ(call.Name, u"");
        return seen;
      }
      EXPECT_EQ(call.Status, EFI_SUCCESS) << "after " << Show(current.Name);
      if (call.Status != EFI_SUCCESS) return seen;
      EXPECT_EQ(call.Size, 2 * (call.Name.size() + 1));
      current = {call.Name, call.Guid};
      seen.push_back(current);
    }
    ADD_FAILURE() << "the walk returned more names than the stores hold";
    return seen;
  }

  std::mt19937 rng_;
  std::vector<EFI_GUID> guids_;
  std::vector<PoolVariable> pool_;
  std::vector<ModelStore> model_;
};

TEST_F(NextNameModelTest, SeededStores_FullWalkMatchesModel) {
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  const std::vector<Named> expected = Expected(false);
  std::size_t live = 0;
  for (const ModelStore& m : model_) live += m.Live.size();
  ASSERT_GT(expected.size(), 150u) << "the composition should hold a few hundred visible variables";
  ASSERT_LT(expected.size() + 20, live) << "a fair share of the names must be repeats";
  EXPECT_EQ(Walk(expected, false), expected);
  EXPECT_EQ(gStores.EnumStoreIndex, 0u);
  EXPECT_EQ(Walk(expected, true), expected) << "with another caller's requests in between";
}

TEST_F(NextNameModelTest, SeededStores_RuntimeWalkMatchesModel) {
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  const ScopedPhase atRuntime(&PhaseFlags::AtRuntime, true);
  const std::vector<Named> expected = Expected(true);
  ASSERT_GT(expected.size(), 50u);
  EXPECT_EQ(Walk(expected, false), expected);
}

TEST_F(NextNameModelTest, SeededStores_OneStoreWalkGivesEveryLiveHead) {
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);
  const ScopedPhase atRuntime(&PhaseFlags::AtRuntime, true);  // the one-store walk has no filter
  for (UINT32 s = 0; s < gStores.StoreCount; ++s) {
    std::vector<Named> expected;
    for (const ModelHead& h : model_[s].Live) expected.push_back({h.Name, h.Guid});
    std::vector<Named> seen;
    std::vector<CHAR16> name(32, 0);
    EFI_GUID guid{};
    for (std::size_t guard = 0; guard <= expected.size(); ++guard) {
      UINTN size = name.size() * sizeof(CHAR16);
      EFI_STATUS status = NextNameInStore(&size, name.data(), &guid, &gStores.StoreTable[s]);
      if (status == EFI_NOT_FOUND) break;
      ASSERT_EQ(status, EFI_SUCCESS);
      seen.push_back({ReadName(name.data()), guid});
    }
    EXPECT_EQ(seen, expected) << "store " << s;

  }
}

}  // namespace

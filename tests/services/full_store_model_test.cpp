// Stores filled to the brim on every layout (two areas, one area, a defaults
// image ahead of the main store, the volatile store), checked against a
// plain map of variables: small and large writes, appends and updates go on
// until the store answers EFI_OUT_OF_RESOURCES again and again; every
// acknowledged variable reads back, through the index, without it and after
// a reboot; a refused write changes nothing; deletes make room again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "services/set_variable_machine.h"
#include "store/name_index.h"
#include "support/seeded_rng.h"

namespace setvar_test {
namespace {

using sim::NvarRecord;

struct Layout {
  const char* Name;
  bool TwoAreas;
  UINT32 ConfigFlags;
  bool Volatile;
};

using store_model::Rng;

class Brim {
 public:
  explicit Brim(const Layout& layout) : layout_(layout), m_(Flash(layout), {layout.TwoAreas, layout.ConfigFlags}) {}

  ::testing::AssertionResult Start() {
    ::testing::AssertionResult started = m_.Start();
    if (started) model_ = Read();
    return started;
  }

  // One request; the model follows what the store acknowledged.
  void Write(const std::u16string& name, const Bytes& data, bool append) {
    const UINT32 attributes = Attributes() | (append ? 0x40u : 0u);
    const Contents before = Read();
    const EFI_STATUS status = m_.Set(name, kVendor, attributes, data);
    ASSERT_TRUE(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES) << std::hex << status;
    if (status == EFI_OUT_OF_RESOURCES) {
      ++refusals_;
      ASSERT_TRUE(Holds(before)) << "a refused write changed the store";
      return;
    }
    ++accepted_;
    VariableValue& v = model_[Key(name, kVendor)];
    v.Attributes = Attributes();
    if (append) {
      v.Data.insert(v.Data.end(), data.begin(), data.end());
    } else {
      v.Data = data;
    }
  }
  void Delete(const std::u16string& name) {
    ASSERT_EQ(m_.Set(name, kVendor, 0, {}), EFI_SUCCESS);
    model_.erase(Key(name, kVendor));
  }

  // Every acknowledged variable reads back through GetVariable, and the store
  // holds exactly the model.
  void Check(const char* when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(Holds(model_));
    for (const auto& [key, value] : model_) {
      if (key.Name == sim::kStdDefaultsName) continue;
      EFI_GUID guid;
      std::memcpy(&guid, key.Guid.data(), sizeof guid);
      UINT32 attributes = 0;
      Bytes data;
      ASSERT_EQ(m_.Get(key.Name, guid, &attributes, &data), EFI_SUCCESS);
      EXPECT_EQ(attributes, value.Attributes);
      EXPECT_EQ(data, value.Data);
    }
    EXPECT_TRUE(m_.Clean());
  }
  // The index switched off, then (non-volatile stores) a reboot.
  void CheckEverywhere() {
    Check("running");
    SwitchOffNameIndex();
    Check("index off");
    if (layout_.Volatile) {
      // Nothing of a volatile store survives a reboot; the index comes back.
      ASSERT_TRUE(BuildIndexAgain());
      return;
    }
    EXPECT_TRUE(m_.ShadowMatchesFlash());
    ASSERT_TRUE(m_.Start());
    Check("after a reboot");
  }

  Contents& Model() { return model_; }
  int Refusals() const { return refusals_; }
  int Accepted() const { return accepted_; }

 private:
  static Bytes Flash(const Layout& layout) {
    sim::StoreImageBuilder b = AreaBuilder();
    if (layout.ConfigFlags != 0)
      b.Append(StdDefaultsRecord({{u"Defaulted", kOther, 0x07, {0xD0}}, {u"Also", kOther, 0x03, Bytes(8, 0xD1)}}));
    return layout.TwoAreas ? TwoAreas(b.Image()) : b.Image();
  }
  UINT32 Attributes() const { return layout_.Volatile ? 0x06 : 0x07; }
  VariableStore* Store() { return layout_.Volatile ? m_.Volatile() : m_.Main(); }
  Contents Read() {
    std::string problems;
    Contents c = ReadContents(Store(), &problems);
    EXPECT_EQ(problems, "");
    return c;
  }
  ::testing::AssertionResult Holds(const Contents& expected) { return SetVariableMachine::Holds(Store(), expected); }
  static ::testing::AssertionResult BuildIndexAgain() {
    UINT8* nodes = AllocateSmramPages(NameIndexPoolSize);
    if (nodes == nullptr) return ::testing::AssertionFailure() << "no SMRAM for the name index";
    SetNameIndexPool(nodes, NameIndexPoolSize);
    RebuildNameIndex();
    return ::testing::AssertionSuccess();
  }

  Layout layout_;
  SetVariableMachine m_;
  Contents model_;
  int refusals_ = 0;
  int accepted_ = 0;
};

std::u16string NameOf(std::size_t i) {
  char text[8];
  std::snprintf(text, sizeof text, "V%03zu", i);
  return std::u16string(text, text + std::strlen(text));
}

Bytes Pattern(std::size_t size, std::uint64_t salt) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<UINT8>(salt * 131 + i * 7);
  return b;
}

// Small and large writes, appends and updates, drawn until the store has
// refused many of them.
void Fill(Brim& brim, Rng& rng, int refusalsWanted) {
  std::size_t names = 0;
  for (int step = 0; step < 2000 && brim.Refusals() < refusalsWanted; ++step) {
    const std::size_t kind = rng.Below(10);
    if (kind < 4 || names == 0) {  // a new small variable
      brim.Write(NameOf(names++), Pattern(20 + rng.Below(200), step), false);
    } else if (kind < 6) {  // a new large one
      brim.Write(NameOf(names++), Pattern(2000 + rng.Below(6000), step), false);
    } else if (kind < 8) {  // an append
      brim.Write(NameOf(rng.Below(names)), Pattern(1 + rng.Below(400), step), true);
    } else {  // an update to another size
      brim.Write(NameOf(rng.Below(names)), Pattern(1 + rng.Below(3000), step), false);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
}

class FullStoreModel : public ::testing::TestWithParam<Layout> {};

TEST_P(FullStoreModel, FilledToTheBrim_OutOfResourcesLosesNothingAndDeletesMakeRoom) {
  const Layout layout = GetParam();
  Brim brim(layout);
  ASSERT_TRUE(brim.Start());
  Rng rng(0x5EED0000 + layout.ConfigFlags * 3 + (layout.TwoAreas ? 1 : 0) + (layout.Volatile ? 7 : 0));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int refusedBefore = brim.Refusals();
    const int acceptedBefore = brim.Accepted();
    Fill(brim, rng, refusedBefore + 15);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(brim.Refusals(), refusedBefore + 15);
    ASSERT_GT(brim.Accepted(), acceptedBefore + 10);
    brim.CheckEverywhere();
    ASSERT_FALSE(HasFatalFailure());

    // A large variable is refused now; after deleting half of the
    // variables it fits.
    const std::u16string large = u"Large" + std::u16string(1, static_cast<char16_t>(u'0' + round));
    const Bytes data = Pattern(6000, 99 + round);
    brim.Write(large, data, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(brim.Model().count(Key(large, kVendor)), 0u) << "the full store took 6000 bytes more";
    std::vector<std::u16string> present;
    for (const auto& [key, value] : brim.Model())
      if (key.Name.rfind(u"V", 0) == 0) present.push_back(key.Name);
    for (std::size_t i = round % 2; i < present.size(); i += 2) {
      brim.Delete(present[i]);
      ASSERT_FALSE(HasFatalFailure());
    }
    brim.Write(large, data, false);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(brim.Model().count(Key(large, kVendor)), 1u) << "deleting made no room";
    brim.CheckEverywhere();
    ASSERT_FALSE(HasFatalFailure());
  }
}

const Layout kLayouts[] = {
    {"TwoAreas", true, 0, false},
    {"OneArea", false, 0, false},
    {"DefaultsAheadOfMain", true, 0x4, false},
    {"Volatile", true, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Layouts, FullStoreModel, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace setvar_test

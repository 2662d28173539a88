// The tool over image files: the blank image's format, a larger flash part
// holding the store areas at an offset, injected flash faults and power cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>

#include "tool/tool_json.h"
#include "tool/tool_sandbox.h"
#include "uefi/unaligned.h"

namespace tooltest {
namespace {

using nlohmann::json;

// The GUID's bytes as they lie in a header (little-endian fields).
std::vector<std::uint8_t> GuidAt(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The 16 bytes from at must lie inside the buffer, since nothing here checks it. The casts are
  // there because iterator offsets are signed.
  return {b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 16)};
}

const std::vector<std::uint8_t> kFfs2 = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                                         0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};
const std::vector<std::uint8_t> kStoreFile = {0xA3, 0xB9, 0xF5, 0xCE, 0x6D, 0x47, 0x7F, 0x49,
                                              0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C};

// A standard PI volume holding the store file, checked field by field.
void ExpectStoreArea(const std::vector<std::uint8_t>& image, std::size_t at, std::uint64_t size,
                     std::uint8_t stateByte) {
  // All offsets below count from the start of the area. The image must reach at least to at +
  // size, so the callers assert its length first.
  const std::uint8_t* p = image.data() + at;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], 0) << "zero vector";
  EXPECT_EQ(GuidAt(image, at + 0x10), kFfs2);
  EXPECT_EQ(ReadU64(p + 0x20), size);
  EXPECT_EQ(std::memcmp(p + 0x28, "_FVH", 4), 0);
  // Erase polarity 1 means that erased bits read as 1. That is why blank space is 0xFF below and
  // why the file state is stored inverted.
  EXPECT_NE(ReadU32(p + 0x2C) & 0x800, 0u) << "erase polarity 1";
  // The header length is 0x38 fixed bytes plus two block map entries of 8 bytes each, the single
  // run of blocks and the terminator: 56 + 16 = 72 = 0x48.
  EXPECT_EQ(ReadU16(p + 0x30), 0x48);
  EXPECT_EQ(p[0x37], 2) << "revision";
  std::uint16_t sum = 0;
  // The sum runs over all 36 words, the stored checksum among them, and must wrap to 0 modulo
  // 65536. The cast cuts each step back to 16 bits, since the addition is done in int.
  for (int i = 0; i < 0x48; i += 2) sum = static_cast<std::uint16_t>(sum + ReadU16(p + i));
  EXPECT_EQ(sum, 0) << "volume header checksum";
  // An area of 0x40000 bytes has 64 blocks, one of 0x10000 bytes has 16.
  EXPECT_EQ(ReadU32(p + 0x38), size / 4096) << "block count";
  EXPECT_EQ(ReadU32(p + 0x3C), 4096u) << "block length";
  EXPECT_EQ(ReadU64(p + 0x40), 0u) << "block map terminator";
  // The store file: raw, covering the rest of the area.
  EXPECT_EQ(GuidAt(image, at + 0x48), kStoreFile);
  EXPECT_EQ(p[0x48 + 18], 0x01);
  // The file size is a 24-bit field and counts the file's own header: for an area of 0x40000 it is
  // 0x40000 - 0x48 = 0x3FFB8.
  EXPECT_EQ(ReadU24(p + 0x48 + 20), size - 0x48);
  // The 24 header bytes sum to 0 without byte 17, the checksum of the file's data, and byte 23,
  // the state. Leaving them out keeps the header checksum valid when the state changes later.
  std::uint8_t fileSum = 0;
  for (int i = 0; i < 24; ++i)
    if (i != 17 && i != 23) fileSum = static_cast<std::uint8_t>(fileSum + p[0x48 + i]);
  EXPECT_EQ(fileSum, 0) << "file header checksum";
  EXPECT_EQ(p[0x48 + 23], stateByte);
  // The file header ends at 0x48 + 24 = 0x60, and everything after it must be erased. The loop
  // stops at the first wrong byte, so a bad image gives one failure and not thousands.
  for (std::size_t i = 0x60; i < size; ++i)
    if (p[i] != 0xFF) {
      ADD_FAILURE() << "byte " << i << " of a blank area is not erased";
      break;
    }
}

TEST(ToolImage, Init_WritesTwoStandardVolumesFirstCurrentSecondSuperseded) {
  ToolSandbox box;
  ToolRun r = box.Run({"init"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  const std::vector<std::uint8_t> image = box.ReadBytes("nvram.img");
  // This must be an ASSERT: the helper reads without bounds checks and would run past the end of a
  // shorter image.
  ASSERT_EQ(image.size(), 0x80000u);
  // The stored byte is the state inverted, so 0x0F is stored as 0xF0.
  ExpectStoreArea(image, 0, 0x40000, 0xF0);        // state 0x0F
  // One more state bit is set here than in the first area. Going from 0xF0 to 0xE0 only clears a
  // bit, which flash can do without an erase.
  ExpectStoreArea(image, 0x40000, 0x40000, 0xE0);  // state 0x1F
}

TEST(ToolImage, InitOneSmallArea_IsOneVolumeOfThatSize) {
  ToolSandbox box;
  ToolRun r = box.Run({"--areas", "1", "--area-size", "0x10000", "init"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  const std::vector<std::uint8_t> image = box.ReadBytes("nvram.img");
  ASSERT_EQ(image.size(), 0x10000u);
  ExpectStoreArea(image, 0, 0x10000, 0xF0);
  ToolRun set = box.Run({"set", "X", "--guid", "tool", "--attrs", "NV|BS", "--data", "01"});
  ASSERT_EQ(set.Exit, 0) << Said(set);
  const json info = Answer(box.Run({"--json", "info"}));
  EXPECT_EQ(info["store"]["areas"], 1);
  EXPECT_EQ(info["nonvolatile"]["maximum_storage"], 0x10000);
}

// The variable part of a VM's flash: the areas, then erased bytes up to the
// part's size; a size that cannot hold the areas or is no whole number of
// blocks is refused and creates nothing.
TEST(ToolImage, InitWithPartSize_AreasThenErasedToTheSize) {
  ToolSandbox box;
  ToolRun r = box.Run({"init", "--size", "0x84000"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  const std::vector<std::uint8_t> image = box.ReadBytes("nvram.img");
  ASSERT_EQ(image.size(), 0x84000u);
  ExpectStoreArea(image, 0, 0x40000, 0xF0);
  ExpectStoreArea(image, 0x40000, 0x40000, 0xE0);
  EXPECT_TRUE(std::all_of(image.begin() + 0x80000, image.end(), [](std::uint8_t b) { return b == 0xFF; }));
  ASSERT_EQ(box.Run({"set", "X", "--guid", "tool", "--attrs", "NV|BS", "--data", "01"}).Exit, 0);
  EXPECT_EQ(box.ReadBytes("nvram.img").size(), 0x84000u);
  for (const char* bad : {"0x7F000", "0x84001", "0"}) {
    ToolSandbox other;
    ToolRun refused = other.Run({"init", "--size", bad});
    EXPECT_EQ(refused.Exit, 2) << bad << ": " << Said(refused);
    EXPECT_FALSE(other.Exists("nvram.img")) << bad;
  }
}

TEST(ToolImage, InitOverAnExistingImage_RefusedUnlessForced) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"set", "X", "--guid", "tool", "--attrs", "NV|BS", "--data", "01"}).Exit, 0);
  const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");
  ToolRun again = box.Run({"init"});
  EXPECT_EQ(again.Exit, 4) << Said(again);
  // The refused init must leave the image byte for byte as it was, not merely keep X readable.
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
  EXPECT_EQ(box.Run({"init", "--force"}).Exit, 0);
  // 24 is the not-found exit: the forced init made a blank image, and X is gone.
  EXPECT_EQ(box.Run({"get", "X", "--guid", "tool"}).Exit, 24);
}

// A 4 MiB flash part: a foreign volume at 0, the store areas at 0x200000.
class LargerPart : public testing::Test {
 protected:
  static constexpr std::size_t kPart = 0x400000;
  static constexpr std::size_t kStoreAt = 0x200000;

  // The tool first makes an ordinary image with one variable, and that image is then placed inside
  // a larger one. Each test starts from both files, nvram.img and part.img.
  void SetUp() override {
    ASSERT_EQ(box_.Run({"set", "Inside", "--guid", "tool", "--attrs", "NV|BS|RT", "--string", "part"}).Exit, 0);
    const std::vector<std::uint8_t> store = box_.ReadBytes("nvram.img");
    // Space that no volume takes up stays 0xFF, like erased flash.
    std::vector<std::uint8_t> part(kPart, 0xFF);
    // A code volume of the part: same header form, another file.
    std::vector<std::uint8_t> foreign(store.begin(), store.begin() + 0x10000);
    WriteU64(foreign.data() + 0x20, 0x10000);
    // This changes the first byte of the file GUID from 0xA3 to 0xF6, so the volume at 0 does not
    // name the store file.
    foreign[0x48] ^= 0x55;
    std::copy(foreign.begin(), foreign.end(), part.begin());
    // The store image is 0x80000 bytes long, so both areas together cover 0x200000 to 0x27FFFF of
    // the part.
    std::copy(store.begin(), store.end(), part.begin() + kStoreAt);
    box_.WriteBytes("part.img", part);
  }

  ToolSandbox box_;
};

TEST_F(LargerPart, WithoutOffsets_TheAreasAreFoundByTheirVolumes) {
  ToolRun get = box_.Run({"--image", "part.img", "--json", "get", "Inside", "--guid", "tool"});
  ASSERT_EQ(get.Exit, 0) << Said(get);
  EXPECT_EQ(Answer(get)["text"], "part");
  const json info = Answer(box_.Run({"--image", "part.img", "--json", "info"}));
  EXPECT_EQ(info["store"]["areas"], 2);
  EXPECT_EQ(info["store"]["layout"], "found");
  const std::uint64_t current = info["store"]["current_area"]["offset"];
  EXPECT_TRUE(current == kStoreAt || current == kStoreAt + 0x40000) << current;
  // dump shows offsets in the part.
  const json dump = Answer(box_.Run({"--image", "part.img", "--json", "dump"}));
  ASSERT_FALSE(dump["records"].empty());
  EXPECT_GE(dump["records"][0]["image_offset"].get<std::uint64_t>(), kStoreAt);
}

TEST_F(LargerPart, AWriteAndAReclaim_ChangeOnlyTheStoreAreas) {
  const std::vector<std::uint8_t> before = box_.ReadBytes("part.img");
  ASSERT_EQ(
      box_.Run({"--image", "part.img", "set", "More", "--guid", "tool", "--attrs", "NV|BS", "--string", "x"}).Exit, 0);
  ASSERT_EQ(box_.Run({"--image", "part.img", "reclaim", "--force"}).Exit, 0);
  const std::vector<std::uint8_t> after = box_.ReadBytes("part.img");
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NE(after, before);
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i >= kStoreAt && i < kStoreAt + 0x80000) continue;
    if (after[i] != before[i]) {
      ADD_FAILURE() << "byte " << i << " outside the store areas changed";
      break;
    }
  }
  ToolRun get = box_.Run({"--image", "part.img", "--json", "get", "More", "--guid", "tool"});
  EXPECT_EQ(Answer(get)["text"], "x");
}

TEST_F(LargerPart, ExplicitOffsets_AreUsedAndCheckedBeforeBooting) {
  ToolRun given = box_.Run({"--image", "part.img", "--main-offset", "0x200000", "--backup-offset", "0x240000", "--json",
                            "get", "Inside", "--guid", "tool"});
  ASSERT_EQ(given.Exit, 0) << Said(given);
  const std::vector<std::uint8_t> before = box_.ReadBytes("part.img");
  // The first offset is not a multiple of the 4096-byte block, the second leaves only 0x10000
  // bytes before the end of the part, too few for an area of 0x40000, and the third lies past the
  // end.
  for (const char* bad : {"0x200100", "0x3F0000", "0x500000"}) {
    ToolRun r = box_.Run({"--image", "part.img", "--main-offset", bad, "list"});
    EXPECT_EQ(r.Exit, 2) << bad << "\n" << Said(r);
  }
  // The main area covers 0x200000 to 0x23FFFF, so a backup area at 0x220000 would start in the
  // middle of it.
  ToolRun overlap =
      box_.Run({"--image", "part.img", "--main-offset", "0x200000", "--backup-offset", "0x220000", "list"});
  EXPECT_EQ(overlap.Exit, 2) << Said(overlap);
  EXPECT_EQ(box_.ReadBytes("part.img"), before);
}

TEST(ToolImage, ImageWithoutStoreAreas_IsReportedNotBooted) {
  ToolSandbox box;
  box.WriteBytes("empty.img", std::vector<std::uint8_t>(0x100000, 0xFF));
  ToolRun r = box.Run({"--image", "empty.img", "list"});
  EXPECT_EQ(r.Exit, 4) << Said(r);
  EXPECT_NE(r.Err.find("no store area"), std::string::npos) << Said(r);
  // 0x1234 bytes are not a whole number of 4096-byte blocks.
  box.WriteBytes("odd.img", std::vector<std::uint8_t>(0x1234, 0xFF));
  EXPECT_EQ(box.Run({"--image", "odd.img", "list"}).Exit, 4);
}

TEST(ToolFaults, FailedFlashOperation_FailsTheSetAndKeepsTheImage) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"set", "Value", "--guid", "tool", "--attrs", "NV|BS", "--string", "old"}).Exit, 0);
  const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");
  // The new value differs from the old one, so the set cannot succeed without changing the store
  // and has to meet the failing operation.
  ToolRun r =
      box.Run({"--fail-flash-op", "1", "set", "Value", "--guid", "tool", "--attrs", "NV|BS", "--string", "new"});
  EXPECT_EQ(r.Exit, 17) << Said(r);  // 10 + EFI_DEVICE_ERROR
  EXPECT_NE(r.Err.find("EFI_DEVICE_ERROR"), std::string::npos) << Said(r);
  // After a reported failure the whole file is unchanged, which says more than that the old value
  // can still be read.
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
}

std::string ValueOf(const ToolSandbox& box, const std::string& image, const std::string& name) {
  ToolRun r = box.Run({"--image", image, "--json", "get", name, "--guid", "tool"});
  if (r.Exit != 0) return "<" + std::to_string(r.Exit) + ">";
  return Answer(r)["text"].get<std::string>();
}

// Cuts the power at every operation of the write in turn (whole and torn),
// boots again and reads: the value is the old or the new one, never lost,
// and once the new one has been seen, later cuts keep it.
void CutEveryOperation(const ToolSandbox& box, const std::vector<std::string>& write, const std::string& name,
                       const std::string& oldValue, const std::string& newValue,
                       const std::vector<std::pair<std::string, std::string>>& untouched) {
  // base.img is read once and is not written here. Each round starts from a fresh copy, so the cut
  // points do not build on each other.
  const std::vector<std::uint8_t> base = box.ReadBytes("base.img");
  for (bool torn : {false, true}) {
    // The torn and the whole cuts are tracked separately, so a new value seen in one pass sets no
    // expectation for the other.
    bool sawNew = false;
    bool reached = true;
    std::uint64_t n = 0;
    // n rises by one each round until the write completes. The limit of 400 only ends the loop if
    // that never happens.
    for (; reached && n < 400; ++n) {
      box.WriteBytes("cut.img", base);
      std::vector<std::string> args = {"--image", "cut.img", "--cut-power-after", std::to_string(n)};
      // --torn is an option of the tool, so it has to stand before the command and its arguments.
      if (torn) args.push_back("--torn");
      args.insert(args.end(), write.begin(), write.end());
      ToolRun r = box.Run(args);
      const std::string at = (torn ? "torn at " : "cut after ") + std::to_string(n) + "\n" + Said(r);
      if (r.Exit == 0) {
        // The rest of this round still runs, so the completed write goes through the same checks
        // as the interrupted ones.
        reached = false;  // the write needs fewer operations
        EXPECT_NE(r.Err.find("not reached"), std::string::npos) << at;
      } else {
        ASSERT_EQ(r.Exit, 3) << at;
        EXPECT_NE(r.Err.find("power cut"), std::string::npos) << at;
      }
      // Reading is a separate run of the tool, so the store has to start up from exactly what the
      // cut left in the file.
      const std::string value = ValueOf(box, "cut.img", name);
      EXPECT_TRUE(value == oldValue || value == newValue) << value << "\n" << at;
      // The check comes before sawNew is updated, so it compares with earlier rounds only. If a
      // cut after 4 operations already shows the new value, a cut after 5 must not bring the old
      // one back.
      if (sawNew) {
        EXPECT_EQ(value, newValue) << at;
      }
      sawNew = sawNew || value == newValue;
      // Variables that the write does not name must keep their values at every cut point.
      for (const auto& [other, expected] : untouched) EXPECT_EQ(ValueOf(box, "cut.img", other), expected) << at;
      // The store takes writes again.
      ToolRun again =
          box.Run({"--image", "cut.img", "set", "After", "--guid", "tool", "--attrs", "NV|BS", "--string", "ok"});
      // Being readable is not enough: leftovers of the cut must not block later writes either.
      EXPECT_EQ(again.Exit, 0) << Said(again) << at;
      EXPECT_EQ(ValueOf(box, "cut.img", "After"), "ok") << at;
    }
    // If reached is still true, the loop ran into its limit and the write was cut in every round.
    EXPECT_FALSE(reached) << "the write never completed";
    EXPECT_TRUE(sawNew);
    // n is raised once more after the final round, so a value above 2 means that at least the
    // first two rounds were cut before the write completed.
    EXPECT_GT(n, 2u) << "a write takes several flash operations";
  }
}

TEST(ToolFaults, PowerCutDuringSet_LeavesTheOldOrTheNewValue) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"--image", "base.img", "init"}).Exit, 0);
  ASSERT_EQ(box.Run({"--image", "base.img", "batch", "-"},
                    "set Value --guid tool --attrs NV|BS --string old\n"
                    "set Other --guid tool --attrs NV|BS --string other\n")
                .Exit,
            0);
  // The command is passed without an image, because the helper puts --image cut.img and the cut
  // options in front of it.
  CutEveryOperation(box, {"set", "Value", "--guid", "tool", "--attrs", "NV|BS", "--string", "brand new"}, "Value",
                    "old", "brand new", {{"Other", "other"}});
}

TEST(ToolFaults, PowerCutDuringASetThatCompactsTheStore_LosesNothing) {
  ToolSandbox box;
  // A small store, filled with superseded copies until the next write can
  // only be placed after a reclaim.
  ASSERT_EQ(box.Run({"--image", "base.img", "--area-size", "0x4000", "init"}).Exit, 0);
  ASSERT_EQ(box.Run({"--image", "base.img", "--area-size", "0x4000", "set", "Other", "--guid", "tool", "--attrs",
                     "NV|BS", "--string", "other"})
                .Exit,
            0);
  const std::string big(1500, 'a');
  int version = 0;
  for (; version < 40; ++version) {
    const json info = Answer(box.Run({"--image", "base.img", "--json", "info"}));
    if (info["store"]["free"].get<int>() < 1600) break;
    const std::string value = std::to_string(version) + big;
    ASSERT_EQ(
        box.Run({"--image", "base.img", "set", "Value", "--guid", "tool", "--attrs", "NV|BS", "--string", value}).Exit,
        0);
  }
  ASSERT_GT(version, 0);
  const std::string oldValue = std::to_string(version - 1) + big;
  const std::string newValue = "new" + big;
  const json before = Answer(box.Run({"--image", "base.img", "--json", "info"}));
  CutEveryOperation(box, {"set", "Value", "--guid", "tool", "--attrs", "NV|BS", "--string", newValue}, "Value",
                    oldValue, newValue, {{"Other", "other"}});
  // The write did compact: its area is the other one.
  box.WriteBytes("done.img", box.ReadBytes("base.img"));
  ASSERT_EQ(
      box.Run({"--image", "done.img", "set", "Value", "--guid", "tool", "--attrs", "NV|BS", "--string", newValue}).Exit,
      0);
  const json after = Answer(box.Run({"--image", "done.img", "--json", "info"}));
  EXPECT_NE(after["store"]["current_area"]["offset"], before["store"]["current_area"]["offset"]);
}

// What a reclaim leaves: the deleted record of the tool's one-byte carrier
// (header, GUID index, "SmmvarCarrier" in one-byte form, data).
constexpr int kCarrierTrace = 10 + 1 + 14 + 1;

TEST(ToolFaults, PowerCutDuringReclaim_LosesNoVariableAndTheNextReclaimFinishes) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"--image", "base.img", "init"}).Exit, 0);
  ASSERT_EQ(box.Run({"--image", "base.img", "batch", "-"},
                    "set Keep --guid tool --attrs NV|BS --string first\n"
                    "set Keep --guid tool --attrs NV|BS --string second\n"
                    "set Gone --guid tool --attrs NV|BS --string gone\n"
                    "delete Gone --guid tool\n"
                    "set BootOrder --attrs NV|BS|RT --data 0100\n")
                .Exit,
            0);
  // A cut may leave a torn record, and the next start-up then compacts the
  // store itself, which changes the order: variables are compared as a set.
  auto sorted = [](json variables) {
    json out = json::array();
    for (const json& v : variables)
      if (v["name"].get<std::string>().rfind("Smmvar", 0) != 0) out.push_back(v);
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
      return std::tie(a["name"], a["guid"]) < std::tie(b["name"], b["guid"]);
    });
    return out;
  };
  const json listed = sorted(Answer(box.Run({"--image", "base.img", "--json", "list"}))["variables"]);
  const std::vector<std::uint8_t> base = box.ReadBytes("base.img");
  for (bool torn : {false, true}) {
    bool reached = true;
    for (std::uint64_t n = 0; reached && n < 200; ++n) {
      box.WriteBytes("cut.img", base);
      std::vector<std::string> args = {"--image", "cut.img", "--cut-power-after", std::to_string(n)};
      if (torn) args.push_back("--torn");
      args.push_back("reclaim");
      ToolRun r = box.Run(args);
      const std::string at = (torn ? "torn at " : "cut after ") + std::to_string(n) + "\n" + Said(r);
      if (r.Exit == 0)
        reached = false;
      else
        ASSERT_EQ(r.Exit, 3) << at;
      // Whatever the cut left, the variables are those of before (a filler
      // or the carrier may be left over), and the next reclaim leaves only
      // the carrier's deleted record.
      const json cutList = Answer(box.Run({"--image", "cut.img", "--json", "list"}));
      EXPECT_EQ(sorted(cutList["variables"]), listed) << at;
      // At most the carrier and one filler are left: each filler is deleted
      // as soon as it is written.
      int leftovers = 0;
      for (const json& v : cutList["variables"]) leftovers += v["name"].get<std::string>().rfind("Smmvar", 0) == 0;
      EXPECT_LE(leftovers, 2) << cutList.dump() << at;
      EXPECT_EQ(Answer(box.Run({"--image", "cut.img", "--json", "get", "Keep", "--guid", "tool"}))["text"], "second")
          << at;
      // The plain command after a clean cut (it deletes what the cut left
      // and then sees whether anything is left to compact), --force after
      // a torn one.
      std::vector<std::string> next = {"--image", "cut.img", "--json", "reclaim"};
      if (torn) next.push_back("--force");
      ToolRun again = box.Run(next);
      ASSERT_EQ(again.Exit, 0) << Said(again) << at;
      EXPECT_EQ(Answer(again)["leftovers_deleted"].size(), static_cast<std::size_t>(leftovers)) << Said(again) << at;
      const json after = Answer(box.Run({"--image", "cut.img", "--json", "list"}));
      EXPECT_EQ(sorted(after["variables"]), listed) << at;
      EXPECT_EQ(after["variables"].size(), listed.size()) << "a filler was left: " << after.dump() << at;
      EXPECT_EQ(Answer(box.Run({"--image", "cut.img", "--json", "info"}))["store"]["dead"], kCarrierTrace) << at;
    }
    EXPECT_FALSE(reached) << "the reclaim never completed";
  }
}

}  // namespace
}  // namespace tooltest

// Refusals that explain themselves (naming the rule that refused, with the
// driver's own figures), --dry-run, where a value comes from, the notes
// about injected faults, and a store served from an area that is not the
// current one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "tool/tool_json.h"
#include "tool/tool_sandbox.h"

namespace tooltest {
namespace {

using nlohmann::json;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Matches may overlap, because the search resumes one character after the last hit. The refusal
// table uses it to check that a reason is printed exactly once, which a plain find cannot show.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Each case runs twice on a sandbox of its own, first as plain text and then with --json, and both
// answers must name the same rule. The second run reuses the store the first one left, so a
// refused write that changed the outcome of the next attempt would show up here.
TEST(ToolRefusal, EveryRefusedWrite_NamesTheRuleOnOneLineAndInJson) {
  struct Case {
    // These words go in front of init in a single run: {"--area-size", "0x2000"} becomes
    // "--area-size 0x2000 init", and an empty list leaves a plain init.
    std::vector<std::string> Setup;  // a batch run first, when not empty
    std::vector<std::string> Args;
    int Exit;
    // The exit code alone does not identify the rule: 36 is shared by nv-lock, setup-password and
    // authentication, and 19 by record-size and store-full. The rule name is what tells such cases
    // apart.
    const char* Rule;
    const char* Says;
  };
  const std::string big(65530, 'a');
  const Case cases[] = {
      {{}, {"set", "MyVar", "--attrs", "NV|BS", "--data", "01"}, 12, "global-namespace", "--guid"},
      {{}, {"set", "Timeout", "--attrs", "NV|BS", "--data", "0100"}, 12, "attributes", "NV|BS|RT"},
      {{}, {"--runtime", "set", "X", "--guid", "tool", "--attrs", "NV|BS", "--data", "01"}, 12, "runtime", "NV and RT"},
      {{}, {"--runtime", "set", "HwErrRecSupport", "--attrs", "NV|BS|RT", "--data", "0100"}, 18, "policy", "lock-now"},
      {{},
       {"--runtime", "set", "SetupCpuFeatures", "--guid", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "--attrs",
        "NV|BS|RT", "--data", "01"},
       18, "setup-lock", "end of the boot services"},
      {{}, {"--runtime", "set", "MemoryOverwriteRequestControl", "--guid", "mor", "--attrs", "7", "--data", "05"}, 12,
       "memory-overwrite", "0x11"},
      // The boot-time half arms the NV lock before the OS runs: a variable with
      // a default, and a counter that skips, are refused at runtime.
      {{}, {"--runtime", "set", "Timeout", "--attrs", "NV|BS|RT", "--data", "0300"}, 36, "nv-lock", "setup password"},
      {{},
       {"--runtime", "set", "MonotonicCounter", "--guid", "01368881-C4AD-4B1D-B631-D57A8EC8DB6B", "--attrs",
        "NV|BS|RT", "--data", "0500"},
       36, "nv-lock", "counts up by one"},
      // Password requests name the check, not the lock's filter.
      {{},
       {"--runtime", "set", "$SETADMINPASSWD", "--guid", "5855CE1B-FB8E-47E4-BC1A-39ECAA0C96CF", "--attrs",
        "NV|BS|RT", "--data", "610062006300640065006600"},
       36, "setup-password", "after a correct $SETUPPASSWD"},
      {{},
       {"--runtime", "set", "$SETUPPASSWD", "--guid", "5855CE1B-FB8E-47E4-BC1A-39ECAA0C96CF", "--attrs", "NV|BS|RT",
        "--data", "610062006300640065006600"},
       16, "setup-password", "check failed"},
      {{}, {"delete", "StdDefaults", "--guid", "defaults"}, 18, "defaults-image", "read-only"},
      // One byte is no descriptor: the write is refused as not authenticated.
      {{}, {"set", "Signed", "--guid", "tool", "--attrs", "NV|BS|RT|TA", "--data", "00"}, 36, "authentication",
       "authenticated write"},
      {{}, {"set", "Huge", "--guid", "tool", "--attrs", "NV|BS", "--file", "big.bin"}, 19, "record-size", "at most 65534"},
      {{"--area-size", "0x2000"}, {"set", "Wide", "--guid", "tool", "--attrs", "NV|BS", "--file", "mid.bin"}, 19,
       "store-full", "once compacted"},
  };
  for (const Case& c : cases) {
    ToolSandbox box;
    // With the 5 bytes that a four-character name such as Huge takes, 65530 bytes of data already
    // make 65535, one over the 65534 a record may have, so this file is refused whatever room the
    // store has.
    box.WriteBytes("big.bin", std::vector<std::uint8_t>(65530, 0x61));
    // 7000 bytes are far below the record limit, so in the Wide case the refusal has to come from
    // the room left in an area of 0x2000 (8192) bytes.
    box.WriteBytes("mid.bin", std::vector<std::uint8_t>(7000, 0x62));
    std::vector<std::string> init = c.Setup;
    init.push_back("init");
    ASSERT_EQ(box.Run(init).Exit, 0);
    ToolRun r = box.Run(c.Args);
    EXPECT_EQ(r.Exit, c.Exit) << Said(r);
    EXPECT_EQ(Count(r.Err, "reason ["), 1u) << Said(r);
    EXPECT_NE(r.Err.find(std::string("reason [") + c.Rule + "]"), std::string::npos) << Said(r);
    EXPECT_NE(r.Err.find(c.Says), std::string::npos) << Said(r);
    // --json goes ahead of the case's own words because some cases start with the --runtime option
    // rather than with a command. This local hides the json alias, which is why the type is
    // spelled out in full below.
    std::vector<std::string> json = {"--json"};
    json.insert(json.end(), c.Args.begin(), c.Args.end());
    ToolRun j = box.Run(json);
    const nlohmann::json answer = Answer(j);
    EXPECT_EQ(answer["rule"], c.Rule) << Said(j);
    EXPECT_TRUE(answer["reason"].is_string()) << Said(j);
  }
}

// Timeout has a default but no written value after init, so there is nothing in the store to
// delete. The reason must set this apart from a name that is unknown everywhere, since "not found"
// would mislead someone who can still read the variable.
TEST(ToolRefusal, DeletingAVariableOnlyADefaultsImageHolds_SaysAWriteOverridesIt) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  ToolRun r = box.Run({"delete", "Timeout"});
  EXPECT_EQ(r.Exit, 24) << Said(r);
  EXPECT_NE(r.Err.find("reason [default]"), std::string::npos) << Said(r);
  EXPECT_NE(r.Err.find("its default cannot be deleted"), std::string::npos) << Said(r);
  EXPECT_NE(r.Err.find("a write with set overrides it"), std::string::npos) << Said(r);
  // A variable that does not exist at all is just not found.
  ToolRun missing = box.Run({"delete", "Nothing", "--guid", "tool"});
  EXPECT_NE(missing.Err.find("reason [not-found]"), std::string::npos) << Said(missing);
}

TEST(ToolRefusal, DryRun_ReportsTheOutcomeAndItsFlashCostAndSavesNothing) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"--area-size", "0x4000", "init"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "Keep", "--guid", "tool", "--attrs", "NV|BS", "--string", "x"}).Exit, 0);
  // The image is compared byte for byte with this copy after the dry run, which also catches
  // changes that no get or list would show.
  const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");

  ToolRun fits = box.Run({"--json", "set", "New", "--guid", "tool", "--attrs", "NV|BS", "--data", "0102", "--dry-run"});
  ASSERT_EQ(fits.Exit, 0) << Said(fits);
  const json f = Answer(fits);
  EXPECT_EQ(f["dry_run"], true);
  EXPECT_EQ(f["status"], "EFI_SUCCESS");
  // Two bytes of data must cost more than two programmed bytes, since the record's header and name
  // are written as well.
  EXPECT_GT(f["bytes_programmed"].get<int>(), 2);
  EXPECT_EQ(f["compacts"], false);
  EXPECT_EQ(f["blocks_erased"], 0);
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
  EXPECT_EQ(box.Run({"get", "New", "--guid", "tool"}).Exit, 24);

  // Superseded copies fill the small store: the next write only fits once compacted.
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(box.Run({"set", "Big", "--guid", "tool", "--attrs", "NV|BS", "--string",
                       std::string(3000, static_cast<char>('a' + i))})
                  .Exit,
              0);
  // Four values of 3000 bytes have been written by now, 12000 bytes of data in an area of 0x4000
  // (16384). A fifth would bring the data alone to 15000, and Keep, the defaults and the record
  // headers need room too. Compacting drops the superseded copies of Big.
  const std::vector<std::uint8_t> full = box.ReadBytes("nvram.img");
  ToolRun compacts = box.Run({"--json", "set", "Big", "--guid", "tool", "--attrs", "NV|BS", "--string",
                              std::string(3000, 'z'), "--dry-run"});
  ASSERT_EQ(compacts.Exit, 0) << Said(compacts);
  const json c = Answer(compacts);
  EXPECT_EQ(c["compacts"], true) << Said(compacts);
  // It erases the blocks of the spare area that hold bytes, and no other.
  const json info = Answer(box.Run({"--json", "info"}));
  // The current area is asked of the tool instead of assumed, because earlier writes may already
  // have moved the store from one area to the other.
  const std::uint64_t current = info["store"]["current_area"]["offset"], areaSize = info["store"]["area_size"];
  int programmed = 0;
  // Works out the expected erase count from the raw image: 4096-byte blocks outside the current
  // area that hold any byte other than 0xFF. Erased flash reads as 0xFF, so a block full of it
  // needs no erase. An area of 0x4000 bytes spans four such blocks.
  for (std::uint64_t b = 0; b + 4096 <= full.size(); b += 4096)
    if ((b < current || b >= current + areaSize) &&
        std::any_of(full.begin() + b, full.begin() + b + 4096, [](std::uint8_t x) { return x != 0xFF; }))
      ++programmed;
  EXPECT_EQ(c["blocks_erased"].get<int>(), programmed) << Said(compacts);
  EXPECT_EQ(box.ReadBytes("nvram.img"), full);

  // A refused one: its status and reason, nothing saved; a read-only image is fine.
  ASSERT_EQ(chmod(box.Path("nvram.img").c_str(), 0444), 0);
  // The image stays at mode 0444 for the rest of the test, so a dry run that needed to open it for
  // writing would fail here. The refused dry run keeps exit code 12, the same as the real write of
  // MyVar in the table above.
  ToolRun refused = box.Run({"set", "Mine", "--attrs", "NV|BS", "--data", "01", "--dry-run"});
  EXPECT_EQ(refused.Exit, 12) << Said(refused);
  EXPECT_NE(refused.Err.find("reason [global-namespace]"), std::string::npos) << Said(refused);
  ToolRun text = box.Run({"set", "New", "--guid", "tool", "--attrs", "NV|BS", "--data", "01", "--dry-run"});
  EXPECT_EQ(text.Exit, 0) << Said(text);
  EXPECT_NE(text.Out.find("nothing was saved"), std::string::npos) << Said(text);
  EXPECT_EQ(box.ReadBytes("nvram.img"), full);
}

// The three sources need three kinds of variable: BootOrder is only written, Timeout is written
// over a default, and Lang is only a default. No init comes first; the batch is the first command
// on this sandbox.
TEST(ToolRefusal, ListAndGet_SayWhereAValueComesFromAndDecodeBootOrder) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"batch", "-"},
                    "set Boot0001 --attrs NV|BS|RT --data 0100\n"
                    "set BootOrder --attrs NV|BS|RT --data \"0100 0300\"\n"
                    "set Timeout --attrs NV|BS|RT --data 0900\n")
                .Exit,
            0);
  const json list = Answer(box.Run({"--json", "list"}));
  std::map<std::string, std::string> source;
  // Keyed by name alone, so of two variables with the same name under different GUIDs the later
  // one in the list would win.
  for (const json& v : list["variables"]) source[v["name"].get<std::string>()] = v["source"].get<std::string>();
  EXPECT_EQ(source["BootOrder"], "store");
  EXPECT_EQ(source["Timeout"], "override");
  EXPECT_EQ(source["Lang"], "default");
  ToolRun order = box.Run({"get", "BootOrder"});
  // The data 0100 0300 is two little-endian u16 values, 1 and 3, which name Boot0001 and Boot0003.
  // The batch wrote only the first, so the second is reported as missing while keeping its place
  // in the order.
  EXPECT_NE(order.Out.find("Points at:   Boot0001, Boot0003 (missing)"), std::string::npos) << Said(order);
  const json o = Answer(box.Run({"--json", "get", "BootOrder"}));
  EXPECT_EQ(o["entries"], json::parse(R"([{"name": "Boot0001", "exists": true}, {"name": "Boot0003", "exists": false}])"));
  EXPECT_EQ(Answer(box.Run({"--json", "get", "Lang"}))["source"], "default");
  ToolRun lang = box.Run({"get", "Lang"});
  EXPECT_NE(lang.Out.find("a defaults image only"), std::string::npos) << Said(lang);
}

// Edits the image by hand to reach a state in which no area is marked current. The default image
// has two areas of 0x40000 bytes, and the state byte is at offset 0x48 + 23 (0x5F) in each.
TEST(ToolRefusal, AStoreServedFromASupersededArea_IsNamedOnStandardErrorAndInJson) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "K", "--guid", "tool", "--attrs", "NV|BS", "--string", "old"}).Exit, 0);
  std::vector<std::uint8_t> image = box.ReadBytes("nvram.img");
  // Find the current area, erase the other, and mark the current one superseded.
  const std::size_t current = image[0x48 + 23] == 0xF0 ? 0 : 0x40000;
  // If neither area carries 0xF0, the choice above falls through to the second one. Stopping here
  // keeps the test from editing the wrong bytes should the layout change.
  ASSERT_EQ(image[current + 0x48 + 23], 0xF0);
  // 0x40000 - current is the start of the other area: 0x40000 when current is 0, and 0 when
  // current is 0x40000. Once it is all 0xFF, only the marked area can supply K.
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(0x40000 - current),
            image.begin() + static_cast<std::ptrdiff_t>(0x80000 - current), 0xFF);
  // Going from 0xF0 to 0xE0 only clears a bit, a change flash can make without an erase.
  image[current + 0x48 + 23] = 0xE0;
  box.WriteBytes("nvram.img", image);
  ToolRun r = box.Run({"--json", "get", "K", "--guid", "tool"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  EXPECT_NE(r.Err.find("superseded"), std::string::npos) << Said(r);
  const json j = Answer(r);
  EXPECT_EQ(j["served_area"]["state_name"], "superseded") << Said(r);
  EXPECT_EQ(j["served_area"]["served_offset"], current);
  // A store served from its current area says nothing of the kind.
  ToolSandbox fine;
  ToolRun ok = fine.Run({"--json", "info"});
  EXPECT_EQ(ok.Err.find("superseded"), std::string::npos) << Said(ok);
  EXPECT_FALSE(Answer(ok).contains("served_area"));
}

// All cases share one sandbox. That works because each is refused, so App stays the only variable
// the test has written and the order of the cases does not matter.
TEST(ToolRefusal, ReportsRefusalReasons_NameTheRuleThatRefused) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  box.WriteText("big", std::string(65519, 'x'));
  // 65000 bytes fit in one record, so the first write of App succeeds. Appending the same file
  // makes 130000 bytes of data, and the reason's figure of 130010 adds 10 for the record around
  // it.
  box.WriteText("f65", std::string(65000, 'y'));
  ASSERT_EQ(box.Run({"set", "App", "--guid", "tool", "--attrs", "NV,BS", "--file", "f65"}).Exit, 0);
  struct Case {
    std::vector<std::string> Args;
    std::string Rule;
    std::vector<std::string> Said;     // in the reason
    // Guards against misleading advice: deleting variables, for instance, cannot help an append
    // whose single record is over the limit in any store.
    std::vector<std::string> NotSaid;  // not in it
  };
  const std::vector<Case> cases = {
      // The record is 65535 bytes with a 4-character name: one over the limit.
      {{"set", "Size", "--guid", "tool", "--attrs", "NV,BS", "--file", "big"},
       "record-size",
       {"65535", "65534", "name 5", "data 65519"},
       {"65555"}},
      // An append rewrites the whole data into one record.
      {{"set", "App", "--guid", "tool", "--attrs", "NV,BS", "--append", "--file", "f65"},
       "record-size",
       {"130010", "append"},
       {"delete variables"}},
      {{"set", "C", "--guid", "tool", "--attrs", "NV,BS,AT", "--data", "01"},
       "authentication",
       {"count-based"},
       {"Secure Boot state"}},
      {{"set", "Nope", "--guid", "tool", "--attrs", "NV", "--data", "01"}, "not-found", {"deletion", "no variable"}, {}},
      {{"set", "Nope", "--guid", "tool", "--attrs", "NV,BS", "--data", ""}, "not-found", {"deletion", "no variable"}, {}},
      // A UEFI-defined name with other attributes than its own.
      {{"set", "BootOrder", "--attrs", "NV,BS", "--data", "0100"}, "global-namespace", {"exactly", "NV|BS|RT"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    const ToolRun r = box.Run(args);
    // Args[0] is the command, so this puts the variable's name in each failure message. The two
    // Nope cases share a name and differ only in how they ask for a deletion: attributes without
    // BS, or empty data.
    SCOPED_TRACE(c.Args[1]);
    EXPECT_NE(r.Exit, 0) << Said(r);
    const json j = Answer(r);
    // value() with a default turns a missing key into an empty string, so the check fails with the
    // tool's output instead of reading a key that a const object lacks.
    EXPECT_EQ(j.value("rule", ""), c.Rule) << Said(r);
    const std::string reason = j.value("reason", "");
    for (const std::string& s : c.Said) EXPECT_TRUE(Has(reason, s)) << s << "\n" << reason;
    for (const std::string& s : c.NotSaid) EXPECT_FALSE(Has(reason, s)) << s << "\n" << reason;
  }
}

TEST(ToolRefusal, ReportsWordsAndNotes_SayWhatHappened) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "A", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"}).Exit, 0);
  ToolRun r = box.Run({"delete", "A", "--guid", "tool", "--dry-run"});
  EXPECT_TRUE(Has(r.Out, "would delete A")) << Said(r);
  // Writing one byte takes fewer than 1000 flash operations, so the fault never fires and the
  // write succeeds. The note keeps a user from taking that success as proof that the store
  // survived a fault.
  r = box.Run({"--fail-flash-op", "1000", "set", "B", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"});
  EXPECT_EQ(r.Exit, 0) << Said(r);
  EXPECT_TRUE(Has(r.Err, "flash fault was not reached")) << Said(r);
  // An option list of an odd size is no list of u16 entries.
  ASSERT_EQ(box.Run({"set", "BootOrder", "--attrs", "NV,BS,RT", "--data", "010002"}).Exit, 0);
  // The three-byte write was accepted; the odd size is reported only when the value is decoded for
  // reading.
  r = box.Run({"get", "BootOrder"});
  EXPECT_TRUE(Has(r.Out, "MALFORMED:   an option list is u16 entries, and 3 bytes is an odd size")) << Said(r);
  EXPECT_TRUE(Has(Answer(box.Run({"--json", "get", "BootOrder"})).value("malformed", ""), "odd size"));
  // The largest data QueryVariableInfo reports is said to be its figure and
  // for what it holds.
  r = box.Run({"info"});
  EXPECT_TRUE(Has(r.Out, "largest new variable's data")) << Said(r);
  EXPECT_TRUE(Has(r.Out, "65534")) << Said(r);
  // A defaults file's fill beyond a variable's size says so.
  box.WriteText("d.txt", "[StdDefaults]\nBig global NV|BS|RT fill:70000:0\n");
  // fill:70000:0 is well formed, so the message must give the size as the problem and not recite
  // the syntax. A separate image name leaves the sandbox's nvram.img out of this run.
  r = box.Run({"--defaults", "d.txt", "--image", "d.img", "init"});
  EXPECT_EQ(r.Exit, 2) << Said(r);
  EXPECT_TRUE(Has(r.Err, "70000 bytes")) << Said(r);
  EXPECT_FALSE(Has(r.Err, "fill takes SIZE:BYTE")) << Said(r);
}

}  // namespace
}  // namespace tooltest

// The tool end to end, as a user meets it: each run is one boot over an image
// file in a temporary directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tool/tool_json.h"
#include "tool/tool_sandbox.h"
#include "uefi/unaligned.h"

namespace tooltest {
namespace {

using nlohmann::json;

// Checks what lasts from one boot to the next, what a failed command leaves behind, and how the
// store is compacted. A typical test prepares an image with init or a first write, runs the
// command in question, and reads the result back in a further run, so the value has to come from
// nvram.img and not from memory. Lines of one batch, by contrast, share a single boot. Parse,
// Names and Has turn JSON answers into values to compare, and byte copies of the image show
// whether a run saved anything.
constexpr const char* kVendor = "11111111-2222-3333-4444-555555555555";

// Keeps the order of the listing and any repeated name, since GUIDs are dropped here.
std::vector<std::string> Names(const json& list) {
  std::vector<std::string> out;
  for (const json& v : list["variables"]) out.push_back(v["name"].get<std::string>());
  return out;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(ToolSession, InitSetListThenGetInLaterBoots_ValuesSurvive) {
  ToolSandbox box;
  ToolRun init = box.Run({"init"});
  ASSERT_EQ(init.Exit, 0) << Said(init);
  EXPECT_EQ(box.ReadBytes("nvram.img").size(), 0x80000u);

  ToolRun set = box.Run({"set", "Greeting", "--guid", kVendor, "--attrs", "NV|BS|RT", "--ucs2", "Hello"});
  ASSERT_EQ(set.Exit, 0) << Said(set);
  ToolRun order = box.Run({"set", "BootOrder", "--attrs", "0x7", "--data", "0300 0100"});
  ASSERT_EQ(order.Exit, 0) << Said(order);

  ToolRun list = box.Run({"--json", "list"});
  ASSERT_EQ(list.Exit, 0) << Said(list);
  const std::vector<std::string> names = Names(Answer(list));
  for (const char* n : {"Greeting", "BootOrder", "Timeout", "Lang", "PlatformLang", "Setup", "StdDefaults"})
    EXPECT_TRUE(Has(names, n)) << n << "\n" << Said(list);

  // A later boot reads the value back from the image, decoded.
  ToolRun get = box.Run({"get", "Greeting", "--guid", kVendor});
  ASSERT_EQ(get.Exit, 0) << Said(get);
  EXPECT_NE(get.Out.find("UCS-2:       \"Hello\""), std::string::npos) << Said(get);
  EXPECT_NE(get.Out.find("NV|BS|RT"), std::string::npos) << Said(get);
  ToolRun boot = box.Run({"--json", "get", "BootOrder"});
  ASSERT_EQ(boot.Exit, 0) << Said(boot);
  const json b = Answer(boot);
  EXPECT_EQ(b["kind"], "u16-list");
  EXPECT_EQ(b["values"], json::array({3, 1}));
  EXPECT_EQ(b["data"], "03000100");

  ToolRun raw = box.Run({"get", "Greeting", "--guid", kVendor, "--raw"});
  ASSERT_EQ(raw.Exit, 0) << Said(raw);
  EXPECT_EQ(raw.Out, std::string("H\0e\0l\0l\0o\0\0\0", 12));
}

TEST(ToolSession, FirstUseWithoutInit_CreatesTheImage) {
  ToolSandbox box;
  // No init comes before this, so info itself has to create the image.
  ToolRun info = box.Run({"info"});
  ASSERT_EQ(info.Exit, 0) << Said(info);
  EXPECT_TRUE(box.Exists("nvram.img"));
  EXPECT_NE(info.Out.find("Store areas:   2 of 0x40000 bytes"), std::string::npos) << Said(info);
}

TEST(ToolSession, VolatileVariable_LivesOnlyForItsBoot) {
  ToolSandbox box;
  // Both lines run in one boot, so get still finds a variable without NV. The run after it is a
  // new boot over the same image and must not.
  ToolRun batch = box.Run({"batch", "-"}, "set Session --guid " + std::string(kVendor) +
                                              " --attrs BS|RT --string here\nget Session --guid " + kVendor + "\n");
  ASSERT_EQ(batch.Exit, 0) << Said(batch);
  EXPECT_NE(batch.Out.find("ASCII:       \"here\""), std::string::npos) << Said(batch);

  ToolRun later = box.Run({"get", "Session", "--guid", kVendor});
  EXPECT_EQ(later.Exit, 24) << Said(later);  // 10 + EFI_NOT_FOUND
  EXPECT_NE(later.Err.find("EFI_NOT_FOUND"), std::string::npos) << Said(later);
}

TEST(ToolSession, BatchInJson_AnswersEveryLineInTurn) {
  ToolSandbox box;
  box.WriteText("requests.txt",
                "# one boot\n"
                "set A --guid tool --attrs NV|BS --string one\n"
                "\n"
                "set A --guid tool --attrs NV|BS --append --string two\n"
                "get A --guid tool\n"
                "delete A --guid tool\n"
                "info\n");
  ToolRun r = box.Run({"--json", "batch", "requests.txt"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  const std::vector<json> answers = Answers(r);
  ASSERT_EQ(answers.size(), 5u) << Said(r);
  EXPECT_EQ(answers[0]["command"], "set");
  EXPECT_EQ(answers[0]["line"], 2);
  EXPECT_EQ(answers[2]["command"], "get");
  EXPECT_EQ(answers[2]["data"], "6f6e650074776f00");  // "one\0" then "two\0"
  EXPECT_EQ(answers[3]["command"], "delete");
  EXPECT_EQ(answers[4]["command"], "info");
  for (const json& a : answers) EXPECT_EQ(a["status"], "EFI_SUCCESS");
}

TEST(ToolSession, AllOrNothingBatchWithAFailingLine_StopsThereAndKeepsTheImage) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");
  ToolRun r = box.Run(
      {"batch", "--all-or-nothing", "-"},
      "set A --guid tool --attrs NV|BS --string one\nget Missing\nset B --guid tool --attrs NV|BS --string two\n");
  EXPECT_EQ(r.Exit, 24) << Said(r);
  EXPECT_NE(r.Err.find("line 2"), std::string::npos) << Said(r);
  EXPECT_EQ(r.Out.find("set B"), std::string::npos) << Said(r);
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
}

TEST(ToolSession, DriverRefusals_MapToTheirOwnExitCodes) {
  // Exit is 10 plus the status named beside it: 2 for an invalid parameter, 8 for write
  // protection, 14 for not found.
  struct Case {
    std::vector<std::string> Args;
    int Exit;
    const char* Status;
  };
  const Case cases[] = {
      {{"get", "Missing"}, 24, "EFI_NOT_FOUND"},
      {{"delete", "Missing", "--guid", kVendor}, 24, "EFI_NOT_FOUND"},
      // The global namespace's attribute rules: Timeout is NV|BS|RT exactly.
      {{"set", "Timeout", "--attrs", "NV|BS", "--data", "0100"}, 12, "EFI_INVALID_PARAMETER"},
      // The defaults images cannot be deleted.
      {{"delete", "StdDefaults", "--guid", "defaults"}, 18, "EFI_WRITE_PROTECTED"},
      // At runtime a write needs RT.
      {{"--runtime", "set", "X", "--guid", kVendor, "--attrs", "NV|BS", "--data", "01"}, 12, "EFI_INVALID_PARAMETER"},
  };
  for (const Case& c : cases) {
    ToolSandbox box;
    ASSERT_EQ(box.Run({"init"}).Exit, 0);
    // Taken after init and before the command, so any byte saved by the failing run would show.
    const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");
    ToolRun r = box.Run(c.Args);
    EXPECT_EQ(r.Exit, c.Exit) << c.Args[0] << " " << c.Args[1] << "\n" << Said(r);
    EXPECT_NE(r.Err.find(c.Status), std::string::npos) << Said(r);
    // The first boot wrote the defaults into the store, but the command
    // failed: the file keeps the blank image.
    EXPECT_EQ(box.ReadBytes("nvram.img"), before) << c.Args[1];
  }
}

TEST(ToolSession, BadArguments_RefusedBeforeAnythingIsBooted) {
  const std::vector<std::vector<std::string>> cases = {
      {"get", "Lang", "--guid", "8BE4DF61-93CA-11D2-AA0D-00E098032B8"},   // a digit short
      {"get", "Lang", "--guid", "8BE4DF61-93CA-11D2-AA0D-00E098032B8G"},  // not hex
      {"set", "X", "--attrs", "7", "--data", "abc"},                      // odd hex
      {"set", "X", "--attrs", "7", "--data", "zz"},
      {"set", "X", "--attrs", "NV|XX", "--data", "00"},
      {"set", "X", "--attrs", "7"},                                   // no data
      {"set", "X", "--attrs", "7", "--data", "00", "--string", "a"},  // two data sources
      {"set", "X", "--attrs", "7", "--file", "no-such-file"},
      {"--defaults", "no-such-defaults.txt", "list"},
      {"batch", "no-such-batch.txt"},
      {"--cut-power-after", "many", "list"},
      {"--areas", "3", "list"},
      {"frobnicate"},
  };
  for (const auto& args : cases) {
    ToolSandbox box;
    ToolRun r = box.Run(args);
    // Code 2 lies below the driver codes, which start from 10, so a script can tell a mistyped
    // command from a refusal by the firmware code.
    EXPECT_EQ(r.Exit, 2) << Said(r);
    EXPECT_EQ(r.Err.find("EFI_"), std::string::npos) << Said(r);  // a command-line mistake, no driver status
    EXPECT_NE(r.Err.find("smmvar: "), std::string::npos) << Said(r);
    // Nothing was booted: the image that would be created on first use is not there.
    EXPECT_FALSE(box.Exists("nvram.img")) << Said(r);
  }
  // And an existing image stays byte-identical.
  ToolSandbox box;
  // A write on first use creates the image and stores X, so there is real content to compare.
  ASSERT_EQ(box.Run({"set", "X", "--guid", kVendor, "--attrs", "7", "--data", "01"}).Exit, 0);
  const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");
  box.WriteText("bad.txt", "set Y --guid tool --attrs 7 --data 01\nset Z --attrs 7 --data 0\n");
  ToolRun r = box.Run({"batch", "bad.txt"});
  EXPECT_EQ(r.Exit, 2) << Said(r);
  EXPECT_NE(r.Err.find("batch line 2"), std::string::npos) << Said(r);
  EXPECT_EQ(r.Out, "");  // line 1 was not run either
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
}

TEST(ToolSession, DefaultsFiles_SupplyTheDefaultsOfABlankStore) {
  const std::string text =
      "[StdDefaults]\n"
      "Timeout   global  NV|BS|RT  u16:9\n"
      "Lang      global  NV|BS|RT  string:fra\n"
      "Custom    " +
      std::string(kVendor) +
      "  NV|BS  hex:c0ffee\n"
      "[MfgDefaults]\n"
      "Timeout   global  NV|BS|RT  u16:1\n";
  const std::string jsonText = R"({"StdDefaults": [
      {"name": "Timeout", "u16": 9},
      {"name": "Lang", "string": "fra"},
      {"name": "Custom", "guid": ")" +
                               std::string(kVendor) + R"(", "attrs": "NV|BS", "hex": "c0ffee"}],
    "MfgDefaults": [{"name": "Timeout", "u16": 1}]})";
  for (const auto& [file, content] : {std::pair{"defaults.txt", text}, std::pair{"defaults.json", jsonText}}) {
    ToolSandbox box;
    box.WriteText(file, content);
    ToolRun list = box.Run({"--defaults", file, "--json", "list"});
    ASSERT_EQ(list.Exit, 0) << Said(list);
    const std::vector<std::string> names = Names(Answer(list));
    EXPECT_TRUE(Has(names, "Custom")) << Said(list);
    EXPECT_FALSE(Has(names, "Setup")) << Said(list);  // the board's own set is not used
    ToolRun timeout = box.Run({"--json", "get", "Timeout"});
    ASSERT_EQ(timeout.Exit, 0) << Said(timeout);
    EXPECT_EQ(Answer(timeout)["values"], json::array({9}));
    ToolRun custom = box.Run({"--json", "get", "Custom", "--guid", kVendor});
    ASSERT_EQ(custom.Exit, 0) << Said(custom);
    EXPECT_EQ(Answer(custom)["data"], "c0ffee");
    EXPECT_EQ(Answer(custom)["attrs"], "NV|BS");
  }
}

TEST(ToolSession, BuiltInDefaults_AreASmallRealisticSet) {
  ToolSandbox box;
  ToolRun setup = box.Run({"--json", "get", "Setup", "--guid", "setup"});
  ASSERT_EQ(setup.Exit, 0) << Said(setup);
  EXPECT_EQ(Answer(setup)["size"], 400);
  ToolRun lang = box.Run({"--json", "get", "PlatformLang"});
  ASSERT_EQ(lang.Exit, 0) << Said(lang);
  EXPECT_EQ(Answer(lang)["text"], "en-US");
}

// What a reclaim leaves: the deleted record of the tool's one-byte carrier
// (header, GUID index, "SmmvarCarrier" in one-byte form, data).
constexpr int kCarrierTrace = 10 + 1 + 14 + 1;

TEST(ToolSession, Reclaim_CompactsTheStoreAndLeavesOnlyTheCarriersDeletedRecord) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"batch", "-"},
                    "set Keep --guid tool --attrs NV|BS --string first\n"
                    "set Keep --guid tool --attrs NV|BS --string second\n"
                    "set Keep --guid tool --attrs NV|BS --string third\n"
                    "set Gone --guid tool --attrs NV|BS --data 0011223344\n"
                    "delete Gone --guid tool\n"
                    "set BootOrder --attrs NV|BS|RT --data 0100\n")
                .Exit,
            0);
  ToolRun before = box.Run({"--json", "list"});
  ToolRun infoBefore = box.Run({"--json", "info"});
  ASSERT_EQ(infoBefore.Exit, 0) << Said(infoBefore);
  const json b = Answer(infoBefore)["store"];
  ASSERT_GT(b["dead"].get<int>(), 0);

  ToolRun reclaim = box.Run({"--json", "reclaim"});
  ASSERT_EQ(reclaim.Exit, 0) << Said(reclaim);
  EXPECT_EQ(Answer(reclaim)["reclaimed"], true) << Said(reclaim);

  const json a = Answer(box.Run({"--json", "info"}))["store"];
  EXPECT_EQ(a["dead"], kCarrierTrace) << a.dump(2);
  EXPECT_EQ(a["used"], b["live"].get<int>() + kCarrierTrace) << a.dump(2);
  EXPECT_NE(a["current_area"]["offset"], b["current_area"]["offset"]);
  EXPECT_EQ(a["deleted_records"], 1);
  // The same variables, in the same order, with the same values.
  ToolRun after = box.Run({"--json", "list"});
  EXPECT_EQ(Answer(after), Answer(before));
  ToolRun keep = box.Run({"--json", "get", "Keep", "--guid", "tool"});
  EXPECT_EQ(Answer(keep)["text"], "third");
  // No filler of the tool's own is left in any record.
  ToolRun dump = box.Run({"dump"});
  EXPECT_EQ(dump.Out.find("SmmvarFill"), std::string::npos) << Said(dump);
}

TEST(ToolSession, ReclaimOfACompactStore_DoesNothingUnlessForced) {
  // Compact: no dead record, and also what a reclaim leaves (the carrier's
  // deleted record) or less; a second reclaim does nothing.
  ToolSandbox box;
  ASSERT_EQ(box.Run({"set", "Keep", "--guid", "tool", "--attrs", "NV|BS", "--string", "x"}).Exit, 0);
  const std::vector<std::uint8_t> before = box.ReadBytes("nvram.img");
  ToolRun r = box.Run({"--json", "reclaim"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  EXPECT_EQ(Answer(r)["skipped"], true);
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
  ToolRun forced = box.Run({"--json", "reclaim", "--force"});
  ASSERT_EQ(forced.Exit, 0) << Said(forced);
  EXPECT_EQ(Answer(forced)["reclaimed"], true) << Said(forced);
  EXPECT_NE(box.ReadBytes("nvram.img"), before);
  EXPECT_EQ(Answer(box.Run({"--json", "info"}))["store"]["dead"], kCarrierTrace);
  const std::vector<std::uint8_t> compact = box.ReadBytes("nvram.img");
  ToolRun again = box.Run({"reclaim"});
  ASSERT_EQ(again.Exit, 0) << Said(again);
  EXPECT_NE(again.Out.find("the store is compact"), std::string::npos) << Said(again);
  EXPECT_EQ(box.ReadBytes("nvram.img"), compact);
}

TEST(ToolSession, ReclaimAfterEveryUserVariableIsGone_LeavesOnlyTheCarriersDeletedRecord) {
  ToolSandbox box;
  // More dead bytes than the carrier's deleted record, or the store counts as compact.
  ASSERT_EQ(box.Run({"batch", "-"}, "set Gone --guid tool --attrs NV|BS --data 00000000000000000000000000000000000000000000000000000000000000000000000000000000\ndelete Gone --guid tool\n").Exit, 0);
  ToolRun r = box.Run({"--json", "reclaim"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  const json j = Answer(r);
  EXPECT_EQ(j["reclaimed"], true);
  EXPECT_EQ(j["tool_carrier"], true) << Said(r);
  EXPECT_EQ(j["after"]["dead"], kCarrierTrace) << Said(r);
  const json dump = Answer(box.Run({"--json", "dump"}));
  int deleted = 0;
  for (const json& rec : dump["records"]) {
    if (rec["deleted"] == true) {
      ++deleted;
      EXPECT_EQ(rec["name"], "SmmvarCarrier") << rec.dump();
    }
    EXPECT_EQ(rec["torn"], false) << rec.dump();
  }
  EXPECT_EQ(deleted, 1);
}

TEST(ToolSession, ReclaimOnSmallStores_WorksEveryTimeAndAddsNoVariable) {
  for (const char* areaSize : {"0x2000", "0x10000"}) {
    ToolSandbox box;
    ASSERT_EQ(box.Run({"--area-size", areaSize, "init"}).Exit, 0);
    ASSERT_EQ(box.Run({"batch", "-"}, "set Keep --guid tool --attrs NV|BS --string kept\n"
                                      "set Gone --guid tool --attrs NV|BS --data 00\ndelete Gone --guid tool\n")
                  .Exit,
              0);
    const json before = Answer(box.Run({"--json", "list"}));
    for (int round = 0; round < 3; ++round) {
      ToolRun r = box.Run({"--json", "reclaim", "--force"});
      ASSERT_EQ(r.Exit, 0) << areaSize << " round " << round << "\n" << Said(r);
      EXPECT_EQ(Answer(r)["reclaimed"], true) << Said(r);
      EXPECT_EQ(Answer(r)["after"]["dead"], kCarrierTrace) << Said(r);
      EXPECT_EQ(Answer(box.Run({"--json", "list"})), before) << areaSize << " round " << round;
    }
  }
}

TEST(ToolSession, Runtime_AppliesTheLocksOfABoardThatPassedReadyToLock) {
  // Exit 12 is an invalid parameter (2) and 18 is write protection (8). The position of the
  // arguments matters: the loop reads the command at 0, the name at 1 and the GUID at 3.
  struct Case {
    std::vector<std::string> Args;
    int Exit;  // at runtime; before it the same write succeeds
  };
  const Case cases[] = {
      // The memory-overwrite rules: only 0x00, 0x01 and 0x11 are values.
      {{"set", "MemoryOverwriteRequestControl", "--guid", "mor", "--attrs", "NV|BS|RT", "--data", "02"}, 12},
      // The lock variable cannot be deleted once the rules are armed.
      {{"delete", "MemoryOverwriteRequestControlLock", "--guid", "morlock"}, 18},
      // A setup variable frozen at the end of the boot services.
      {{"set", "SetupCpuFeatures", "--guid", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "--attrs", "NV|BS|RT", "--data",
        "01"},
       18},
  };
  for (const Case& c : cases) {
    ToolSandbox box;
    ASSERT_EQ(box.Run({"init"}).Exit, 0);
    if (c.Args[0] == "delete") {
      // The variable exists once a board has passed ready-to-lock.
      ASSERT_EQ(box.Run({"--json", "--runtime", "get", c.Args[1], "--guid", c.Args[3]}).Exit, 0);
    }
    // --runtime is a global option, so it goes in front of the command word.
    std::vector<std::string> runtime = {"--runtime"};
    runtime.insert(runtime.end(), c.Args.begin(), c.Args.end());
    ToolRun r = box.Run(runtime);
    EXPECT_EQ(r.Exit, c.Exit) << Said(r);
    // The same write without --runtime must succeed, which shows that the refusal came from the
    // phase and not from the arguments. The delete has no such counterpart here.
    if (c.Args[0] != "delete") {
      ToolRun boot = box.Run(c.Args);
      EXPECT_EQ(boot.Exit, 0) << Said(boot);
    }
  }
}

TEST(ToolSession, InitWithDefaults_AppliesTheFileOrRefusesIt) {
  ToolSandbox box;
  box.WriteText("defaults.txt", "[StdDefaults]\nTimeout global NV|BS|RT u16:9\n");
  ToolRun init = box.Run({"--defaults", "defaults.txt", "init"});
  ASSERT_EQ(init.Exit, 0) << Said(init);
  // A later boot without --defaults serves the file's defaults.
  ToolRun timeout = box.Run({"--json", "get", "Timeout"});
  ASSERT_EQ(timeout.Exit, 0) << Said(timeout);
  EXPECT_EQ(Answer(timeout)["values"], json::array({9}));
  ToolRun setup = box.Run({"get", "Setup", "--guid", "setup"});
  EXPECT_EQ(setup.Exit, 24) << Said(setup);  // the board's own set was not used

  ToolSandbox bad;
  bad.WriteText("defaults.json", "{\"StdDefaults\": [{\"name\": \"T\", \"u16\": 5, \"extra\": 1}]}");
  ToolRun refused = bad.Run({"--defaults", "defaults.json", "init"});
  EXPECT_EQ(refused.Exit, 2) << Said(refused);
  EXPECT_NE(refused.Err.find("unknown key 'extra'"), std::string::npos) << Said(refused);
  EXPECT_FALSE(bad.Exists("nvram.img"));
}

TEST(ToolSession, NamesWithControlCharacters_AreShownEscaped) {
  ToolSandbox box;
  const std::string name = std::string("Bad\x1B[2JName\x07");
  ToolRun set = box.Run({"set", name, "--guid", "tool", "--attrs", "NV|BS", "--data", "01"});
  ASSERT_EQ(set.Exit, 0) << Said(set);
  EXPECT_NE(set.Out.find("Bad\\x1B[2JName\\x07"), std::string::npos) << Said(set);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list"}, {"dump"}, {"get", name, "--guid", "tool"}}) {
    ToolRun r = box.Run(args);
    ASSERT_EQ(r.Exit, 0) << Said(r);
    EXPECT_EQ(r.Out.find('\x1B'), std::string::npos) << args[0];
    EXPECT_NE(r.Out.find("Bad\\x1B[2JName\\x07"), std::string::npos) << Said(r);
  }
  ToolRun missing = box.Run({"get", "Gone\x01", "--guid", "tool"});
  EXPECT_EQ(missing.Err.find('\x01'), std::string::npos) << Said(missing);
  EXPECT_NE(missing.Err.find("Gone\\x01"), std::string::npos) << Said(missing);
  // JSON carries the name itself.
  ToolRun j = box.Run({"--json", "get", name, "--guid", "tool"});
  EXPECT_EQ(Answer(j)["name"], name);
}

TEST(ToolSession, BatchFileWithAByteOrderMark_IsRead) {
  ToolSandbox box;
  // The first three bytes are the UTF-8 byte order mark. If they were not skipped they would
  // become part of the first word, and "set" would not be recognised.
  box.WriteText("requests.txt", "\xEF\xBB\xBFset A --guid tool --attrs NV|BS --string one\n");
  ToolRun r = box.Run({"batch", "requests.txt"});
  EXPECT_EQ(r.Exit, 0) << Said(r);
}

}  // namespace
}  // namespace tooltest

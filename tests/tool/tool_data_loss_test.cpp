// Commands that could lose data without the user asking: a merge that
// rewrites the running image, writes over an image whose records the driver
// does not serve (damaged headers, a layout the command line forces on it, a
// truncated copy), a "set" that is a deletion, a batch stopped by a signal,
// and a compaction that erases the only area in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "tool/tool_json.h"
#include "tool/tool_sandbox.h"
#include "uefi/unaligned.h"

namespace tooltest {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string DataOf(const ToolSandbox& box, const std::string& image, const std::string& name) {
  return Answer(box.Run({"--image", image, "--json", "get", name, "--guid", "tool"})).value("data", "<none>");
}

// The state byte of the store file of the area at offset: 0xF0 current, 0xE0 superseded.
std::uint8_t StateByte(const Bytes& image, std::size_t area) { return image[area + 0x48 + 23]; }

// --- merge ------------------------------------------------------------------------------------

TEST(ToolDataLoss, Merge_WritesOnlyTheFileItIsToldToAndListsWhatStaysBehind) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"--image", "cur.img", "init"}).Exit, 0);
  for (const std::vector<std::string>& set : std::vector<std::vector<std::string>>{
           {"set", "Mine", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"},
           {"set", "BootOrder", "--attrs", "NV,BS,RT", "--data", "0100"},
           {"set", "Boot0001", "--attrs", "NV,BS,RT", "--data", "11"},
           {"set", "Boot0002", "--attrs", "NV,BS,RT", "--data", "22"}}) {
    std::vector<std::string> args = {"--image", "cur.img"};
    args.insert(args.end(), set.begin(), set.end());
    ASSERT_EQ(box.Run(args).Exit, 0);
  }
  ASSERT_EQ(box.Run({"--image", "new.img", "init"}).Exit, 0);
  const Bytes cur = box.ReadBytes("cur.img"), fresh = box.ReadBytes("new.img");

  // No output named: refused, nothing written.
  ToolRun r = box.Run({"--image", "cur.img", "merge", "new.img"});
  EXPECT_EQ(r.Exit, 2) << Said(r);
  EXPECT_TRUE(Has(r.Err, "--out")) << Said(r);
  // A dry run names what it would write and writes nothing.
  r = box.Run({"--image", "cur.img", "--json", "merge", "new.img", "--out", "merged.img", "--dry-run"});
  EXPECT_EQ(r.Exit, 0) << Said(r);
  EXPECT_FALSE(box.Exists("merged.img"));
  EXPECT_EQ(Answer(r)["dry_run"], true);
  EXPECT_EQ(box.ReadBytes("cur.img"), cur);
  EXPECT_EQ(box.ReadBytes("new.img"), fresh);

  r = box.Run({"--image", "cur.img", "--json", "merge", "new.img", "--out", "merged.img"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  const json answer = Answer(r);
  EXPECT_EQ(answer["output"], "merged.img");
  EXPECT_EQ(answer["committed"], false);
  std::vector<std::string> left;
  for (const json& v : answer["not_carried"]) left.push_back(v["name"].get<std::string>());
  for (const char* name : {"Mine", "Boot0002"})
    EXPECT_NE(std::find(left.begin(), left.end(), name), left.end()) << name << "\n" << Said(r);
  EXPECT_EQ(box.ReadBytes("cur.img"), cur) << "the running image is not written without --commit";
  EXPECT_EQ(box.ReadBytes("new.img"), fresh) << "the new image is the source, not the output";
  EXPECT_EQ(Answer(box.Run({"--image", "merged.img", "--json", "get", "Boot0001"}))["data"], "11");
  EXPECT_EQ(Answer(box.Run({"--image", "merged.img", "--json", "get", "Mine", "--guid", "tool"}))["status"],
            "EFI_NOT_FOUND");

  // The text says which file is written and what stays behind.
  r = box.Run({"--image", "cur.img", "merge", "new.img", "--out", "merged2.img"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  EXPECT_TRUE(Has(r.Out, "wrote merged2.img")) << Said(r);
  EXPECT_TRUE(Has(r.Out, "Mine")) << Said(r);
  EXPECT_TRUE(Has(r.Out, "cur.img is unchanged")) << Said(r);

  // --commit rewrites the running image too, and says so.
  r = box.Run({"--image", "cur.img", "merge", "new.img", "--in-place", "--commit"});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  EXPECT_TRUE(Has(r.Out, "cur.img now holds the merged store")) << Said(r);
  EXPECT_EQ(DataOf(box, "cur.img", "Mine"), "<none>");
}

// --- images whose records the driver does not serve ----------------------------------------

struct Damage {
  const char* What;
  std::function<void(Bytes&)> Apply;
};

TEST(ToolDataLoss, ImageWhoseRecordsTheDriverDoesNotServe_WarnsOnReadsAndRefusesWritesWithoutForce) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "Keep", "--guid", "tool", "--attrs", "NV,BS", "--data", "0102"}).Exit, 0);
  Bytes good = box.ReadBytes("nvram.img");
  // The superseded area first, so that its length can span the file.
  if (StateByte(good, 0) == 0xF0) {
    ASSERT_EQ(box.Run({"reclaim", "--force"}).Exit, 0);
    good = box.ReadBytes("nvram.img");
  }
  ASSERT_EQ(StateByte(good, 0), 0xE0);
  ASSERT_EQ(StateByte(good, 0x40000), 0xF0);

  const std::vector<Damage> damages = {
      // One byte of "_FVH" alone no longer hides anything: the driver takes an
      // area whose records read sound under a damaged volume header. A
      // damaged record behind it leaves that area to the tool's warning.
      {"one byte of the current area's _FVH, a record damaged behind it",
       [](Bytes& b) {
         b[0x40000 + 0x28] = 'X';
         b[0x40000 + 0x61] ^= 0x04;
       }},
      {"the superseded area's FvLength spanning the file", [](Bytes& b) { WriteU64(b.data() + 0x20, 0x80000); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.What);
    Bytes bad = good;
    d.Apply(bad);
    box.WriteBytes("bad.img", bad);
    ToolRun list = box.Run({"--image", "bad.img", "list"});
    EXPECT_TRUE(Has(list.Err, "does not serve")) << Said(list);
    EXPECT_TRUE(Has(list.Err, "Keep")) << Said(list);
    ToolRun set = box.Run({"--image", "bad.img", "set", "New", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"});
    EXPECT_EQ(set.Exit, 4) << Said(set);
    EXPECT_TRUE(Has(set.Err, "--force")) << Said(set);
    EXPECT_EQ(box.ReadBytes("bad.img"), bad);
    ToolRun json = box.Run({"--image", "bad.img", "--json", "set", "New", "--guid", "tool", "--attrs", "NV,BS",
                            "--data", "01"});
    EXPECT_EQ(Answer(json)["unserved"][0]["name"], "Keep") << Said(json);
    ToolRun forced =
        box.Run({"--image", "bad.img", "--force", "set", "New", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"});
    EXPECT_EQ(forced.Exit, 0) << Said(forced);
  }
}

// A single-area image whose volume header lost a byte: the driver serves the
// records of its store file, so the tool must open it (found or given) and
// say what is damaged, rather than answer "no store area found" on an image
// whose every variable is intact.
TEST(ToolDataLoss, SingleAreaWithADamagedVolumeHeader_OpensServesAndSaysWhy) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"--areas", "1", "init"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "Keep", "--guid", "tool", "--attrs", "NV,BS", "--data", "0102"}).Exit, 0);
  Bytes bad = box.ReadBytes("nvram.img");
  bad[0x28] ^= 0x01;
  for (const std::vector<std::string>& layout :
       std::vector<std::vector<std::string>>{{}, {"--areas", "1", "--main-offset", "0", "--area-size", "0x40000"}}) {
    SCOPED_TRACE(layout.empty() ? "found" : "given");
    box.WriteBytes("bad.img", bad);
    auto run = [&](std::vector<std::string> args) {
      std::vector<std::string> all = {"--image", "bad.img"};
      all.insert(all.end(), layout.begin(), layout.end());
      all.insert(all.end(), args.begin(), args.end());
      return box.Run(all);
    };
    ToolRun get = run({"get", "Keep", "--guid", "tool"});
    EXPECT_EQ(get.Exit, 0) << Said(get);
    EXPECT_TRUE(Has(get.Err, "firmware volume header is damaged")) << Said(get);
    ToolRun dump = run({"dump"});
    EXPECT_TRUE(Has(dump.Out, "Keep")) << Said(dump);
    ToolRun list = run({"list"});
    EXPECT_TRUE(Has(list.Out, "Timeout")) << Said(list);
    EXPECT_FALSE(Has(list.Err, "missing or unusable")) << Said(list);
    ASSERT_EQ(run({"set", "New", "--guid", "tool", "--attrs", "NV,BS", "--data", "03"}).Exit, 0);
    EXPECT_EQ(DataOf(box, "bad.img", "Keep"), "0102");
    EXPECT_EQ(DataOf(box, "bad.img", "New"), "03");
  }
}

TEST(ToolDataLoss, LayoutThatContradictsTheImage_IsRefused) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "Keep", "--guid", "tool", "--attrs", "NV,BS", "--data", "0102"}).Exit, 0);
  const Bytes before = box.ReadBytes("nvram.img");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--areas", "1", "--main-offset", "0", "get", "Keep", "--guid", "tool"},
           {"--areas", "1", "--main-offset", "0x40000", "info"},
           {"--areas", "1", "set", "X", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"}}) {
    ToolRun r = box.Run(args);
    EXPECT_EQ(r.Exit, 2) << Said(r);
    EXPECT_TRUE(Has(r.Err, "contradicts")) << Said(r);
    EXPECT_FALSE(Has(r.Err, "missing or unusable")) << Said(r);
  }
  EXPECT_EQ(box.ReadBytes("nvram.img"), before);
  EXPECT_EQ(DataOf(box, "nvram.img", "Keep"), "0102");
}

TEST(ToolDataLoss, TruncatedImage_IsRefusedSayingWhatIsMissing) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "Keep", "--guid", "tool", "--attrs", "NV,BS", "--data", "0102"}).Exit, 0);
  std::filesystem::resize_file(box.Path("nvram.img"), 393216);
  const Bytes cut = box.ReadBytes("nvram.img");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"info"}, {"list"}, {"set", "New", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"}}) {
    ToolRun r = box.Run(args);
    EXPECT_EQ(r.Exit, 4) << Said(r);
    EXPECT_TRUE(Has(r.Err, "truncated")) << Said(r);
    EXPECT_TRUE(Has(r.Err, "131072 bytes")) << Said(r);  // of the area at 0x40000
  }
  EXPECT_EQ(box.ReadBytes("nvram.img"), cut);
}

// --- a set that deletes -----------------------------------------------------------------------

TEST(ToolDataLoss, SetWithEmptyDataOrNoAttributes_SaysItIsADeletion) {
  ToolSandbox box;
  box.WriteText("empty", "");
  const std::vector<std::vector<std::string>> cases = {
      {"--data", "", "--attrs", "NV,BS"}, {"--file", "empty", "--attrs", "NV,BS"}, {"--attrs", "0", "--data", "01"}};
  for (const auto& how : cases) {
    SCOPED_TRACE(how[0] + " " + how[1]);
    ASSERT_EQ(box.Run({"set", "Q", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"}).Exit, 0);
    std::vector<std::string> args = {"set", "Q", "--guid", "tool"};
    args.insert(args.end(), how.begin(), how.end());
    ToolRun r = box.Run(args);
    EXPECT_EQ(r.Exit, 0) << Said(r);
    EXPECT_TRUE(Has(r.Out, "deleted Q")) << Said(r);
    EXPECT_FALSE(Has(r.Out, "0 bytes")) << Said(r);
    EXPECT_EQ(DataOf(box, "nvram.img", "Q"), "<none>");
    args.insert(args.begin(), "--json");
    ASSERT_EQ(box.Run({"set", "Q", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"}).Exit, 0);
    EXPECT_EQ(Answer(box.Run(args))["deleted"], true);
  }
}

// --- a batch stopped by a signal ----------------------------------------------------------------

// Runs the tool with its output on a pipe; once `after` has been printed,
// stops reading (so the tool soon blocks on a full pipe, mid-batch), sends
// the signal, then reads the rest. The exit status and both outputs.
ToolRun RunAndSignal(const ToolSandbox& box, const std::vector<std::string>& args, const std::string& after,
                     int signal) {
  int out[2];
  if (pipe(out) != 0) return {};
  const std::string errPath = box.Path(".stderr").string();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(box.Dir().c_str()) != 0) _exit(127);
    dup2(out[1], 1);
    FILE* err = std::fopen(errPath.c_str(), "w");
    if (err != nullptr) dup2(fileno(err), 2);
    close(out[0]);
    std::vector<const char*> argv = {SMMVAR_TOOL_PATH};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv(SMMVAR_TOOL_PATH, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(out[1]);
  ToolRun r;
  char buffer[4096];
  bool sent = false;
  for (;;) {
    if (!sent && r.Out.find(after) != std::string::npos) {
      kill(pid, signal);
      sent = true;
    }
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    r.Out.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.Err = box.ReadText(".stderr");
  return r;
}

TEST(ToolDataLoss, BatchStoppedBySignal_KeepsTheAcknowledgedWritesAndLeavesNoTemporaryFile) {
  for (const int signal : {SIGTERM, SIGINT}) {
    for (const bool allOrNothing : {false, true}) {
      SCOPED_TRACE(std::to_string(signal) + (allOrNothing ? " --all-or-nothing" : ""));
      ToolSandbox box;
      ASSERT_EQ(box.Run({"init"}).Exit, 0);
      std::string batch = "set Acked --guid tool --attrs NV,BS --data 0a\n";
      for (int i = 0; i < 400; ++i) batch += "list\n";
      batch += "set Late --guid tool --attrs NV,BS --data 0b\n";
      box.WriteText("batch.txt", batch);
      std::vector<std::string> args = {"batch", "batch.txt"};
      if (allOrNothing) args.push_back("--all-or-nothing");
      const ToolRun r = RunAndSignal(box, args, "set Acked", signal);
      EXPECT_EQ(r.Exit, 128 + signal) << Said(r);
      EXPECT_TRUE(Has(r.Err, signal == SIGTERM ? "SIGTERM" : "SIGINT")) << Said(r);
      EXPECT_EQ(DataOf(box, "nvram.img", "Acked"), allOrNothing ? "<none>" : "0a") << Said(r);
      EXPECT_EQ(DataOf(box, "nvram.img", "Late"), "<none>");
      EXPECT_TRUE(Has(r.Err, allOrNothing ? "nothing is saved" : "are saved")) << Said(r);
      for (const auto& e : std::filesystem::directory_iterator(box.Dir()))
        EXPECT_FALSE(Has(e.path().filename().string(), ".nvram.img.")) << e.path();
    }
  }
}

// --- the superseded area: what a bad update left --------------------------------------------

TEST(ToolDataLoss, RecordOfTheOtherArea_CanBeDumpedAndBroughtBack) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"init"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "V", "--guid", "tool", "--attrs", "NV,BS", "--data", "01"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "V", "--guid", "tool", "--attrs", "NV,BS", "--data", "03"}).Exit, 0);
  ASSERT_EQ(box.Run({"reclaim", "--force"}).Exit, 0);  // the old records stay in the area now superseded
  ASSERT_EQ(box.Run({"set", "V", "--guid", "tool", "--attrs", "NV,BS", "--data", "02"}).Exit, 0);
  const json other = Answer(box.Run({"--json", "dump", "--area", "other"}));
  std::vector<std::uint64_t> offsets;  // V's head (data 01), then its link (data 03)
  for (const json& r : other["records"])
    if (r.value("name", "") == "V" || (!offsets.empty() && r.value("kind", "") == "link"))
      offsets.push_back(r["image_offset"].get<std::uint64_t>());
  ASSERT_GE(offsets.size(), 2u) << other.dump();
  ToolRun r = box.Run({"set", "--from-record", std::to_string(offsets[0])});
  ASSERT_EQ(r.Exit, 0) << Said(r);
  EXPECT_TRUE(Has(r.Out, "brought back from the record")) << Said(r);
  EXPECT_EQ(DataOf(box, "nvram.img", "V"), "01");
  ASSERT_EQ(box.Run({"set", "--from-record", std::to_string(offsets[1])}).Exit, 0);
  EXPECT_EQ(DataOf(box, "nvram.img", "V"), "03");
  r = box.Run({"set", "--from-record", "0x12345"});
  EXPECT_NE(r.Exit, 0);
  EXPECT_TRUE(Has(r.Err, "no record starts at")) << Said(r);
  EXPECT_EQ(box.Run({"set", "V", "--from-record", "0x40000"}).Exit, 2);
}

// --- compaction in place ----------------------------------------------------------------------

TEST(ToolDataLoss, ReclaimOfASingleAreaStore_WarnsThatItErasesInPlace) {
  ToolSandbox box;
  ASSERT_EQ(box.Run({"--areas", "1", "init"}).Exit, 0);
  ASSERT_EQ(box.Run({"set", "A", "--guid", "tool", "--attrs", "NV,BS", "--data", std::string(80, '0')}).Exit, 0);
  ASSERT_EQ(box.Run({"delete", "A", "--guid", "tool"}).Exit, 0);
  ToolRun r = box.Run({"reclaim"});
  EXPECT_EQ(r.Exit, 0) << Said(r);
  EXPECT_TRUE(Has(r.Err, "in place")) << Said(r);
  ToolRun two = box.Run({"--image", "two.img", "init"});
  ASSERT_EQ(two.Exit, 0);
  r = box.Run({"--image", "two.img", "reclaim", "--force"});
  EXPECT_FALSE(Has(r.Err, "in place")) << Said(r);
}

}  // namespace
}  // namespace tooltest
